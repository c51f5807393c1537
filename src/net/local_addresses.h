#pragma once

#include <string>
#include <vector>

namespace pairhub {

// The addresses worth telling the operator, in the given order: no loopback ("127." at the
// start) and each text once.
std::vector<std::string> addresses_to_announce(const std::vector<std::string>& addresses);

// Logs "  Local IPv4: " + address for each of the machine's addresses worth announcing.
void log_local_addresses();

}  // namespace pairhub
