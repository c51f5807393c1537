/*
 * Checks SHA-256, HMAC-SHA-256 and PBKDF2 against known answers and against each other. The
 * parameterized fixture picks one compression function in SetUp, and its tests hand that function
 * to the hasher or to the functions ending in _with, so the same vectors run through both
 * implementations. Known digests come first and the later tests lean on them: hashing in pieces is
 * compared with hashing at once, and shorter derivations with a longer one. Two plain tests at the
 * end compare the implementations directly and check which one the default functions choose.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/hex.h"
#include "auth/hmac_sha256.h"
#include "auth/pbkdf2.h"
#include "auth/sha256.h"

namespace pairhub {
namespace {

using namespace std::string_literals;

// The parameter names an implementation and is not the function itself, because only at run time
// does it turn out whether the CPU offers kShaNi.
enum class Compression { kPortable, kShaNi };

// Gives the test names a readable ending, Portable or ShaNi, in place of an index.
std::string compression_name(const testing::TestParamInfo<Compression>& info) {
    return info.param == Compression::kPortable ? "Portable" : "ShaNi";
}

// Every vector runs through each implementation of the compression; the one with the CPU's SHA
// instructions is skipped where the CPU has none.
class CryptoByCompression : public testing::TestWithParam<Compression> {
  protected:
    void SetUp() override {
        compress_ = GetParam() == Compression::kPortable ? &sha256_compress_portable
                                                         : sha256_compress_shani_or_null();
        if (compress_ == nullptr) {
            // A skip in SetUp keeps the test body from running, so the tests can use compress_
            // without checking it for null.
            GTEST_SKIP() << "this CPU has no SHA instructions";
        }
    }

    std::string sha256_hex(const std::string& bytes) const {
        Sha256 hasher(compress_);
        hasher.update(bytes);
        const Sha256Digest digest = hasher.finish();
        // Built from a range of raw bytes, so zero bytes in the digest are kept.
        return hex_encode(std::string(digest.begin(), digest.end()));
    }

    Sha256Compress compress_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Both, CryptoByCompression,
                         testing::Values(Compression::kPortable, Compression::kShaNi),
                         compression_name);

TEST_P(CryptoByCompression, Sha256KnownDigests) {
    // Padding takes at least 9 bytes, one marker and eight for the length. The 56-byte message
    // therefore needs 65 and spills into a second block, while the empty one is padding alone.
    const struct {
        std::string message;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // Handed over in one piece, so the compression gets many blocks in one call.
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.message), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

// Pieces of every size, split where the buffered block fills, and where the padding does or
// does not fit in the last block.
TEST_P(CryptoByCompression, Sha256PiecesEqualOneShot) {
    std::string message;
    for (int i = 0; i < 300; ++i) {
        // Because 7 is odd, the pattern repeats only after 256 bytes. Neighbouring blocks differ,
        // so a block used twice or out of order changes the digest.
        message.push_back(static_cast<char>(i * 7 + 3));
    }
    // Offsets at which one update ends and the next begins. A repeated offset, or a 0 at the
    // start, makes an empty update, which must change nothing.
    const std::vector<std::vector<std::size_t>> splits = {
        {0},
        {1},
        {55},
        {56},
        {63},
        {64},
        {65},
        {119, 120},
        {127, 128, 129},
        {3, 10, 17, 64, 100, 191, 192, 193, 299},
        {0, 0, 64, 64, 128},
    };
    // 55 bytes are the most that fit in one block with their padding, 55 + 9 = 64; at 56 a second
    // block is needed. 119 and 120 are the same pair one block later, 119 + 9 = 128.
    for (const std::size_t total : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 300u}) {
        const std::string whole = message.substr(0, total);
        // The reference comes from the same implementation in one update, which the known digests
        // above tie to the standard.
        const std::string expected = sha256_hex(whole);
        for (const auto& points : splits) {
            Sha256 hasher(compress_);
            std::size_t done = 0;
            for (const std::size_t point : points) {
                // Offsets past the end are passed over: for 57 bytes the long list uses only 3, 10
                // and 17, and the last update brings the remaining 40. The lists must rise, or an
                // offset below done would be dropped here.
                if (point >= done && point <= total) {
                    hasher.update(whole.substr(done, point - done));
                    done = point;
                }
            }
            hasher.update(whole.substr(done));
            const Sha256Digest digest = hasher.finish();
            EXPECT_EQ(hex_encode(std::string(digest.begin(), digest.end())), expected)
                << total << " bytes, split at " << testing::PrintToString(points);
        }
    }
}

// The 100 bytes fill one block and leave 36 in the buffer, along with a length count and a changed
// state. If reset left any of these behind, the digest of abc would differ.
TEST_P(CryptoByCompression, Sha256HasherStartsOverAfterReset) {
    Sha256 hasher(compress_);
    hasher.update(std::string(100, 'x'));
    hasher.finish();
    hasher.reset();
    hasher.update("abc");
    const Sha256Digest digest = hasher.finish();
    EXPECT_EQ(hex_encode(std::string(digest.begin(), digest.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(CryptoByCompression, HmacSha256Rfc4231) {
    // Longer than the 64-byte block, so cases 6 and 7 take the path on which the key is hashed
    // first.
    const std::string key_131(131, '\xaa');
    const struct {
        int number;
        std::string key;
        std::string data;
        std::string mac;  // case 5 is compared on its first 128 bits only
    } cases[] = {
        {1, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, hex_decode("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {5, std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {6, key_131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, key_131,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const std::string mac = hex_encode(hmac_sha256_with(compress_, c.key, c.data));
        // Only as many digits are compared as the row gives: 32 for the truncated case 5, the full
        // 64 for the others.
        EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << "test case " << c.number;
    }
}

// A key of one whole block is used as it is; one byte more and its digest is used instead.
TEST_P(CryptoByCompression, HmacKeyAtAndPastTheBlockSize) {
    // The bytes 0 to 63, all different and starting with a zero byte, which must not end the key.
    std::string key_64;
    for (int i = 0; i < 64; ++i) {
        key_64.push_back(static_cast<char>(i));
    }
    const std::string key_65 = key_64 + '\x40';
    EXPECT_EQ(hex_encode(hmac_sha256_with(compress_, key_64, "message")),
              "eb97f15211c02e38e3213edb045e8301601867c1cd49df01c687eb04f8909e98");
    EXPECT_EQ(hex_encode(hmac_sha256_with(compress_, key_65, "message")),
              "2d55f05a56fff8d5ba47a50eb1c006240377002f70e09d8862f8a5cb1c880e4a");
    // A key over the block size and its own 32-byte digest must give the same code.
    EXPECT_EQ(hmac_sha256_with(compress_, key_65, "message"),
              hmac_sha256_with(compress_, sha256(key_65), "message"));
    // The counterpart at exactly 64 bytes: the code must differ from that of the digest, which
    // shows that the limit itself still counts as fitting.
    EXPECT_NE(hmac_sha256_with(compress_, key_64, "message"),
              hmac_sha256_with(compress_, sha256(key_64), "message"));
}

// The length counts bytes while derived is hex, so 40 bytes out are written as 80 digits.
struct Pbkdf2Case {
    const char* what;
    std::string password;
    std::string salt;
    std::int32_t iterations;
    std::size_t length;
    std::string derived;
};

TEST_P(CryptoByCompression, Pbkdf2KnownDerivations) {
    // Output is made in 32-byte blocks, each with its own block number: 40 bytes take one whole
    // block and 8 bytes of a second, 96 bytes take three. A salt of 60 bytes and the 4-byte block
    // number fill exactly one 64-byte hash block. The 65-byte and 100-byte passwords are longer
    // than a block, so HMAC hashes them first.
    const Pbkdf2Case cases[] = {
        // RFC 7914, section 11.
        {"RFC 7914 c=1", "passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"RFC 7914 c=80000", "Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"empty password", "", "salt", 2, 32,
         "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003b"},
        {"empty salt", "pw", "", 7, 32,
         "6d582df7c4361d805ecee64d5d09cf7a8c1d854ae2ffbf9a85c47dd1015fbe96"},
        {"65-byte password", std::string(65, 'p'), "salt", 3, 32,
         "9f1b4cba4b646ed9a5d20a3cfa7ef757b162f7073a4578d7e93864f7d91e146f"},
        {"100-byte password, 40 bytes out",
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "012345678901234567890123456789",
         "NaCl", 1000, 40,
         "7e31f384c2314f0ac42d0102acf8bedf4202c5caecf795507056a148c19a73ad9681d6dbb80fd09f"},
        // Salt and block number fill more than one block in the first HMAC.
        {"100-byte salt", "pw", std::string(100, 's'), 10, 32,
         "bb7275c7e9bf7211d84f03eee7689106a89eb2b17a2fbc84d0c802362cca5f79"},
        {"60-byte salt, three blocks out", "pw", std::string(60, 't'), 5, 96,
         "6eb4ed4ceac1b26fdf235a43230d28848b152ba9b91549be5190525da732f96d"
         "68306e6719b5ad00eb855a6d695c16df937bbd1d86f3984027613bb7b70720e5"
         "3307315609d0f6175654eefc737c304f8d76f0412006d09cb2dc714c84cc0cd2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256_with(compress_, c.password, c.salt, c.iterations,
                                                     c.length)),
                  c.derived)
            << c.what;
    }
}

TEST_P(CryptoByCompression, Pbkdf2OutputLengths) {
    // A shorter request must be a prefix of this one. 33 bytes cross into the second output block
    // by a single byte, and 0 gives an empty string.
    const std::string full = pbkdf2_hmac_sha256_with(compress_, "passwd", "salt", 3, 64);
    ASSERT_EQ(full.size(), 64u);
    for (const std::size_t length : {0u, 1u, 31u, 32u, 33u, 63u}) {
        EXPECT_EQ(pbkdf2_hmac_sha256_with(compress_, "passwd", "salt", 3, length),
                  full.substr(0, length))
            << length << " bytes";
    }
}

// A count below one derives as one iteration does.
TEST_P(CryptoByCompression, Pbkdf2CountBelowOneMeansOne) {
    const std::string one = pbkdf2_hmac_sha256_with(compress_, "passwd", "salt", 1, 32);
    // The negative counts also guard against a conversion to unsigned, where -1 would turn into
    // more than four billion rounds.
    for (const std::int32_t iterations : {0, -1, -120000}) {
        EXPECT_EQ(pbkdf2_hmac_sha256_with(compress_, "passwd", "salt", iterations, 32), one)
            << iterations << " iterations";
    }
}

// The SHA instructions and the portable code agree on any state and on runs of several blocks.
TEST(CryptoCompression, ShaNiAgreesWithPortableOnArbitraryBlocks) {
    const Sha256Compress shani = sha256_compress_shani_or_null();
    if (shani == nullptr) {
        GTEST_SKIP() << "this CPU has no SHA instructions";
    }
    // Seven blocks of 64 bytes, enough for the longest run in the loop below.
    std::vector<std::uint8_t> data(64 * 7);
    // A fixed start makes the same bytes and states in every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (std::uint8_t& byte : data) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte, as the low bits of such a generator repeat after a short period.
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    for (std::size_t count = 1; count <= 7; ++count) {
        std::array<std::uint32_t, 8> portable_state;
        for (std::uint32_t& word : portable_state) {
            // The generator runs on from the data, so each block count starts from another state
            // and not from the standard initial one.
            seed = seed * 1664525u + 1013904223u;
            word = seed;
        }
        // Copied before either call, because the compression changes the state in place and both
        // have to start from the same words.
        std::array<std::uint32_t, 8> shani_state = portable_state;
        sha256_compress_portable(portable_state.data(), data.data(), count);
        shani(shani_state.data(), data.data(), count);
        EXPECT_EQ(shani_state, portable_state) << count << " blocks";
    }
}

// The functions without an explicit compression use the SHA instructions when the CPU has them,
// and give the same bytes either way.
TEST(CryptoCompression, DefaultsUseTheFastestAndAgree) {
    const Sha256Compress shani = sha256_compress_shani_or_null();
    // Compares the function pointers themselves, since equal digests could not tell which
    // implementation was chosen.
    EXPECT_EQ(sha256_compress(), shani != nullptr ? shani : &sha256_compress_portable);
    EXPECT_EQ(hex_encode(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The default is set against the portable code by name. On a CPU with the instructions this
    // compares two implementations; elsewhere both sides run the same one.
    EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?"),
              hmac_sha256_with(&sha256_compress_portable, "Jefe", "what do ya want for nothing?"));
    EXPECT_EQ(pbkdf2_hmac_sha256("passwd", "salt", 1000, 40),
              pbkdf2_hmac_sha256_with(&sha256_compress_portable, "passwd", "salt", 1000, 40));
}

}  // namespace
}  // namespace pairhub
