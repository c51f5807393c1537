// make_credential_table: writes a credential table in which N streams are protected with one
// password, for the `storm` load (every device of a storm comes back to a stream the server
// already protects).
//
//   make_credential_table --out FILE [--count 1000] [--prefix storm-] [--password TEXT]
//
// Streams PREFIX0 .. PREFIX(N-1). All entries share one salt, so the key is derived once and
// the table is made at once whatever N is; the server derives the key anew for every join all the
// same, which is what the storm measures. The file is written by the server's own code, so it is
// exactly what the server would have saved.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "app/platform.h"
#include "auth/credential_table.h"
#include "auth/hex.h"
#include "auth/protection.h"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "make_credential_table: %s\n"
                 "usage: make_credential_table --out FILE [--count 1000] [--prefix storm-]\n"
                 "                             [--password 'correct horse battery']\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::string prefix = "storm-";
    std::string password = "correct horse battery";
    long long count = 1'000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            return usage("every option needs a value");
        }
        const std::string value = argv[++i];
        if (name == "--out") {
            out = value;
        } else if (name == "--prefix") {
            prefix = value;
        } else if (name == "--password") {
            password = value;
        } else if (name == "--count") {
            try {
                std::size_t end = 0;
                count = std::stoll(value, &end);
                if (end != value.size()) {
                    count = -1;
                }
            } catch (const std::exception&) {
                count = -1;
            }
            // The server protects at most 10,000 streams.
            if (count < 1 || count > 10'000) {
                return usage("--count must be a whole number from 1 to 10000");
            }
        } else {
            return usage("unknown option");
        }
    }
    if (out.empty()) {
        return usage("--out is required");
    }

    const std::optional<std::string> salt =
        pairhub::generate_salt(&pairhub::platform::secure_random_u32);
    if (!salt) {
        std::fprintf(stderr, "make_credential_table: no random bytes for the salt\n");
        return 1;
    }
    pairhub::CredentialEntry entry;
    entry.salt = pairhub::hex_encode(*salt);
    entry.hash = pairhub::hash_password(password, entry.salt);
    pairhub::CredentialTable table;
    for (long long i = 0; i < count; ++i) {
        table.emplace(prefix + std::to_string(i), entry);
    }
    const pairhub::platform::ReplaceOutcome outcome = pairhub::save_credential_table(out, table);
    if (outcome != pairhub::platform::ReplaceOutcome::replaced) {
        std::fprintf(stderr, "make_credential_table: %s\n",
                     pairhub::credential_save_line(outcome, out).c_str());
        return 1;
    }
    std::printf("table=%s\nentries=%lld\n", out.c_str(), count);
    return 0;
}
