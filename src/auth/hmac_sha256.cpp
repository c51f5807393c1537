#include "auth/hmac_sha256.h"

#include <array>
#include <cstdint>

namespace pairhub {

std::string hmac_sha256_with(Sha256Compress compress, std::string_view key,
                             std::string_view message) {
    std::array<std::uint8_t, 64> padded{};
    Sha256Digest digested_key;
    if (key.size() > padded.size()) {
        Sha256 hasher(compress);
        hasher.update(key);
        digested_key = hasher.finish();
        key = std::string_view(reinterpret_cast<const char*>(digested_key.data()),
                               digested_key.size());
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        padded[i] = static_cast<std::uint8_t>(key[i]);
    }
    std::array<std::uint8_t, 64> inner_pad;
    std::array<std::uint8_t, 64> outer_pad;
    for (std::size_t i = 0; i < padded.size(); ++i) {
        inner_pad[i] = padded[i] ^ 0x36;
        outer_pad[i] = padded[i] ^ 0x5c;
    }
    Sha256 inner(compress);
    inner.update(inner_pad.data(), inner_pad.size());
    inner.update(message);
    const Sha256Digest inner_digest = inner.finish();
    Sha256 outer(compress);
    outer.update(outer_pad.data(), outer_pad.size());
    outer.update(inner_digest.data(), inner_digest.size());
    const Sha256Digest digest = outer.finish();
    return std::string(digest.begin(), digest.end());
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_sha256_with(sha256_compress(), key, message);
}

}  // namespace pairhub
