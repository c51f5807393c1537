/*
 * Runs the process from its arguments to its exit code. Help, bad arguments and the two table
 * commands return before a server exists; otherwise the server is built, given its web root and
 * its TLS context, started, and stopped once the interrupt flag is set. The main thread does no
 * serving: after start() it only polls that flag. Errors that end a start wait for a key, so that
 * the operator can read them.
 */
#include "app/entry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/command_line.h"
#include "app/executable_dir.h"
#include "app/log_writer.h"
#include "app/platform.h"
#include "app/platform_file_lock.h"
#include "app/web_root.h"
#include "auth/table_commands.h"
#include "net/self_signed_certificate.h"
#include "net/signaling_server.h"
#include "net/tls_context.h"

namespace pairhub {

namespace {

// Handed to the interrupt handler and polled by run_server_process; atomic, so that a store made
// from a handler or another thread is seen by the loop.
std::atomic<bool> interrupt_requested{false};

// Keeps a console window open until the operator has read the last lines.
void wait_for_key() {
    std::fputs("\nPress any key to close the window...\n", stderr);
    std::fflush(stderr);
    // Also returns at end of input, so a process whose standard input is closed does not hang
    // here.
    std::getchar();
}

// The per-address bounds an option raises (or lowers); a burst of four seconds' worth of each
// rate, as the defaults have.
ServerLimits limits_for(const Options& options) {
    // Begins with the server's own defaults; an option left at 0 leaves its field, and the burst
    // that goes with it, untouched.
    ServerLimits limits;
    if (options.max_connections_per_address > 0) {
        limits.address.max_connections =
            static_cast<std::size_t>(options.max_connections_per_address);
    }
    if (options.max_connections_per_second > 0) {
        limits.address.connections_per_second =
            static_cast<double>(options.max_connections_per_second);
        // The burst follows the rate, so that changing one does not leave the other at a default
        // chosen for another rate: 50 connections a second allow a burst of 200.
        limits.address.connection_burst = 4 * limits.address.connections_per_second;
    }
    if (options.max_tls_handshakes_per_second > 0) {
        limits.address.tls_handshakes_per_second =
            static_cast<double>(options.max_tls_handshakes_per_second);
        limits.address.tls_handshake_burst = 4 * limits.address.tls_handshakes_per_second;
    }
    return limits;
}

// A certificate that cannot serve is a start-up error: a server that listened and then failed
// every handshake would look to its clients like a network fault.
bool set_up_tls(SignalingServer& server, const Options& options,
                const std::string& credentials_path) {
    std::string certificate_path = options.tls_certificate;
    std::string key_path = options.tls_key;
    std::string origin = "given";
    std::string error;
    // An empty certificate path means that the key path is empty too, since parse_command_line
    // refuses one without the other. Both then come from the pair that belongs to this credential
    // table.
    if (certificate_path.empty()) {
        const SelfSignedFiles files = self_signed_files(credentials_path);
        certificate_path = files.certificate_path;
        key_path = files.key_path;
        switch (ensure_self_signed_certificate(files, error)) {
            case SelfSignedOutcome::kept:
                origin = "self-signed, made on an earlier start";
                break;
            case SelfSignedOutcome::made:
                origin = "self-signed, made now";
                break;
            case SelfSignedOutcome::failed:
                log_line(error);
                return false;
        }
    }
    // Files given by the operator and files made by the server both pass through this load, so a
    // kept certificate that no longer loads stops the start as well.
    const TlsSetup setup = load_tls_certificate(certificate_path, key_path, error);
    if (setup.context == nullptr) {
        log_line(error);
        return false;
    }
    log_line("TLS certificate: " + certificate_path + " (" + origin + "; valid until " +
             setup.valid_until + ")");
    log_line("TLS certificate SHA-256 fingerprint: " + setup.fingerprint);
    // Has to come before server.start(), which run_server_process calls only when this function
    // returns true.
    server.set_tls(setup.context, options.tls_only);
    return true;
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
    // Set before the table commands and the first log_line below, so that their messages have a
    // stream to go to.
    set_log_stream(stderr);
    // The table commands return before the lock below is taken: held by this process, it would
    // stand for a running server.
    if (options.list_protections) {
        return list_protections(credentials_path, stdout, stderr);
    }
    if (options.remove_protection) {
        return remove_protection(credentials_path, options.protection_to_remove, stdout, stderr);
    }
    log_line("=== Orvanta signaling server starting ===");
    log_line("credential table: " + credentials_path);
    // Held while the server runs, so that the table commands refuse to edit a table this server
    // would write back over. Not having it changes nothing for the server itself.
    platform::FileLock table_lock(table_lock_path(credentials_path));
    table_lock.try_acquire();

    // Built after table_lock and therefore destroyed before it, so the lock is still held while
    // the server is torn down.
    SignalingServer server(credentials_path, limits_for(options));
    if (!options.console_disabled) {
        server.set_web_root(resolve_web_root(options.web_root, exe_dir));
    }

    int exit_code = 0;
    // Without TLS the left side is false and control passes straight to start(). With it, a failed
    // setup takes this branch and start() is never called, so no port is opened without the
    // encryption that was asked for.
    if (options.tls && !set_up_tls(server, options, credentials_path)) {
        log_line("startup failed");
        wait_for_key();
        exit_code = 1;
    } else if (!server.start(options.port)) {
        log_line("startup failed");
        wait_for_key();
        exit_code = 1;
    } else {
        platform::install_interrupt_handler(interrupt_requested);
        // An interrupt is noticed within about 200 ms, the length of one sleep.
        while (!interrupt_requested.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        log_line("shutting down...");
        // Stopped before the wait for a key, so that the server is not left running while the
        // window stays open.
        server.stop();
        log_line("=== signaling server stopped ===");
        wait_for_key();
    }
    return exit_code;
}

}  // namespace pairhub
