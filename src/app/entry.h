#pragma once

#include <string>
#include <vector>

namespace pairhub {

// The whole life of the process: command line, start, waiting for the operator's interrupt,
// orderly stop. Returns the exit code: 0 after --help or a normal stop, 1 when the server could
// not start, 2 for a bad argument.
int run_server_process(const std::vector<std::string>& arguments);

}  // namespace pairhub
