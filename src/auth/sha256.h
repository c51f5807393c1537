#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pairhub {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Runs the SHA-256 compression function over `count` consecutive 64-byte blocks, updating the
// eight chaining words in place.
using Sha256Compress = void (*)(std::uint32_t state[8], const std::uint8_t* blocks,
                                std::size_t count);

// The compression this process uses: the CPU's SHA instructions when it has them, the portable
// code otherwise. Chosen once, on first use.
Sha256Compress sha256_compress();

// The portable compression, available everywhere.
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t count);

// The compression with the CPU's SHA instructions (x86), or null when this CPU or build has
// none. Checked once.
Sha256Compress sha256_compress_shani_or_null();

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
  public:
    Sha256() : Sha256(sha256_compress()) {}
    explicit Sha256(Sha256Compress compress) : compress_(compress) { reset(); }
    // Continues from chaining words saved after `bytes_hashed` bytes, a multiple of 64.
    Sha256(Sha256Compress compress, const std::array<std::uint32_t, 8>& chaining_words,
           std::uint64_t bytes_hashed)
        : state_(chaining_words), total_bytes_(bytes_hashed), compress_(compress) {}
    // Starts over with the same compression.
    void reset();
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Sha256Digest finish();

    // The chaining words after the blocks hashed so far, for callers that keep a prepared state
    // (HMAC's padded keys); only meaningful when a whole number of blocks has been hashed.
    const std::array<std::uint32_t, 8>& chaining_words() const { return state_; }

  private:
    std::array<std::uint32_t, 8> state_;
    std::uint64_t total_bytes_ = 0;
    std::array<std::uint8_t, 64> block_;
    std::size_t buffered_ = 0;
    Sha256Compress compress_;
};

// The digest of the bytes, as 32 bytes in a string.
std::string sha256(std::string_view bytes);

}  // namespace pairhub
