#include "auth/pbkdf2.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "auth/hmac_sha256.h"
#include "auth/sha256_internal.h"

namespace pairhub {

namespace {

using State = std::array<std::uint32_t, 8>;

inline std::uint32_t to_big_endian(std::uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap32(value);
    } else {
        return value;
    }
}

// The eight words as the 32 big-endian bytes of a digest.
inline void store_words(std::uint8_t* out, const State& words) {
    State swapped;
    for (int i = 0; i < 8; ++i) {
        swapped[i] = to_big_endian(words[i]);
    }
    std::memcpy(out, swapped.data(), 32);
}

// U1 = HMAC(P, S || INT(block_number)) as eight words; the salt has any length, so this goes
// through the general hasher.
State first_value(Sha256Compress compress, const HmacKeyStates& key, std::string_view salt,
                  std::uint32_t block_number) {
    std::string message(salt);
    const std::uint32_t number = to_big_endian(block_number);
    message.append(reinterpret_cast<const char*>(&number), sizeof number);
    const Sha256Digest digest = hmac_sha256_from(compress, key, message);
    State words;
    std::memcpy(words.data(), digest.data(), 32);
    for (std::uint32_t& word : words) {
        word = to_big_endian(word);
    }
    return words;
}

// Iterations 2 to `iterations` through any compression: the current value sits in a block whose
// padding and length never change, so each iteration is two compressions and two stores.
State xor_of_values(Sha256Compress compress, const State& inner_start, const State& outer_start,
                    const State& u1, std::int32_t iterations) {
    std::array<std::uint8_t, 64> block{};
    store_words(block.data(), u1);
    block[32] = 0x80;
    const std::uint32_t length_bits = to_big_endian((64 + 32) * 8);
    std::memcpy(block.data() + 60, &length_bits, 4);

    State t = u1;
    for (std::int32_t i = 1; i < iterations; ++i) {
        State state = inner_start;
        compress(state.data(), block.data(), 1);
        store_words(block.data(), state);
        state = outer_start;
        compress(state.data(), block.data(), 1);
        store_words(block.data(), state);
        for (int w = 0; w < 8; ++w) {
            t[w] ^= state[w];
        }
    }
    return t;
}

}  // namespace

std::string pbkdf2_hmac_sha256_with(Sha256Compress compress, std::string_view password,
                                    std::string_view salt, std::int32_t iterations,
                                    std::size_t length) {
    std::string result;
    if (length == 0) {
        return result;
    }
    // The padded-key states are prepared once; every HMAC of the derivation starts from them.
    const HmacKeyStates key = hmac_key_states(compress, password);
    const bool registers = compress != nullptr && compress == sha256_compress_shani_or_null();

    result.reserve(length);
    for (std::uint32_t block_number = 1; result.size() < length; ++block_number) {
        const State u1 = first_value(compress, key, salt, block_number);
        State t;
        if (registers) {
            sha256_detail::pbkdf2_block_shani(key.inner.data(), key.outer.data(), u1.data(),
                                              iterations, t.data());
        } else {
            t = xor_of_values(compress, key.inner, key.outer, u1, iterations);
        }
        std::array<std::uint8_t, 32> bytes;
        store_words(bytes.data(), t);
        const std::size_t take = std::min<std::size_t>(32, length - result.size());
        result.append(reinterpret_cast<const char*>(bytes.data()), take);
    }
    return result;
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                               std::int32_t iterations, std::size_t length) {
    return pbkdf2_hmac_sha256_with(sha256_compress(), password, salt, iterations, length);
}

}  // namespace pairhub
