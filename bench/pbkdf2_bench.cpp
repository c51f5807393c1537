// PBKDF2-HMAC-SHA-256 as the server derives password hashes, against OpenSSL's
// PKCS5_PBKDF2_HMAC with the same inputs: both derivations run alternately, so that whatever
// else the machine does weighs on both alike, and the medians are compared. Also times the
// portable compression alone, which is what a CPU without SHA instructions gets.
//
//   pbkdf2_bench [--runs 21] [--iterations 120000]
//
// Prints key=value lines; exit status 1 when the derivations differ, 2 on bad arguments.

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "auth/hex.h"
#include "auth/pbkdf2.h"
#include "auth/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

// One SHA-256 output, so PBKDF2 computes a single block and a derivation costs the iteration count
// once. A length of 33 would need a second block and double the work.
constexpr std::size_t kLength = 32;
constexpr std::string_view kPassword = "correct horse battery staple";
// 16 bytes, as the credential table stores them.
constexpr std::string_view kSalt =
    "\x3a\x91\x07\xc4\x5e\xd2\x68\x1f\xb0\x44\x8d\xe6\x29\x73\xfa\x15";

// Returns an empty string when OpenSSL reports failure. main() catches that through its check of
// the length, so a failed call ends as a mismatch.
std::string derive_openssl(std::int32_t iterations) {
    std::string out(kLength, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                                     reinterpret_cast<const unsigned char*>(kSalt.data()),
                                     static_cast<int>(kSalt.size()), iterations, EVP_sha256(),
                                     static_cast<int>(out.size()),
                                     reinterpret_cast<unsigned char*>(out.data()));
    return ok == 1 ? out : std::string();
}

// Hands the derived bytes back through `out`, so that main() can compare what the timed calls
// produced. The steady clock keeps a change of the system time out of the figure.
template <typename F>
double time_ms(F&& derive, std::string& out) {
    const auto start = Clock::now();
    out = derive();
    const auto stop = Clock::now();
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

// Takes a copy because it sorts, which leaves the caller's values in run order. An even count
// averages the middle two: 4, 1, 3, 2 gives 2.5. The list must not be empty, which holds because
// --runs is at least 1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Accepts the text only if all of it is one number within the bounds: "21x" stops at the x and
// fails. `value` may already be overwritten when the range check fails, so a caller must not go on
// with it after false.
bool parse_count(const char* text, long low, long high, long& value) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 21;
    long iterations = 120000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The test for a following argument has to come before argv[i + 1] is read. A missing or
        // bad value falls through to the usage message, just like an unknown option.
        if (arg == "--runs" && i + 1 < argc && parse_count(argv[i + 1], 1, 99, runs)) {
            ++i;
        } else if (arg == "--iterations" && i + 1 < argc &&
                   parse_count(argv[i + 1], 1, 10'000'000, iterations)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: pbkdf2_bench [--runs 1..99] [--iterations 1..10000000]\n");
            return 2;
        }
    }
    // The upper bound of 10,000,000 in the argument check keeps this conversion from losing
    // anything.
    const auto count = static_cast<std::int32_t>(iterations);
    const pairhub::Sha256Compress portable = &pairhub::sha256_compress_portable;
    const bool shani = pairhub::sha256_compress_shani_or_null() != nullptr;

    auto ours = [&] { return pairhub::pbkdf2_hmac_sha256(kPassword, kSalt, count, kLength); };
    auto ours_portable = [&] {
        return pairhub::pbkdf2_hmac_sha256_with(portable, kPassword, kSalt, count, kLength);
    };
    auto openssl = [&] { return derive_openssl(count); };

    std::printf("iterations=%ld\nlength=%zu\nsalt_bytes=%zu\nruns=%ld\nsha_instructions=%s\n",
                iterations, kLength, kSalt.size(), runs, shani ? "yes" : "no");
    // Shows the settings before the long part starts, even when stdout is a pipe and therefore
    // buffered in full.
    std::fflush(stdout);

    // One of each first, not counted: page faults, OpenSSL's first-use set-up, clock ramp-up.
    std::string a;
    std::string b;
    std::string c;
    time_ms(ours, a);
    time_ms(openssl, b);
    time_ms(ours_portable, c);

    std::vector<double> ours_ms;
    std::vector<double> openssl_ms;
    std::vector<double> portable_ms;
    std::vector<double> ratios;
    bool same = true;
    for (long r = 0; r < runs; ++r) {
        // Alternate which goes first, so neither always follows the other.
        double o;
        double s;
        if (r % 2 == 0) {
            o = time_ms(ours, a);
            s = time_ms(openssl, b);
        } else {
            s = time_ms(openssl, b);
            o = time_ms(ours, a);
        }
        // Always third, outside the alternation: only the first two are paired for the per-run
        // ratio.
        portable_ms.push_back(time_ms(ours_portable, c));
        ours_ms.push_back(o);
        openssl_ms.push_back(s);
        ratios.push_back(o / s);
        // OpenSSL's result is the reference for both others. The length is checked as well, since
        // results that were all empty would compare equal. Once false, `same` stays false for the
        // whole run.
        if (a != b || c != b || b.size() != kLength) {
            same = false;
        }
    }

    const double ours_median = median(ours_ms);
    const double openssl_median = median(openssl_ms);
    const double portable_median = median(portable_ms);
    std::printf("derived=%s\n", pairhub::hex_encode(a).c_str());
    std::printf("same_bytes=%s\n", same ? "yes" : "no");
    std::printf("ours_ms_median=%.2f\nours_ms_min=%.2f\n", ours_median,
                *std::min_element(ours_ms.begin(), ours_ms.end()));
    std::printf("openssl_ms_median=%.2f\nopenssl_ms_min=%.2f\n", openssl_median,
                *std::min_element(openssl_ms.begin(), openssl_ms.end()));
    std::printf("portable_ms_median=%.2f\n", portable_median);
    // Milliseconds times 1e6 are nanoseconds: a median of 12 ms over 120,000 iterations is 100 ns
    // each.
    std::printf("ours_ns_per_iteration=%.1f\nopenssl_ns_per_iteration=%.1f\n",
                ours_median * 1e6 / static_cast<double>(iterations),
                openssl_median * 1e6 / static_cast<double>(iterations));
    // The two ratios can differ. With ours at 10, 12, 30 ms and OpenSSL at 20, 10, 15 ms, the
    // medians give 12 / 15 = 0.8, while the runs give 0.5, 1.2 and 2, whose median is 1.2. Below 1
    // means ours was faster.
    std::printf("ratio_ours_to_openssl=%.3f\nratio_median_of_runs=%.3f\n",
                ours_median / openssl_median, median(ratios));
    std::printf("ratio_portable_to_openssl=%.3f\n", portable_median / openssl_median);
    if (!same) {
        std::fprintf(stderr, "the derivations differ\n");
        return 1;
    }
    return 0;
}
