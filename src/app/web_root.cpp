#include "app/web_root.h"

#include "app/log_writer.h"
#include "app/platform.h"

namespace pairhub {

std::string resolve_web_root(const std::string& explicit_root, const std::string& exe_dir) {
    std::string root;
    if (!explicit_root.empty()) {
        if (!platform::can_open_regular_file(explicit_root + "/index.html")) {
            log_line("warning: --webroot " + explicit_root + " has no index.html");
        }
        root = explicit_root;
    } else {
        const std::string candidate = exe_dir + "/console";
        if (platform::can_open_regular_file(candidate + "/index.html")) {
            root = candidate;
        }
    }
    if (!root.empty()) {
        log_line("console web root: " + root);
    }
    return root;
}

}  // namespace pairhub
