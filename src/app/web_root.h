#pragma once

#include <string>

namespace pairhub {

// The console's directory, logging what the operator needs to know. An explicit root is used
// even without an index.html (with a warning). Without one, <exe_dir>/console is taken when it
// has an index.html, else the installed console <exe_dir>/../share/pairhubd/console when that has
// one. Empty means the console is disabled.
std::string resolve_web_root(const std::string& explicit_root, const std::string& exe_dir);

}  // namespace pairhub
