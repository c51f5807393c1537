#pragma once

#include <optional>
#include <string>

#include "auth/credential_table.h"

namespace pairhub {

// One change to the credential table: the device's new entry, or none to remove its protection.
struct CredentialChange {
    std::string device;
    std::optional<CredentialEntry> entry;
};

// A change made ready to apply and to take back without allocating: everything it needs is
// built when it is prepared, so a table can be changed, saved and put back as it was with no
// failure in between. Apply and undo strictly in reverse order of each other.
class PreparedCredentialChange {
  public:
    // Throws (nothing prepared) when memory runs out.
    explicit PreparedCredentialChange(const CredentialChange& change);

    // Makes the change; what it replaced is kept for `undo`.
    void apply(CredentialTable& table) noexcept;
    // Puts back what the last `apply` replaced.
    void undo(CredentialTable& table) noexcept;

  private:
    std::string device_;
    CredentialTable::node_type incoming_;  // the new entry until applied; empty for a removal
    CredentialTable::node_type replaced_;  // what the last apply took out
    bool inserted_ = false;
};

}  // namespace pairhub
