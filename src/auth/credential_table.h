#pragma once

#include <map>
#include <string>
#include <string_view>

#include "app/platform.h"

namespace pairhub {

// The salt and password hash of one protected device, as hex text. Verification works on the
// stored text unchanged, so the loader keeps whatever non-empty text the file holds.
struct CredentialEntry {
    std::string salt;
    std::string hash;
    // The client address that protected the device (dotted decimal); empty in entries of tables
    // written before it was kept. Bounds how much of the table one machine may take.
    std::string origin = {};
    bool operator==(const CredentialEntry&) const = default;
};

// Device id (the stream id it publishes under) to its entry, ordered by unsigned bytes. Having
// an entry is what makes a stream protected.
using CredentialTable = std::map<std::string, CredentialEntry>;

// What a table file's text yields. `unreadable` is set when nothing usable was found in a text
// that looks as if it held entries (it mentions "salt"). `skipped` counts the objects given for
// an id that did not become an entry: no usable salt or hash, an id given again, or an object
// wrapped around entries.
struct ParsedCredentialTable {
    CredentialTable table;
    bool unreadable = false;
    std::size_t skipped = 0;
};

// Reads the entries out of a table file's text, tolerating hand edits: every quoted string
// followed by a colon and an object is a candidate id, and becomes an entry when that object has
// non-empty string values for "salt" and "hash" (and, when it has one, a string "origin"). Ids are
// decoded as the saver escaped them; the first object given for an id decides.
ParsedCredentialTable parse_credential_table(std::string_view text);

// The file's text: one entry per four lines, "hash" before "salt", in table order, ids and
// values escaped; an entry with an origin has it on a fifth line, after "salt".
std::string format_credential_table(const CredentialTable& table);

// Fills `table` from the file at `path`, logging what it found; never fails (a missing or
// unreadable file leaves the table empty). Returns false when a file is there that did not load
// whole (it could not be read, or some of what it holds was skipped): a save over it would lose
// what the table could not take in.
bool load_credential_table(const std::string& path, CredentialTable& table);

// Moves a table file that did not load whole out of the way, to a name beside it that says so
// and is not taken yet, and logs where. True when it was moved or is no longer there; false
// (logged) when it is there and could not be moved, and so must not be saved over.
bool keep_credential_table_aside(const std::string& path);

// Replaces the file at `path` with the whole table, through `path` + ".tmp". A failure leaves
// the previous file whole. Logs nothing: the caller logs the outcome's line.
platform::ReplaceOutcome save_credential_table(const std::string& path,
                                               const CredentialTable& table);

// The log line for a save's outcome.
std::string credential_save_line(platform::ReplaceOutcome outcome, const std::string& path);

}  // namespace pairhub
