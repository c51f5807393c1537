/*
 * Lists the entries of the credential table file and removes one from it, with results and errors
 * going to separate streams. Listing takes no lock and prints whatever loaded. Removal goes
 * through lock, load, erase and save in that order, and the first step that fails ends it with a
 * message and exit code 1.
 */
#include "auth/table_commands.h"

#include "app/log_writer.h"
#include "app/platform_file_lock.h"
#include "auth/credential_table.h"

namespace pairhub {

namespace {

void write_line(std::FILE* stream, const std::string& text) {
    // Text and newline go out in one write and are flushed at once, so lines sent to two streams
    // keep their order on a shared terminal.
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

std::string table_lock_path(const std::string& credentials_path) {
    return credentials_path + ".lock";
}

int list_protections(const std::string& credentials_path, std::FILE* out, std::FILE* errors) {
    CredentialTable table;
    const bool whole = load_credential_table(credentials_path, table);
    for (const auto& [stream, entry] : table) {
        write_line(out, escape_log_text(stream) + "\t" +
                            (entry.origin.empty() ? "-" : escape_log_text(entry.origin)));
    }
    if (!whole) {
        write_line(errors, "the credential table did not load whole; listed what it could: " +
                               credentials_path);
        return 1;
    }
    return 0;
}

int remove_protection(const std::string& credentials_path, const std::string& stream,
                      std::FILE* out, std::FILE* errors) {
    // Locked before the load, so that the copy read below cannot miss a change saved by another
    // holder of the lock and then overwrite it.
    platform::FileLock lock(table_lock_path(credentials_path));
    const platform::LockResult locked = lock.try_acquire();
    if (locked.outcome == platform::LockOutcome::held) {
        write_line(errors, "a server is running on this credential table (it holds " + lock.path() +
                               "); stop it first: " + credentials_path);
        return 1;
    }
    if (locked.outcome == platform::LockOutcome::cannot_open) {
        write_line(errors,
                   "cannot lock the credential table (" + locked.reason + "): " + lock.path());
        return 1;
    }
    CredentialTable table;
    if (!load_credential_table(credentials_path, table)) {
        write_line(errors, "the credential table did not load whole, so it is not rewritten: " +
                               credentials_path);
        return 1;
    }
    // erase returns the number of entries removed; for an unknown id that is zero, and the file is
    // left untouched.
    if (table.erase(stream) == 0) {
        write_line(errors, "stream " + escape_log_text(stream) + " is not protected in " +
                               credentials_path);
        return 1;
    }
    const platform::ReplaceOutcome outcome = save_credential_table(credentials_path, table);
    // Success is reported only once the file has been replaced; erasing from the copy in memory
    // alone changes nothing lasting.
    if (outcome != platform::ReplaceOutcome::replaced) {
        write_line(errors, credential_save_line(outcome, credentials_path));
        return 1;
    }
    write_line(out,
               "protection of stream " + escape_log_text(stream) + " removed: " + credentials_path);
    return 0;
}

}  // namespace pairhub
