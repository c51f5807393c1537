/*
 * Finds the folder of the running program, so that files kept beside it can be located.
 */
#include "app/executable_dir.h"

#include "app/platform.h"

namespace pairhub {

std::string directory_of(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    if (path.empty() || separator == std::string::npos) {
        return ".";
    }
    // "/pairhubd" gives an empty string, to which callers can still append "/name".
    return path.substr(0, separator);
}

std::string executable_dir() {
    return directory_of(platform::executable_path());
}

}  // namespace pairhub
