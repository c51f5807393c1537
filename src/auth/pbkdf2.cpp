#include "auth/pbkdf2.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "auth/sha256_internal.h"

namespace pairhub {

namespace {

using sha256_detail::kInitialState;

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

// The chaining words after one block of the key XORed with `pad`: every HMAC with this key
// starts from them, so they are computed once per derivation instead of once per iteration.
State padded_key_state(Sha256Compress compress, std::string_view key, std::uint8_t pad) {
    std::array<std::uint8_t, 64> block{};
    std::copy(key.begin(), key.end(), block.begin());
    for (std::uint8_t& byte : block) {
        byte ^= pad;
    }
    State state = kInitialState;
    compress(state.data(), block.data(), 1);
    return state;
}

// U1 = HMAC(P, S || INT(block_number)), continuing from the padded-key states; the salt has any
// length, so this goes through the general hasher.
State first_value(Sha256Compress compress, const State& inner_start, const State& outer_start,
                  std::string_view salt, std::uint32_t block_number) {
    Sha256 inner(compress, inner_start, 64);
    inner.update(salt);
    const std::uint32_t number = to_big_endian(block_number);
    inner.update(&number, sizeof number);
    const Sha256Digest inner_digest = inner.finish();
    Sha256 outer(compress, outer_start, 64);
    outer.update(inner_digest.data(), inner_digest.size());
    const Sha256Digest digest = outer.finish();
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
    Sha256Digest digested_key;
    if (password.size() > 64) {
        Sha256 hasher(compress);
        hasher.update(password);
        digested_key = hasher.finish();
        password = std::string_view(reinterpret_cast<const char*>(digested_key.data()),
                                    digested_key.size());
    }
    const State inner_start = padded_key_state(compress, password, 0x36);
    const State outer_start = padded_key_state(compress, password, 0x5c);
    const bool registers = compress != nullptr && compress == sha256_compress_shani_or_null();

    result.reserve(length);
    for (std::uint32_t block_number = 1; result.size() < length; ++block_number) {
        const State u1 = first_value(compress, inner_start, outer_start, salt, block_number);
        State t;
        if (registers) {
            sha256_detail::pbkdf2_block_shani(inner_start.data(), outer_start.data(), u1.data(),
                                              iterations, t.data());
        } else {
            t = xor_of_values(compress, inner_start, outer_start, u1, iterations);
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
