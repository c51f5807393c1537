/*
 * Hashes bytes with SHA-256, either incrementally or in one call. Input flows through update,
 * which gives whole 64-byte blocks to the compression function and holds the remainder in block_
 * until more arrives; finish then pads that remainder and writes out the chaining words. Because
 * finish leaves the chaining words and byte count as the padded message left them, an object needs
 * reset before it hashes another message.
 */
#include "auth/sha256.h"

#include <algorithm>
#include <cstring>

#include "auth/sha256_internal.h"

namespace pairhub {

namespace {

using sha256_detail::kInitialState;
using sha256_detail::kRoundConstants;

// n must lie between 1 and 31, since a shift by 32 is undefined.
inline std::uint32_t rotate_right(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Each byte is widened to unsigned first; promoted to a signed int, 0x80 shifted by 24 would not
// fit.
inline std::uint32_t load_big_endian(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t count) {
    for (std::size_t block = 0; block < count; ++block, blocks += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_big_endian(blocks + 4 * i);
        }
        // The sixteen words of the block are stretched to one per round, each from words 2, 7, 15
        // and 16 places back; the sums wrap modulo 2^32 as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 =
                rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 =
                rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
            const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The order matters: each variable takes its neighbour's value before that neighbour
            // is overwritten, so e must use d before d becomes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

Sha256Compress sha256_compress() {
    static const Sha256Compress chosen = [] {
        const Sha256Compress shani = sha256_compress_shani_or_null();
        return shani != nullptr ? shani : &sha256_compress_portable;
    }();
    return chosen;
}

void Sha256::reset() {
    state_ = kInitialState;
    total_bytes_ = 0;
    buffered_ = 0;
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty view may carry a null pointer, which must not reach memcpy.
    if (size == 0) {
        return;
    }
    auto bytes = static_cast<const std::uint8_t*>(data);
    total_bytes_ += size;
    if (buffered_ > 0) {
        // Tops up a partial block first. With 60 bytes held and 200 arriving, 4 complete the
        // block, 192 are compressed straight from the caller's memory and the last 4 are held.
        const std::size_t take = std::min(size, block_.size() - buffered_);
        std::memcpy(block_.data() + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        size -= take;
        if (buffered_ < block_.size()) {
            return;
        }
        compress_(state_.data(), block_.data(), 1);
        buffered_ = 0;
    }
    if (size >= 64) {
        compress_(state_.data(), bytes, size / 64);
        bytes += size / 64 * 64;
        size %= 64;
    }
    if (size > 0) {
        std::memcpy(block_.data(), bytes, size);
        buffered_ = size;
    }
}

Sha256Digest Sha256::finish() {
    const std::uint64_t bit_length = total_bytes_ * 8;
    // There is always room for this byte, because update never leaves a full block held.
    block_[buffered_++] = 0x80;
    // The length takes the last 8 bytes. A 55-byte remainder becomes 56 and still fits; a 56-byte
    // one becomes 57, so this block is zero-filled and compressed and the length goes into
    // another.
    if (buffered_ > 56) {
        std::memset(block_.data() + buffered_, 0, 64 - buffered_);
        compress_(state_.data(), block_.data(), 1);
        buffered_ = 0;
    }
    std::memset(block_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) {
        block_[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
    }
    compress_(state_.data(), block_.data(), 1);
    buffered_ = 0;
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    return digest;
}

std::string sha256(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    const Sha256Digest digest = hasher.finish();
    return std::string(digest.begin(), digest.end());
}

}  // namespace pairhub
