#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pairhub {

// The salt and password hash of one protected device, as hex text. Verification works on the
// stored text unchanged, so the loader keeps whatever non-empty text the file holds.
struct CredentialEntry {
    std::string salt;
    std::string hash;
};

// Device id (the stream id it publishes under) to its entry, ordered by unsigned bytes. Having
// an entry is what makes a stream protected.
using CredentialTable = std::map<std::string, CredentialEntry>;

// What a table file's text yields. `unreadable` is set when nothing usable was found in a text
// that looks as if it held entries (it mentions "salt").
struct ParsedCredentialTable {
    CredentialTable table;
    bool unreadable = false;
};

// Reads the entries out of a table file's text, tolerating hand edits: every quoted string
// followed by a colon and an object is a candidate id, and becomes an entry when that object has
// non-empty string values for "salt" and "hash". Ids are decoded as the saver escaped them; the
// first object given for an id decides.
ParsedCredentialTable parse_credential_table(std::string_view text);

// The file's text: one entry per four lines, "hash" before "salt", in table order, ids and
// values escaped.
std::string format_credential_table(const CredentialTable& table);

// Fills `table` from the file at `path`, logging what it found; never fails (a missing or
// unreadable file leaves the table empty).
void load_credential_table(const std::string& path, CredentialTable& table);

// Replaces the file at `path` with the whole table, through `path` + ".tmp", logging the
// outcome. A failure leaves the previous file whole.
void save_credential_table(const std::string& path, const CredentialTable& table);

}  // namespace pairhub
