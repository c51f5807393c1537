#include "auth/hmac_sha256.h"

#include "auth/sha256_internal.h"

namespace pairhub {

namespace {

std::array<std::uint32_t, 8> padded_key_state(Sha256Compress compress,
                                              const std::array<std::uint8_t, 64>& padded,
                                              std::uint8_t pad) {
    std::array<std::uint8_t, 64> block;
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = padded[i] ^ pad;
    }
    std::array<std::uint32_t, 8> state = sha256_detail::kInitialState;
    compress(state.data(), block.data(), 1);
    return state;
}

}  // namespace

HmacKeyStates hmac_key_states(Sha256Compress compress, std::string_view key) {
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
    return {padded_key_state(compress, padded, 0x36), padded_key_state(compress, padded, 0x5c)};
}

Sha256Digest hmac_sha256_from(Sha256Compress compress, const HmacKeyStates& key,
                              std::string_view message) {
    Sha256 inner(compress, key.inner, 64);
    inner.update(message);
    const Sha256Digest inner_digest = inner.finish();
    Sha256 outer(compress, key.outer, 64);
    outer.update(inner_digest.data(), inner_digest.size());
    return outer.finish();
}

std::string hmac_sha256_with(Sha256Compress compress, std::string_view key,
                             std::string_view message) {
    const Sha256Digest digest = hmac_sha256_from(compress, hmac_key_states(compress, key), message);
    return std::string(digest.begin(), digest.end());
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_sha256_with(sha256_compress(), key, message);
}

}  // namespace pairhub
