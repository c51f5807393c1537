#pragma once

// Everything the server asks of the operating system, behind one small interface (with
// platform_listener.h for the listening socket). The rest of the code includes no system header
// of its own. Each system has one file that implements both: platform_posix.cpp and
// platform_windows.cpp.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairhub::platform {

// Prepares the process before anything else runs: a write to a peer that has gone must report
// an error instead of ending the process, the console takes UTF-8, and the process may hold as
// many descriptors as the system lets it (one per client).
void prepare_process();

// The arguments after the program's name, each as UTF-8 (on systems whose command line is not
// UTF-8 already, they are taken from the system's own form, not from the narrow argv).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// From now on an interrupt from the operator (Ctrl-C, a termination request, the terminal going
// away) sets the flag and does nothing else. Before this call an interrupt ends the process.
void install_interrupt_handler(std::atomic<bool>& flag);

// The full path of the running executable as UTF-8, or empty when the system cannot tell.
std::string executable_path();

// The machine's IPv4 unicast addresses in dotted decimal, in the system's order, every
// interface and state included (loopback and repeats too: the caller filters).
std::vector<std::string> local_ipv4_addresses();

// This machine's host name as the system reports it, or empty when it cannot tell.
std::string host_name();

// Every path below is UTF-8, whatever the system's own encoding of file names.

// True when the path names a regular file that this process can open for reading.
bool can_open_regular_file(const std::string& path);

enum class ReadOutcome {
    read,    // the whole file is in `contents`
    absent,  // nothing there to read: no such file, or not a regular file
    failed,  // a file is there, but it could not be opened or read whole
};

// The whole content of the file, its bytes unchanged (line ends as they are stored). `contents`
// is changed only when the outcome is `read`.
ReadOutcome read_file(const std::string& path, std::string& contents);

// The bytes of the console file `relative` ("/" and then names separated by "/", with no "..")
// in the folder `root`. `absent` when that does not name a regular file this process can open
// (missing, a directory, a device, a pipe, access denied, or on systems with such names a device
// name or a second data stream of a file), and when the file, with every link on the way resolved
// (the root's own too), lies outside the root: what is read is decided on the file actually
// opened, so a link changed meanwhile cannot lead out. `failed` when it opened but could not be
// read to its end. Opening never blocks, even on a pipe with no writer.
ReadOutcome read_regular_file_within(const std::string& root, const std::string& relative,
                                     std::string& contents);

// Gives the file at `from` the name `to`, only if nothing has that name yet; false when something
// has, or the rename fails.
bool rename_without_replacing(const std::string& from, const std::string& to);

enum class ReplaceOutcome { replaced, cannot_open, write_failed, rename_failed };

// Replaces the file at `path` with `contents` (text, '\n' line ends, stored as the system's text
// files end their lines) so that a crash at any instant leaves either the old or the new file
// whole: the contents go to `temp_path` first, readable and writable by the owner only, are
// flushed to the disk, and the temporary file is renamed over `path` in one step. On a failure
// before the rename the temporary file is removed; when the rename itself fails it stays. The old
// file is untouched by every failure.
ReplaceOutcome replace_file(const std::string& path, const std::string& temp_path,
                            std::string_view contents);

// Local calendar time of the given seconds since the epoch.
std::tm local_time(std::time_t seconds);

// Fills the value from the system's cryptographically secure random source; false on failure.
bool secure_random_u32(std::uint32_t& value);

// Lowers the calling thread's scheduling priority below that of the process's other threads,
// which keep theirs, for work that should only use what they leave of the cores. False when it
// could not, or when the system has no priority of a single thread.
bool lower_thread_priority();

}  // namespace pairhub::platform
