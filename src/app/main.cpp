#include "app/entry.h"
#include "app/platform.h"

int main(int argc, char** argv) {
    return pairhub::run_server_process(pairhub::platform::command_line_arguments(argc, argv));
}
