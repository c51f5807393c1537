#include <algorithm>
#include <chrono>
#include <iterator>

#include "app/log_writer.h"
#include "app/platform.h"
#include "auth/hex.h"
#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Changes of the credential table that wait for their save count toward its size: the table
// never holds more than its bound, whatever is under way.
const char* SignalingHub::new_protection_refusal(const std::string& address, double now) {
    if (credentials_.size() + waiting_.table_changes_total >= limits_.max_protected_streams) {
        return "the credential table is full";
    }
    const auto made = state_.new_protections.find(address);
    if (made != state_.new_protections.end()) {
        std::erase_if(made->second,
                      [&](double at) { return now - at >= limits_.new_protection_window_seconds; });
        if (made->second.size() >= limits_.max_new_protections_per_address) {
            return "too many new protections from the same address";
        }
    }
    return nullptr;
}

std::optional<std::string> SignalingHub::new_salt() {
    try {
        const std::optional<std::string> salt = generate_salt(
            random_source ? random_source : RandomSource(&platform::secure_random_u32));
        if (salt) {
            return hex_encode(*salt);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The completion is allocated here, on the hub thread, so that handing the result back cannot
// fail on the worker's side.
void SignalingHub::derive(ClientConnection& connection, DerivationPool::Job job, Resume resume) {
    Completions slot;
    slot.push_back(Completion{connection.shared_from_this(), {}, false, {}, std::move(resume)});
    derivations_.submit(std::move(job),
                        [this, slot = std::move(slot)](DerivationPool::Result result) mutable {
                            slot.front().derived = std::move(result);
                            complete(slot);
                        });
    connection.hub.waiting = true;
}

// A change enters the table here only once the file holds it, so a restart can never find a
// stream open that a client was told is protected, nor the other way round. The writer applies
// the changes in the order they were handed to it, and so does the hub as their saves come
// back: both tables stay what the file holds.
void SignalingHub::change_table(ClientConnection& connection, const CredentialChange& change,
                                std::string change_line, Resume resume) {
    // Everything the change needs is built before it is counted or handed out, so taking it up
    // needs no memory.
    auto prepared = std::make_shared<PreparedCredentialChange>(change);
    const std::string device = change.device;
    Resume settle = [this, prepared, device, change_line = std::move(change_line),
                     resume = std::move(resume)](Completion& done) {
        if (done.saved) {
            prepared->apply(credentials_);
        }
        const auto count = waiting_.table_changes.find(device);
        if (--count->second == 0) {
            waiting_.table_changes.erase(count);
            const auto waiting = waiting_.joins_after_table_change.find(device);
            if (waiting != waiting_.joins_after_table_change.end()) {
                for (WaitingJoin& join : waiting->second) {
                    waiting_.resumable.push_back(std::move(join));
                }
                waiting_.joins_after_table_change.erase(waiting);
            }
        }
        --waiting_.table_changes_total;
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

    ++waiting_.table_changes[device];
    ++waiting_.table_changes_total;
    try {
        table_writer_.submit(change, [this, slot = std::move(slot)](
                                         const CredentialTableWriter::Outcome& outcome) mutable {
            Completion& done = slot.front();
            done.saved = outcome.saved;
            try {
                done.save_line = outcome.line;
            } catch (const std::exception&) {
            }
            complete(slot);
        });
    } catch (...) {
        const auto count = waiting_.table_changes.find(device);
        if (--count->second == 0) {
            waiting_.table_changes.erase(count);
        }
        --waiting_.table_changes_total;
        throw;
    }
    connection.hub.waiting = true;
}

void SignalingHub::prune_new_protections(double now) {
    auto& counts = state_.new_protections;
    for (auto made = counts.begin(); made != counts.end();) {
        std::erase_if(made->second,
                      [&](double at) { return now - at >= limits_.new_protection_window_seconds; });
        made = made->second.empty() ? counts.erase(made) : std::next(made);
    }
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
