#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return pairhub::run_server_process(arguments);
}
