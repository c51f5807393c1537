#include <algorithm>
#include <chrono>
#include <iterator>

#include "app/log_writer.h"
#include "app/platform.h"
#include "auth/hex.h"
#include "hub/signaling_hub.h"

namespace pairhub {

bool SignalingHub::verify_password(const std::string& device, const std::string& password) const {
    return pairhub::verify_password(credentials_, device, password);
}

const char* SignalingHub::password_change_failure(PasswordChange change) {
    switch (change) {
        case PasswordChange::made:
        case PasswordChange::nothing_to_do:
            return nullptr;
        case PasswordChange::no_salt:
            return "no random bytes for a salt";
        case PasswordChange::not_saved:
            return "the credential table could not be saved";
        case PasswordChange::rate_limited:
            return "too many new protections from the same address";
        case PasswordChange::table_full:
            return "the credential table is full";
    }
    return "unknown failure";
}

// A change is made only once the file holds it: the table is changed, saved, and put back as it
// was when the save fails, so a restart can never find a stream open that a client was told is
// protected, nor the other way round.
SignalingHub::PasswordChange SignalingHub::set_device_password(const std::string& device,
                                                               const std::string& password,
                                                               const std::string& address) {
    const auto existing = credentials_.find(device);
    if (password.empty()) {
        if (existing == credentials_.end()) {
            return PasswordChange::nothing_to_do;
        }
        // The line first and the entry taken out whole: from here on, putting it back needs no
        // memory.
        const std::string line = "device " + device + " password protection removed";
        auto removed = credentials_.extract(existing);
        if (!save_credentials(line)) {
            credentials_.insert(std::move(removed));
            return PasswordChange::not_saved;
        }
        return PasswordChange::made;
    }

    const double now = now_seconds();
    const bool fresh = existing == credentials_.end();
    if (fresh) {
        if (credentials_.size() >= limits_.max_protected_streams) {
            return PasswordChange::table_full;
        }
        const auto made = state_.new_protections.find(address);
        if (made != state_.new_protections.end()) {
            std::erase_if(made->second, [&](double at) {
                return now - at >= limits_.new_protection_window_seconds;
            });
            if (made->second.size() >= limits_.max_new_protections_per_address) {
                return PasswordChange::rate_limited;
            }
        }
    }
    std::optional<std::string> salt;
    try {
        salt = generate_salt(random_source ? random_source
                                           : RandomSource(&platform::secure_random_u32));
    } catch (const std::exception&) {
        salt.reset();
    }
    if (!salt) {
        return PasswordChange::no_salt;
    }
    // Counted once the work starts, not once it succeeds: a table that cannot be written must
    // not let one address have a derivation and a write attempted without end.
    if (fresh) {
        state_.new_protections[address].push_back(now);
    }
    CredentialEntry entry;
    entry.salt = hex_encode(*salt);
    entry.hash = hash_password(password, entry.salt);

    // After the swap, `entry` holds what the table held before (nothing, for a fresh device), and
    // nothing that can fail comes between the swap and the save.
    const std::string line = "device " + device + " password protection enabled";
    const auto [slot, inserted] = credentials_.try_emplace(device);
    std::swap(slot->second, entry);
    if (!save_credentials(line)) {
        if (inserted) {
            credentials_.erase(slot);
        } else {
            std::swap(slot->second, entry);
        }
        return PasswordChange::not_saved;
    }
    return PasswordChange::made;
}

bool SignalingHub::save_credentials(const std::string& change_line) {
    platform::ReplaceOutcome outcome = platform::ReplaceOutcome::cannot_open;
    try {
        if (!credentials_loaded_whole_) {
            if (!keep_credential_table_aside(credentials_path_)) {
                return false;
            }
            credentials_loaded_whole_ = true;
        }
        outcome = save_credential_table(credentials_path_, credentials_);
    } catch (const std::exception& error) {
        // The caller puts the table back as it was: nothing may escape from here.
        try {
            log_line(std::string("failed to write credential table: ") + error.what());
        } catch (const std::exception&) {
        }
        return false;
    }
    // What the file holds is the outcome, whether or not its lines can be logged.
    try {
        if (outcome == platform::ReplaceOutcome::replaced) {
            log_line(change_line);
        }
        log_line(credential_save_line(outcome, credentials_path_));
    } catch (const std::exception&) {
    }
    return outcome == platform::ReplaceOutcome::replaced;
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
