#pragma once

#include <string>

namespace pairhub {

// The directory of the running executable: its path cut before the last '/' or '\'. "." when
// the path is unknown or has no separator.
std::string executable_dir();

// The same cut applied to a given path.
std::string directory_of(const std::string& path);

}  // namespace pairhub
