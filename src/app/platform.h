#pragma once

// Everything the server asks of the operating system, behind one small interface. The rest of
// the code includes no system header of its own; a port to another system replaces the one file
// that implements this.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace pairhub::platform {

// Prepares the process before anything else runs: a write to a peer that has gone must report
// an error instead of ending the process, the console takes UTF-8, and the process may hold as
// many descriptors as the system lets it (one per client).
void prepare_process();

// From now on an interrupt from the operator (Ctrl-C, a termination request, the terminal going
// away) sets the flag and does nothing else. Before this call an interrupt ends the process.
void install_interrupt_handler(std::atomic<bool>& flag);

// The full path of the running executable as UTF-8, or empty when the system cannot tell.
std::string executable_path();

// The machine's IPv4 unicast addresses in dotted decimal, in the system's order, every
// interface and state included (loopback and repeats too: the caller filters).
std::vector<std::string> local_ipv4_addresses();

// True when the path names a regular file that this process can open for reading.
bool can_open_regular_file(const std::string& path);

// Local calendar time of the given seconds since the epoch.
std::tm local_time(std::time_t seconds);

// Fills the value from the system's cryptographically secure random source; false on failure.
bool secure_random_u32(std::uint32_t& value);

}  // namespace pairhub::platform
