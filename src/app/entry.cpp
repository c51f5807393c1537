#include "app/entry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/command_line.h"
#include "app/executable_dir.h"
#include "app/log_writer.h"
#include "app/platform.h"
#include "app/web_root.h"
#include "net/signaling_server.h"

namespace pairhub {

namespace {

std::atomic<bool> interrupt_requested{false};

// Keeps a console window open until the operator has read the last lines.
void wait_for_key() {
    std::fputs("\nPress any key to close the window...\n", stderr);
    std::fflush(stderr);
    std::getchar();
}

}  // namespace

int run_server_process(const std::vector<std::string>& arguments) {
    platform::prepare_process();

    const ParsedCommandLine parsed = parse_command_line(arguments);
    if (parsed.outcome == ParseOutcome::usage) {
        std::fputs(kUsageText, stderr);
        return 0;
    }
    if (parsed.outcome == ParseOutcome::bad_argument) {
        std::fputs(parsed.error_text.c_str(), stderr);
        wait_for_key();
        return 2;
    }
    const Options& options = parsed.options;

    const std::string exe_dir = executable_dir();
    const std::string credentials_path =
        options.credentials_path.empty() ? exe_dir + "/credentials.json" : options.credentials_path;
    set_log_stream(stderr);
    log_line("=== Orvanta signaling server starting ===");
    log_line("credential table: " + credentials_path);

    SignalingServer server(credentials_path);
    if (!options.console_disabled) {
        server.set_web_root(resolve_web_root(options.web_root, exe_dir));
    }

    int exit_code = 0;
    if (!server.start(options.port)) {
        log_line("startup failed");
        wait_for_key();
        exit_code = 1;
    } else {
        platform::install_interrupt_handler(interrupt_requested);
        while (!interrupt_requested.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        log_line("shutting down...");
        server.stop();
        log_line("=== signaling server stopped ===");
        wait_for_key();
    }
    return exit_code;
}

}  // namespace pairhub
