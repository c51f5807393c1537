// SHA-256 compression with the x86 SHA extensions. Only these functions are compiled for the
// extensions (function attributes, not compiler flags), so the program still starts on any
// x86-64 CPU; they are called only after CPUID has said the CPU has them.

#include "auth/sha256.h"
#include "auth/sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#define PAIRHUB_SHANI __attribute__((target("sha,sse4.1,ssse3")))
#define PAIRHUB_SHANI_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace pairhub {

namespace {

using sha256_detail::kRoundConstants;

// The instructions keep the eight working words in two registers, {A,B,E,F} and {C,D,G,H}
// (A in the highest lane), rather than in the order of the state array.
struct Lanes {
    __m128i abef;
    __m128i cdgh;
};

PAIRHUB_SHANI_INLINE Lanes load_lanes(const std::uint32_t state[8]) {
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xf0)};
}

// Back to state order: {A,B,C,D} and {E,F,G,H}, A in the lowest lane. These are also the first
// eight message words of a block that holds the digest.
PAIRHUB_SHANI_INLINE void lanes_to_words(Lanes lanes, __m128i& abcd, __m128i& efgh) {
    const __m128i abef = _mm_shuffle_epi32(lanes.abef, 0x1b);
    const __m128i ghcd = _mm_shuffle_epi32(lanes.cdgh, 0xb1);
    abcd = _mm_blend_epi16(abef, ghcd, 0xf0);
    efgh = _mm_alignr_epi8(ghcd, abef, 8);
}

PAIRHUB_SHANI_INLINE void four_rounds(Lanes& lanes, __m128i words, int group) {
    __m128i message = _mm_add_epi32(
        words, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
    // Each instruction does two rounds and yields the new {A,B,E,F}; the old one is then the
    // new {C,D,G,H}.
    lanes.cdgh = _mm_sha256rnds2_epu32(lanes.cdgh, lanes.abef, message);
    message = _mm_shuffle_epi32(message, 0x0e);
    lanes.abef = _mm_sha256rnds2_epu32(lanes.abef, lanes.cdgh, message);
}

// The next four message words from the sixteen before them, oldest vector first.
PAIRHUB_SHANI_INLINE __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

// One block, given as its sixteen message words (native integers, four per register).
PAIRHUB_SHANI_INLINE void compress_words(Lanes& lanes, __m128i w0, __m128i w1, __m128i w2,
                                         __m128i w3) {
    const Lanes start = lanes;
    four_rounds(lanes, w0, 0);
    four_rounds(lanes, w1, 1);
    four_rounds(lanes, w2, 2);
    four_rounds(lanes, w3, 3);
    for (int group = 4; group < 16; group += 4) {
        w0 = next_words(w0, w1, w2, w3);
        four_rounds(lanes, w0, group);
        w1 = next_words(w1, w2, w3, w0);
        four_rounds(lanes, w1, group + 1);
        w2 = next_words(w2, w3, w0, w1);
        four_rounds(lanes, w2, group + 2);
        w3 = next_words(w3, w0, w1, w2);
        four_rounds(lanes, w3, group + 3);
    }
    lanes.abef = _mm_add_epi32(lanes.abef, start.abef);
    lanes.cdgh = _mm_add_epi32(lanes.cdgh, start.cdgh);
}

PAIRHUB_SHANI void compress_shani(std::uint32_t state[8], const std::uint8_t* blocks,
                                  std::size_t count) {
    // Message bytes are big-endian words.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    Lanes lanes = load_lanes(state);
    for (std::size_t block = 0; block < count; ++block, blocks += 64) {
        const auto* in = reinterpret_cast<const __m128i*>(blocks);
        compress_words(lanes, _mm_shuffle_epi8(_mm_loadu_si128(in), byte_swap),
                       _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap),
                       _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap),
                       _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap));
    }
    __m128i abcd;
    __m128i efgh;
    lanes_to_words(lanes, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

bool cpu_has_sha_extensions() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

}  // namespace

Sha256Compress sha256_compress_shani_or_null() {
    static const Sha256Compress available = cpu_has_sha_extensions() ? &compress_shani : nullptr;
    return available;
}

namespace sha256_detail {

PAIRHUB_SHANI void pbkdf2_block_shani(const std::uint32_t inner_start[8],
                                      const std::uint32_t outer_start[8], const std::uint32_t u1[8],
                                      std::int32_t iterations, std::uint32_t t[8]) {
    const Lanes inner = load_lanes(inner_start);
    const Lanes outer = load_lanes(outer_start);
    // The rest of a block that holds a 32-byte digest after one earlier block: the 0x80 byte,
    // zeros and the length of 96 bytes in bits.
    const __m128i padding_low = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    const __m128i padding_high = _mm_set_epi32((64 + 32) * 8, 0, 0, 0);
    __m128i u_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1));
    __m128i u_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1 + 4));
    __m128i t_low = u_low;
    __m128i t_high = u_high;
    for (std::int32_t i = 1; i < iterations; ++i) {
        Lanes lanes = inner;
        compress_words(lanes, u_low, u_high, padding_low, padding_high);
        lanes_to_words(lanes, u_low, u_high);
        lanes = outer;
        compress_words(lanes, u_low, u_high, padding_low, padding_high);
        lanes_to_words(lanes, u_low, u_high);
        t_low = _mm_xor_si128(t_low, u_low);
        t_high = _mm_xor_si128(t_high, u_high);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), t_low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4), t_high);
}

}  // namespace sha256_detail

}  // namespace pairhub

#else

namespace pairhub {

Sha256Compress sha256_compress_shani_or_null() {
    return nullptr;
}

namespace sha256_detail {

// Never called without the extensions; defined so that every build links.
void pbkdf2_block_shani(const std::uint32_t*, const std::uint32_t*, const std::uint32_t*,
                        std::int32_t, std::uint32_t*) {}

}  // namespace sha256_detail

}  // namespace pairhub

#endif
