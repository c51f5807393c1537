#include "app/web_root.h"

#include "app/executable_dir.h"
#include "app/log_writer.h"
#include "app/platform.h"

namespace pairhub {

namespace {

bool has_index(const std::string& directory) {
    return platform::can_open_regular_file(directory + "/index.html");
}

// <prefix>/share/pairhubd/console for a binary in <prefix>/bin, where an installed server (the
// Debian package, `cmake --install`) finds its console. Cut by name rather than with "/..", so the
// log names the folder the operator will look in; the executable's directory is the kernel's own
// path to it on Linux, with no links or "..", so its parent by name is its parent on disk.
std::string installed_console(const std::string& exe_dir) {
    const std::string prefix = exe_dir.empty() ? exe_dir : directory_of(exe_dir);
    return prefix + "/share/pairhubd/console";
}

}  // namespace

std::string resolve_web_root(const std::string& explicit_root, const std::string& exe_dir) {
    std::string root;
    if (!explicit_root.empty()) {
        if (!has_index(explicit_root)) {
            log_line("warning: --webroot " + explicit_root + " has no index.html");
        }
        root = explicit_root;
    } else if (const std::string beside = exe_dir + "/console"; has_index(beside)) {
        root = beside;
    } else if (const std::string installed = installed_console(exe_dir); has_index(installed)) {
        root = installed;
    }
    if (!root.empty()) {
        log_line("console web root: " + root);
    }
    return root;
}

}  // namespace pairhub
