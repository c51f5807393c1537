#include "auth/pbkdf2.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "auth/hmac_sha256.h"

namespace pairhub {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using State = std::array<std::uint32_t, 8>;

void store_big_endian(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// The chaining words after one block of the key XORed with `pad`: every HMAC with this key
// starts from them, so they are computed once per derivation instead of once per iteration.
State padded_key_state(Sha256Compress compress, std::string_view key, std::uint8_t pad) {
    std::array<std::uint8_t, 64> block{};
    std::memcpy(block.data(), key.data(), key.size());
    for (std::uint8_t& byte : block) {
        byte ^= pad;
    }
    State state = kInitialState;
    compress(state.data(), block.data(), 1);
    return state;
}

// A 64-byte block holding a 32-byte message that follows one earlier block: the digest goes in
// the first half, the padding and the length (96 bytes in all, in bits) are fixed.
std::array<std::uint8_t, 64> digest_block() {
    std::array<std::uint8_t, 64> block{};
    block[32] = 0x80;
    store_big_endian(block.data() + 60, (64 + 32) * 8);
    return block;
}

void hash_digest_block(Sha256Compress compress, const State& start,
                       std::array<std::uint8_t, 64>& block, State& out) {
    out = start;
    compress(out.data(), block.data(), 1);
}

}  // namespace

std::string pbkdf2_hmac_sha256_with(Sha256Compress compress, std::string_view password,
                                    std::string_view salt, std::int32_t iterations,
                                    std::size_t length) {
    std::string result;
    if (length == 0) {
        return result;
    }
    std::string digested_key;
    if (password.size() > 64) {
        Sha256 hasher;
        hasher.update(password);
        const Sha256Digest digest = hasher.finish();
        digested_key.assign(digest.begin(), digest.end());
        password = digested_key;
    }
    const State inner_start = padded_key_state(compress, password, 0x36);
    const State outer_start = padded_key_state(compress, password, 0x5c);

    result.reserve(length);
    std::array<std::uint8_t, 64> block = digest_block();
    for (std::uint32_t block_number = 1; result.size() < length; ++block_number) {
        // U1 = HMAC(P, S || INT(i)), through the general code: the salt has any length.
        std::string first(salt);
        first.resize(salt.size() + 4);
        store_big_endian(reinterpret_cast<std::uint8_t*>(first.data()) + salt.size(), block_number);
        const std::string u1 = hmac_sha256(password, first);
        std::memcpy(block.data(), u1.data(), 32);
        std::array<std::uint8_t, 32> t;
        std::memcpy(t.data(), u1.data(), 32);

        State state;
        for (std::int32_t i = 1; i < iterations; ++i) {
            hash_digest_block(compress, inner_start, block, state);
            for (int w = 0; w < 8; ++w) {
                store_big_endian(block.data() + 4 * w, state[w]);
            }
            hash_digest_block(compress, outer_start, block, state);
            for (int w = 0; w < 8; ++w) {
                store_big_endian(block.data() + 4 * w, state[w]);
            }
            for (int b = 0; b < 32; ++b) {
                t[b] ^= block[b];
            }
        }
        const std::size_t take = std::min<std::size_t>(32, length - result.size());
        result.append(reinterpret_cast<const char*>(t.data()), take);
    }
    return result;
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                               std::int32_t iterations, std::size_t length) {
    return pbkdf2_hmac_sha256_with(sha256_compress(), password, salt, iterations, length);
}

}  // namespace pairhub
