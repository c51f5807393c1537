// libFuzzer target for the credential table file. Besides memory errors it traps when a table
// does not survive a save and a load unchanged: for tables made of arbitrary bytes (ids that
// need escaping, invalid UTF-8, control bytes), and for whatever the loader made of an arbitrary
// file, since the server rewrites the file from what it loaded.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "auth/credential_table.h"

namespace {

using pairhub::CredentialEntry;
using pairhub::CredentialTable;
using pairhub::format_credential_table;
using pairhub::parse_credential_table;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "credential_table_fuzz: %s\n", what);
        __builtin_trap();
    }
}

bool same(const CredentialTable& a, const CredentialTable& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.salt != j->second.salt ||
            i->second.hash != j->second.hash) {
            return false;
        }
    }
    return true;
}

void check_round_trip(const CredentialTable& table) {
    const pairhub::ParsedCredentialTable again =
        parse_credential_table(format_credential_table(table));
    check(!again.unreadable, "a saved table reads as unreadable");
    // Else every start after a save would keep the table aside again.
    check(again.skipped == 0, "a saved table does not load whole");
    check(same(again.table, table), "a saved table loads differently");
}

// The bytes cut at each zero byte; every three pieces make an id, a salt and a hash.
CredentialTable table_from(std::string_view bytes) {
    CredentialTable table;
    std::string pieces[3];
    int piece = 0;
    for (const char c : bytes) {
        if (c != '\0') {
            pieces[piece].push_back(c);
            continue;
        }
        if (++piece == 3) {
            if (!pieces[1].empty() && !pieces[2].empty()) {
                table[pieces[0]] = CredentialEntry{pieces[1], pieces[2]};
            }
            for (std::string& p : pieces) {
                p.clear();
            }
            piece = 0;
        }
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        check_round_trip(table_from(rest));
        return 0;
    }
    const pairhub::ParsedCredentialTable parsed = parse_credential_table(rest);
    for (const auto& [id, entry] : parsed.table) {
        check(!entry.salt.empty() && !entry.hash.empty(), "an entry without salt or hash");
    }
    check(!parsed.unreadable || parsed.table.empty(), "unreadable, yet entries loaded");
    check_round_trip(parsed.table);
    return 0;
}
