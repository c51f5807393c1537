#pragma once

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

}  // namespace pairhub
