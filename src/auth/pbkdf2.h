#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/sha256.h"

namespace pairhub {

// PBKDF2 (RFC 8018) with HMAC-SHA-256: `length` bytes derived from the password and salt with
// `iterations` HMAC evaluations per 32-byte block (a count of 1 or less means one).
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                               std::int32_t iterations, std::size_t length);

// The same derivation through the given compression, so that every implementation of it can be
// checked against the same vectors.
std::string pbkdf2_hmac_sha256_with(Sha256Compress compress, std::string_view password,
                                    std::string_view salt, std::int32_t iterations,
                                    std::size_t length);

}  // namespace pairhub
