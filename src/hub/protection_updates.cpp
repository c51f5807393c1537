#include <chrono>

#include "app/log_writer.h"
#include "app/platform.h"
#include "auth/hex.h"
#include "hub/signaling_hub.h"

namespace pairhub {

bool SignalingHub::verify_password(const std::string& device, const std::string& password) const {
    return pairhub::verify_password(credentials_, device, password);
}

void SignalingHub::set_device_password(const std::string& device, const std::string& password) {
    if (password.empty()) {
        if (credentials_.erase(device) == 0) {
            return;
        }
        log_line("device " + device + " password protection removed");
        save_credential_table(credentials_path_, credentials_);
        return;
    }
    const std::optional<std::string> salt =
        generate_salt(random_source ? random_source : RandomSource(&platform::secure_random_u32));
    if (!salt) {
        return;
    }
    CredentialEntry entry;
    entry.salt = hex_encode(*salt);
    entry.hash = hash_password(password, entry.salt);
    credentials_[device] = std::move(entry);
    log_line("device " + device + " password protection enabled");
    save_credential_table(credentials_path_, credentials_);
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
