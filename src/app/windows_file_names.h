#pragma once

// Windows resolves some file names to something other than a file's data: device names (in any
// folder, with any extension) and names with a colon, which select another data stream of a
// file. Plain string logic, so that it is tested on every system.

#include <string_view>

namespace pairhub::platform {

// True when the path part names a device: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and
// LPT0 to LPT9 (also with a superscript 1, 2 or 3), in any case, followed by nothing, by an
// extension or by trailing spaces.
bool is_windows_device_name(std::string_view component);

// True when the path can only name a file's own data: no device name in any of its parts ('/'
// and '\' both separate them) and no colon but the one after a drive letter ("C:", or
// "\\?\C:" and "\\.\C:").
bool names_plain_windows_file(std::string_view path);

}  // namespace pairhub::platform
