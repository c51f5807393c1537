#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential_table.h"

namespace pairhub {

constexpr std::size_t kSaltBytes = 16;
constexpr std::int32_t kPasswordIterations = 120000;
constexpr std::size_t kPasswordKeyBytes = 32;

// Fills a 32-bit value from a cryptographically secure source; false when it cannot.
using RandomSource = std::function<bool(std::uint32_t& value)>;

// Sixteen random bytes from four values of the source, least significant byte first; nothing
// when any request fails, so a partial salt is never used.
std::optional<std::string> generate_salt(const RandomSource& random);

// The 64 lower-case hex digits of the key derived from the password and the salt its hex text
// decodes to.
std::string hash_password(std::string_view password, std::string_view salt_text);

// True only when the password's hash equals the entry's stored hash text. The comparison takes
// the same time wherever the texts differ; an entry whose salt text has an odd length fails
// before any derivation.
bool password_matches(const CredentialEntry& entry, std::string_view password);

// True only when the table has an entry for the device and the password matches it.
bool verify_password(const CredentialTable& table, const std::string& device,
                     std::string_view password);

}  // namespace pairhub
