/*
 * Drops loopback and repeated texts from a list of addresses, then logs one line for each that is
 * left.
 */
#include "net/local_addresses.h"

#include <algorithm>

#include "app/log_writer.h"
#include "app/platform.h"

namespace pairhub {

std::vector<std::string> addresses_to_announce(const std::vector<std::string>& addresses) {
    std::vector<std::string> chosen;
    for (const std::string& address : addresses) {
        if (address.rfind("127.", 0) == 0 ||
            std::find(chosen.begin(), chosen.end(), address) != chosen.end()) {
            continue;
        }
        chosen.push_back(address);
    }
    return chosen;
}

void log_local_addresses() {
    for (const std::string& address : addresses_to_announce(platform::local_ipv4_addresses())) {
        log_line("  Local IPv4: " + address);
    }
}

}  // namespace pairhub
