#pragma once

// What the black-box tests need around a running pairhubd: its log lines, free ports, the moment
// it is ready for signals, and plain TCP clients on the loopback interface.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "support/temporary_directory.h"

namespace process_test {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using pairhub::test::TemporaryDirectory;

// Generous limits: sanitizer builds start and stop several times slower than plain ones.
inline constexpr milliseconds kStartTimeout = 20s;
inline constexpr milliseconds kExitTimeout = 20s;
inline constexpr milliseconds kReplyTimeout = 10s;

inline constexpr std::string_view kKeyPrompt = "\nPress any key to close the window...\n";

// "YYYY-MM-DD HH:MM:SS - " before every log message.
inline constexpr std::size_t kStampLength = 19;
inline constexpr std::size_t kLogPrefixLength = kStampLength + 3;

// The path of the server binary under test.
std::string server_binary();

// True when the line starts with a time stamp of the log's shape and the separator.
bool has_log_prefix(std::string_view line);

// The message part of a log line; empty when the line does not start with a log prefix.
std::optional<std::string> log_message(std::string_view line);

// The lines of `text`; a last line without line feed is included.
std::vector<std::string> split_lines(std::string_view text);

// The messages of the log lines in `text`, in order. Lines that are not log lines are skipped.
std::vector<std::string> log_messages(std::string_view text);

// Drops what the credential table loader reports ("credential table not found ...",
// "... loaded ...") so that start-up sequences can be compared whatever the table file holds.
std::vector<std::string> without_credential_loader_lines(std::vector<std::string> messages);

// The "  Local IPv4: " messages the server must print on this machine: the system's IPv4
// addresses in its order, without loopback ones and without repeats.
std::vector<std::string> expected_local_ipv4_messages();

std::string listening_message(int port);
std::string console_served_message(int port, const std::string& web_root);

// A TCP port that nobody listens on right now (another process may still take it).
int pick_free_port();

// Waits until the process catches SIGINT, SIGTERM and SIGHUP, which the server arranges only
// once it runs; before that one of these signals would just end it.
bool wait_for_interrupt_handlers(pid_t pid, milliseconds timeout);

// A pairhubd that has started and is waiting for an interrupt.
struct RunningServer {
    std::unique_ptr<ChildProcess> process;
    int port = 0;  // the one put on the command line
    std::vector<std::string> arguments;
    std::string startup_stderr;  // everything it wrote up to now
};

// Starts the server with the arguments made for a free port (retrying when another process
// takes the port first) and returns once the start-up log is complete and the interrupt
// handlers are in place. Records a test failure and returns nothing when it does not start.
std::optional<RunningServer> start_server(
    const std::function<std::vector<std::string>(int port)>& make_arguments,
    const std::string& binary = server_binary(),
    const std::vector<std::string>& environment_overrides = {});

// Sends `signal` to a running server and expects the orderly stop: "shutting down...", the
// closing banner as the last log line and the key prompt, all within `stop_bound`. Returns what
// the server wrote after its start-up log. The server is left waiting for the key.
std::string request_stop(RunningServer& server, int signal, milliseconds stop_bound = 3s);

// Answers the key prompt with a byte and expects the server to end with `exit_code`, having
// written nothing on standard output.
void press_key_and_expect_exit(ChildProcess& process, int exit_code);

// request_stop, then press_key_and_expect_exit with code 0.
void stop_server(RunningServer& server, int signal);

// A TCP client connection to 127.0.0.1, closed with the object.
class LoopbackClient {
  public:
    explicit LoopbackClient(int port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Reads until the received bytes contain `needle`; returns everything received.
    std::string read_until(std::string_view needle, milliseconds timeout);
    // True when the server ends the connection (end of stream or reset) within the timeout.
    // Bytes that arrive before the end are discarded.
    bool wait_for_close(milliseconds timeout);

  private:
    int fd_ = -1;
};

}  // namespace process_test
