#pragma once

#include <cstdio>
#include <string>

namespace pairhub {

// What an operator can do to the credential table from the command line, on a server that is not
// running: see which devices are protected and from where, and take a device's protection away
// (a password nobody remembers, or places taken by a machine that should not have them) without
// editing the file by hand. Each returns the process's exit code: 0 done, 1 not done (the
// reason is written to `errors`).

// The lock file a running server holds beside its table: the table plus ".lock".
std::string table_lock_path(const std::string& credentials_path);

// Writes one line per protected device to `out`: its stream id, a tab, and the address that
// protected it ("-" when the table does not say). Ids are written as log lines write them, so a
// line stays one line whatever the id holds.
int list_protections(const std::string& credentials_path, std::FILE* out, std::FILE* errors);

// Removes the device's entry and saves the table the way the server does (a temporary file,
// flushed, renamed over it), holding the table's lock meanwhile. Refused while a server holds
// that lock: it keeps its own copy of the table and would write the entry back at its next
// change. A table that did not load whole is not rewritten: what the load could not take in
// would be lost.
int remove_protection(const std::string& credentials_path, const std::string& stream,
                      std::FILE* out, std::FILE* errors);

}  // namespace pairhub
