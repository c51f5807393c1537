/*
 * Starts a real server process, follows its standard error to learn its state, and drives it to an
 * orderly end over signals, standard input and loopback TCP. The log helpers split raw text into
 * lines and strip the time stamp, and the start and stop routines base their decisions on the
 * resulting messages. A test calls start_server first. The RunningServer it returns carries the
 * process and the start-up text, whose length request_stop later uses to cut off what was written
 * earlier. press_key_and_expect_exit comes last, because the stopped server still waits at its
 * prompt.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace process_test {

namespace {

using Clock = std::chrono::steady_clock;

// A plain range test does not depend on the locale and accepts negative char values, which
// std::isdigit must not be given.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

milliseconds remaining_until(Clock::time_point deadline) {
    // Rounding up keeps a remainder such as 0.3 ms from becoming 0, which would turn the last poll
    // before the deadline into a busy loop. The clamp below matters too, since poll takes a
    // negative timeout as "wait for ever".
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(0));
}

// The signals whose handlers /proc/PID/status lists as caught, or 0 when it cannot be read.
unsigned long long caught_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // The mask follows the seven characters of "SigCgt:" as hexadecimal digits, and stoull
            // skips the blank between them. Signal n is bit n - 1.
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    // Reached when the process is gone or the file has no such line. The caller sees no handlers
    // and goes on polling until its own timeout.
    return 0;
}

}  // namespace

std::string server_binary() {
    return PAIRHUBD_BINARY;
}

bool has_log_prefix(std::string_view line) {
    // Each 'd' stands for a digit and every other character for itself. The shape is 22 characters
    // long, the same as kLogPrefixLength, so the two have to change together. Values are not
    // checked: a month of 99 passes.
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd - ";
    if (line.size() < kShape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !is_digit(line[i]) : line[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> log_message(std::string_view line) {
    if (!has_log_prefix(line)) {
        return std::nullopt;
    }
    // The prefix check has proved that the line holds at least 22 characters, so substr cannot
    // throw. A line that is only a prefix gives an empty message, which differs from nullopt.
    return std::string(line.substr(kLogPrefixLength));
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    // Each round removes one line with its line feed. "a\n\nb" gives "a", "" and "b", while "a\n"
    // gives just "a", because nothing is left after the final line feed.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::vector<std::string> log_messages(std::string_view text) {
    std::vector<std::string> messages;
    for (const std::string& line : split_lines(text)) {
        if (auto message = log_message(line)) {
            messages.push_back(std::move(*message));
        }
    }
    return messages;
}

std::vector<std::string> without_credential_loader_lines(std::vector<std::string> messages) {
    // The blank after "table" in the first prefix is significant: "credential table: <path>" has a
    // colon there and is kept, so tests can still compare the announced path.
    std::erase_if(messages, [](const std::string& message) {
        return message.rfind("credential table ", 0) == 0 ||
               message.rfind("failed to write credential table", 0) == 0;
    });
    return messages;
}

std::vector<std::string> expected_local_ipv4_messages() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // A failed query yields an empty list, so a caller then expects no address lines at all.
    if (getifaddrs(&list) != 0) {
        return {};
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test has to come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
            continue;
        }
        const std::string message = std::string("  Local IPv4: ") + text;
        // The linear search drops repeats while keeping the order in which the system lists the
        // addresses. A sorted set would lose that order, and the start-up log is compared in
        // sequence.
        if (std::string_view(text).rfind("127.", 0) != 0 &&
            std::find(addresses.begin(), addresses.end(), message) == addresses.end()) {
            addresses.push_back(message);
        }
    }
    freeifaddrs(list);
    return addresses;
}

std::string listening_message(int port) {
    return "signaling hub listening on ws://0.0.0.0:" + std::to_string(port) +
           " (all local interfaces)";
}

std::string console_served_message(int port, const std::string& web_root) {
    return "console served on the same port: http://0.0.0.0:" + std::to_string(port) + "/  (from " +
           web_root + ")";
}

int pick_free_port() {
    // The socket is bound but never put into listening state, so closing it frees the port for the
    // server at once. The result is 0 if any step fails.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for an unused port, and getsockname then reads back which one it
    // assigned.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool wait_for_interrupt_handlers(pid_t pid, milliseconds timeout) {
    // Signal n sits at bit n - 1. With SIGHUP 1, SIGINT 2 and SIGTERM 15 the mask is 0x1 + 0x2 +
    // 0x4000 = 0x4003, and all three bits must be set before the wait ends.
    const unsigned long long wanted =
        (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    const auto deadline = Clock::now() + timeout;
    // The mask is read before the clock is checked, so even a timeout of zero looks once.
    while ((caught_signals(pid) & wanted) != wanted) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<RunningServer> start_server(
    const std::function<std::vector<std::string>(int port)>& make_arguments,
    const std::string& binary, const std::vector<std::string>& environment_overrides) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Server and process belong to one attempt. A retry destroys them, picks another port and
        // has the arguments made again for it.
        RunningServer server;
        server.port = pick_free_port();
        server.arguments = make_arguments(server.port);
        server.process =
            std::make_unique<ChildProcess>(binary, server.arguments, environment_overrides);
        ChildProcess& process = *server.process;

        // One deadline covers all lines read in this attempt, so a server that keeps logging
        // cannot extend the wait line by line. The handler wait further down gets a full timeout
        // of its own.
        const auto deadline = Clock::now() + kStartTimeout;
        bool listening = false;
        bool failed = false;
        while (!listening && !failed) {
            const auto line = process.next_stderr_line(remaining_until(deadline));
            if (!line) {
                break;
            }
            const auto message = log_message(*line);
            listening = message && message->rfind("signaling hub listening on ", 0) == 0;
            failed = message == "startup failed";
        }
        // Only a failed bind is worth another port. Any other "startup failed", such as one caused
        // by bad arguments, falls through and is reported with the server's output.
        if (failed && process.stderr_text().find(" failed: ") != std::string::npos &&
            process.stderr_text().find("bind 0.0.0.0:") != std::string::npos) {
            continue;  // someone took the port between our probe and the server's bind
        }
        if (!listening) {
            ADD_FAILURE() << "pairhubd did not start; its standard error:\n"
                          << process.stderr_text();
            return std::nullopt;
        }
        // Every start-up line is written before the handlers are installed, so once they are
        // the start-up log is complete in the pipe.
        if (!wait_for_interrupt_handlers(process.pid(), kStartTimeout)) {
            ADD_FAILURE() << "pairhubd logged that it listens but never caught SIGINT, SIGTERM "
                             "and SIGHUP; its standard error:\n"
                          << process.stderr_text();
            return std::nullopt;
        }
        // Reading stopped at the listening line, so the lines after it may still be in the pipe.
        // They have to be collected before the copy below, or request_stop would count them as
        // output of the stop.
        process.collect_available();
        server.startup_stderr = process.stderr_text();
        return server;
    }
    ADD_FAILURE() << "every free port picked was taken before pairhubd could bind it";
    return std::nullopt;
}

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

#if defined(UNDER_THREAD_SANITIZER)
// ThreadSanitizer takes every asynchronous signal in its own handler and passes it on to the
// program's handler later, from the thread that caught it. Now and then (here about one SIGTERM in
// a thousand, never in plain or AddressSanitizer builds) it is never passed on, and the server goes
// on waiting for an interrupt it has not seen. There the signal is repeated.
constexpr bool kSignalsMayBeLost = true;
#else
constexpr bool kSignalsMayBeLost = false;
#endif

std::string request_stop(RunningServer& server, int signal, milliseconds stop_bound) {
    ChildProcess& process = *server.process;
    // Taken before the signal is sent, so the measured time includes its delivery. A repeated
    // signal restarts the measurement, so the time lost on an unanswered one does not count
    // against stop_bound.
    auto signalled = Clock::now();
    EXPECT_TRUE(process.send_signal(signal));
    // In builds where signals are not lost the condition is false at once and the loop does
    // nothing. Otherwise up to five repeats follow the first signal.
    for (int repeat = 0; kSignalsMayBeLost && repeat < 5; ++repeat) {
        if (process.wait_for_stderr("shutting down...", stop_bound)) {
            break;
        }
        std::cerr << "note: signal " << signal << " went unanswered under ThreadSanitizer; "
                  << "sending it again\n";
        signalled = Clock::now();
        process.send_signal(signal);
    }
    // This waits for kExitTimeout rather than stop_bound, so a stop that is merely slow fails the
    // time check below with its full output instead of looking like a missing prompt.
    const bool prompted = process.wait_for_stderr(kKeyPrompt, kExitTimeout);
    const auto elapsed = Clock::now() - signalled;
    // stderr_text holds everything since the process started, with startup_stderr as its
    // beginning, so cutting by length leaves what came afterwards.
    const std::string after_start = process.stderr_text().substr(server.startup_stderr.size());
    EXPECT_TRUE(prompted) << "no key prompt after signal " << signal << "; it wrote:\n"
                          << after_start;
    EXPECT_LT(elapsed, stop_bound) << "the stop took too long";

    // The key prompt has no log prefix and is dropped here, which is why the closing banner can be
    // expected as the last message.
    const std::vector<std::string> messages = log_messages(after_start);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "shutting down..."), messages.end())
        << after_start;
    EXPECT_FALSE(messages.empty() || messages.back() != "=== signaling server stopped ===")
        << after_start;
    return after_start;
}

void press_key_and_expect_exit(ChildProcess& process, int exit_code) {
    process.write_stdin("\n");
    // The status is empty when the process outlives the timeout. A death by signal gives a status
    // too, so both `exited` and the code are checked.
    const auto status = process.wait_for_exit(kExitTimeout);
    EXPECT_TRUE(status && status->exited && status->code == exit_code)
        << "expected exit code " << exit_code << ", got "
        << (status ? status->describe() : "no exit after the key") << "; standard error:\n"
        << process.stderr_text();
    EXPECT_EQ(process.stdout_text(), "");
}

void stop_server(RunningServer& server, int signal) {
    request_stop(server, signal);
    press_key_and_expect_exit(*server.process, 0);
}

LoopbackClient::LoopbackClient(int port) {
    // The non-blocking socket lets every later wait go through poll with a time limit, so a server
    // that hangs fails the test instead of blocking it.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd waiting{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Writable only means that the connection attempt has finished. SO_ERROR tells whether it
        // succeeded; a refused connection is writable as well.
        ok = poll(&waiting, 1, 5000) == 1 &&
             getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!ok) {
        close(fd_);
        // -1 marks the client as unconnected. The loops of the other methods test for it, so they
        // return at once without touching a descriptor.
        fd_ = -1;
    }
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool LoopbackClient::send(std::string_view bytes) {
    const auto deadline = Clock::now() + 5s;
    while (!bytes.empty() && fd_ >= 0) {
        // The kernel may accept only part of the bytes, so the view shrinks by what was taken and
        // the loop goes on. MSG_NOSIGNAL turns a connection closed by the peer into an error
        // return instead of a SIGPIPE that would end the test program.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd waiting{fd_, POLLOUT, 0};
        if (Clock::now() >= deadline ||
            poll(&waiting, 1, static_cast<int>(remaining_until(deadline).count())) < 0) {
            return false;
        }
    }
    return bytes.empty();
}

std::string LoopbackClient::read_until(std::string_view needle, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string received;
    // The search covers all bytes received so far, so a needle split over two reads is found. On
    // timeout or end of stream the partial text is returned, and the caller has to check its
    // content.
    while (fd_ >= 0 && received.find(needle) == std::string::npos && Clock::now() < deadline) {
        pollfd waiting{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop condition, where the deadline
        // decides.
        if (poll(&waiting, 1, static_cast<int>(remaining_until(deadline).count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return received;
}

bool LoopbackClient::wait_for_close(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && Clock::now() < deadline) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(remaining_until(deadline).count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // Zero is the orderly end of stream, and an error such as a reset counts as closed too.
        // EAGAIN and EINTR say nothing about the connection, so the wait continues.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

}  // namespace process_test
