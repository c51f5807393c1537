#include "auth/credential_change.h"

namespace pairhub {

PreparedCredentialChange::PreparedCredentialChange(const CredentialChange& change)
    : device_(change.device) {
    if (change.entry) {
        CredentialTable scratch;
        scratch.emplace(change.device, *change.entry);
        incoming_ = scratch.extract(scratch.begin());
    }
}

void PreparedCredentialChange::apply(CredentialTable& table) noexcept {
    const auto existing = table.find(device_);
    if (existing != table.end()) {
        replaced_ = table.extract(existing);
    }
    inserted_ = !incoming_.empty();
    if (inserted_) {
        table.insert(std::move(incoming_));
    }
}

void PreparedCredentialChange::undo(CredentialTable& table) noexcept {
    if (inserted_) {
        const auto applied = table.find(device_);
        if (applied != table.end()) {
            incoming_ = table.extract(applied);
        }
        inserted_ = false;
    }
    if (!replaced_.empty()) {
        table.insert(std::move(replaced_));
    }
}

}  // namespace pairhub
