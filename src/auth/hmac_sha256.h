#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/sha256.h"

namespace pairhub {

// HMAC-SHA-256 (RFC 2104, 64-byte blocks): 32 bytes in a string. A key longer than 64 bytes is
// replaced by its digest first.
std::string hmac_sha256(std::string_view key, std::string_view message);

// The same through the given compression.
std::string hmac_sha256_with(Sha256Compress compress, std::string_view key,
                             std::string_view message);

// The chaining words after the key's inner and outer padded blocks. Every HMAC with one key
// starts from them, so a caller that makes many (PBKDF2) prepares them once.
struct HmacKeyStates {
    std::array<std::uint32_t, 8> inner;
    std::array<std::uint32_t, 8> outer;
};
HmacKeyStates hmac_key_states(Sha256Compress compress, std::string_view key);

// The HMAC of the message under the key whose states are given.
Sha256Digest hmac_sha256_from(Sha256Compress compress, const HmacKeyStates& key,
                              std::string_view message);

}  // namespace pairhub
