#include <chrono>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// The completion is allocated here, on the hub, so that handing the result back cannot fail on
// the worker's side. The work counts against the connection's address until its result is taken
// up; then whatever of that address waited for it looks again.
void SignalingHub::derive(ClientConnection& connection, Resume resume,
                          const std::function<void(DerivationPool::Done)>& hand_out) {
    Resume settle = [this, address = connection.remote_address,
                     resume = std::move(resume)](Completion& done) {
        protection_.work_ended(address);
        resume_waiting(waiting_.after_address_work, address);
        resume(done);
    };
    Completions slot;
    slot.push_back(Completion{connection.shared_from_this(), {}, false, {}, std::move(settle)});
    hand_out([this, slot = std::move(slot)](DerivationPool::Result result) mutable {
        slot.front().derived = std::move(result);
        complete(slot);
    });
    connection.hub.waiting = true;
}

bool SignalingHub::wait_for_address_work(ClientConnection& connection, Paused::Work work) {
    const std::string& address = connection.remote_address;
    if (protection_.may_start_work(address)) {
        return false;
    }
    waiting_.after_address_work[address].push_back(
        Paused{connection.shared_from_this(), std::move(work)});
    connection.hub.waiting = true;
    return true;
}

void SignalingHub::resume_waiting(std::map<std::string, std::vector<Paused>>& lists,
                                  const std::string& key) {
    const auto waiting = lists.find(key);
    if (waiting == lists.end()) {
        return;
    }
    for (Paused& paused : waiting->second) {
        waiting_.resumable.push_back(std::move(paused));
    }
    lists.erase(waiting);
}

// The change enters the table only once the file holds it (see StreamProtection::save). Joins
// that waited for the stream's last pending change look again once it is taken up.
void SignalingHub::change_table(ClientConnection& connection, const CredentialChange& change,
                                std::string change_line, Resume resume) {
    // Everything the change needs is built before it is counted or handed out, so taking it up
    // needs no memory.
    auto prepared = std::make_shared<PreparedCredentialChange>(change);
    Resume settle = [this, prepared, change, change_line = std::move(change_line),
                     resume = std::move(resume)](Completion& done) {
        if (protection_.change_ended(change, done.saved ? prepared.get() : nullptr)) {
            resume_waiting(waiting_.joins_after_table_change, change.device);
        }
        try {
            if (done.saved) {
                log_line(change_line);
            }
            if (!done.save_line.empty()) {
                log_line(done.save_line);
            }
        } catch (const std::exception&) {
            // What the file holds is the outcome, whether or not its lines can be logged.
        }
        resume(done);
    };
    Completions slot;
    slot.push_back(Completion{connection.shared_from_this(), {}, false, {}, std::move(settle)});

    protection_.save(change, [this, slot = std::move(slot)](
                                 const CredentialTableWriter::Outcome& outcome) mutable {
        Completion& done = slot.front();
        done.saved = outcome.saved;
        try {
            done.save_line = outcome.line;
        } catch (const std::exception&) {
        }
        complete(slot);
    });
    connection.hub.waiting = true;
}

// Only differences between two readings are used, so a steady clock serves, and a change of
// the wall clock can neither lock a stream for longer nor release it early.
double SignalingHub::now_seconds() const {
    if (clock) {
        return clock();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace pairhub
