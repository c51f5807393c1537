#include <chrono>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// The completion is allocated here, on the hub thread, so that handing the result back cannot
// fail on the worker's side.
void SignalingHub::derive(ClientConnection& connection, Resume resume,
                          const std::function<void(DerivationPool::Done)>& hand_out) {
    Completions slot;
    slot.push_back(Completion{connection.shared_from_this(), {}, false, {}, std::move(resume)});
    hand_out([this, slot = std::move(slot)](DerivationPool::Result result) mutable {
        slot.front().derived = std::move(result);
        complete(slot);
    });
    connection.hub.waiting = true;
}

// The change enters the table only once the file holds it (see StreamProtection::save). Joins
// that waited for the stream's last pending change look again once it is taken up.
void SignalingHub::change_table(ClientConnection& connection, const CredentialChange& change,
                                std::string change_line, Resume resume) {
    // Everything the change needs is built before it is counted or handed out, so taking it up
    // needs no memory.
    auto prepared = std::make_shared<PreparedCredentialChange>(change);
    const std::string device = change.device;
    Resume settle = [this, prepared, device, change_line = std::move(change_line),
                     resume = std::move(resume)](Completion& done) {
        if (protection_.change_ended(device, done.saved ? prepared.get() : nullptr)) {
            const auto waiting = waiting_.joins_after_table_change.find(device);
            if (waiting != waiting_.joins_after_table_change.end()) {
                for (WaitingJoin& join : waiting->second) {
                    waiting_.resumable.push_back(std::move(join));
                }
                waiting_.joins_after_table_change.erase(waiting);
            }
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
