// How a running server ends: on each interrupt signal, with clients still connected, and when it
// cannot take its port in the first place.

#include <signal.h>

#include <gtest/gtest.h>
#include <cstring>
#include <thread>

#include "server_process.h"

namespace process_test {
namespace {

// The credential table path lies in the test's own temporary directory, so the result does not
// depend on a table beside the binary. The console is off, which keeps its lines out of the log.
std::vector<std::string> no_web_arguments(const TemporaryDirectory& temp, int port) {
    return {"--no-web", "--credentials", temp.path() + "/credentials.json", "--port",
            std::to_string(port)};
}

// The two ways to answer the prompt: a byte on standard input, or closing it. Both have to end the
// process.
enum class KeyPress { byte, end_of_input };

struct InterruptCase {
    int signal;
    KeyPress key;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing parameter;
// without it the raw bytes would be printed.
void PrintTo(const InterruptCase& interrupt, std::ostream* out) {
    *out << "signal " << interrupt.signal
         << (interrupt.key == KeyPress::byte ? ", key as a byte" : ", key as end of input");
}

// Builds names such as "SigintThenKeyAsByte". GoogleTest requires test names to be unique and
// allows no blanks or punctuation, so signal and key both go in as plain words.
std::string case_name(const ::testing::TestParamInfo<InterruptCase>& info) {
    const std::string key = info.param.key == KeyPress::byte ? "Byte" : "EndOfInput";
    const int signal = info.param.signal;
    const std::string name = signal == SIGINT    ? "Sigint"
                             : signal == SIGTERM ? "Sigterm"
                             : signal == SIGHUP  ? "Sighup"
                                                 : "Signal" + std::to_string(signal);
    return name + "ThenKeyAs" + key;
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, StopsInOrderWaitsForTheKeyAndExitsZero) {
    const InterruptCase& interrupt = GetParam();
    TemporaryDirectory temp;
    auto server = start_server([&](int port) { return no_web_arguments(temp, port); });
    ASSERT_TRUE(server);
    ChildProcess& process = *server->process;

    // request_stop already checks that the expected messages are present. The test goes further
    // and demands that nothing else was written.
    const std::string after_start = request_stop(*server, interrupt.signal);
    // Nothing but the two lines of the stop and the prompt.
    ASSERT_GE(after_start.size(), kKeyPrompt.size());
    // The size check before this keeps the subtraction from wrapping around when the output is
    // shorter than the prompt.
    ASSERT_EQ(after_start.substr(after_start.size() - kKeyPrompt.size()), kKeyPrompt);
    const std::vector<std::string> lines =
        split_lines(after_start.substr(0, after_start.size() - kKeyPrompt.size()));
    ASSERT_EQ(lines.size(), 2u) << after_start;
    // log_message gives nullopt for a line without a time stamp, which never equals the text, so
    // this checks the prefix as well.
    EXPECT_EQ(log_message(lines[0]), "shutting down...");
    EXPECT_EQ(log_message(lines[1]), "=== signaling server stopped ===");

    // Another interrupt while the prompt waits neither ends the process nor prints anything.
    EXPECT_TRUE(process.send_signal(interrupt.signal));
    // Gives a wrongly handled second signal time to end the process or produce output before the
    // checks below look for either.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(process.running()) << "ended before any key was pressed";
    process.collect_available();
    EXPECT_EQ(process.stderr_text(), server->startup_stderr + after_start);

    if (interrupt.key == KeyPress::byte) {
        process.write_stdin("q");
    } else {
        process.close_stdin();
    }
    const auto status = process.wait_for_exit(kExitTimeout);
    ASSERT_TRUE(status) << "still running after the key";
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
    // Compared again after the exit, so a line written between the key and the end of the process
    // is caught as well.
    EXPECT_EQ(process.stderr_text(), server->startup_stderr + after_start);
    EXPECT_EQ(process.stdout_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(InterruptCase{SIGINT, KeyPress::byte},
                                           InterruptCase{SIGTERM, KeyPress::byte},
                                           InterruptCase{SIGHUP, KeyPress::byte},
                                           InterruptCase{SIGINT, KeyPress::end_of_input},
                                           InterruptCase{SIGTERM, KeyPress::end_of_input},
                                           InterruptCase{SIGHUP, KeyPress::end_of_input}),
                         case_name);

// A complete WebSocket opening handshake. The empty line at its end finishes the request; the test
// also sends just the first half to get a client stuck in the middle of it.
const std::string kWebSocketUpgrade =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// Clients in every state the stop can meet: silent, part-way through a request, and joined as
// WebSocket peers. None of them may hold the process up, and each is disconnected by the stop
// itself, while the process still waits for its key.
TEST(StopWithClients, ClosesEveryConnectionAndStopsWithinTheBound) {
    TemporaryDirectory temp;
    auto server = start_server([&](int port) { return no_web_arguments(temp, port); });
    ASSERT_TRUE(server);
    const int port = server->port;

    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // Opens a connection, sends the given start of a conversation and keeps the client in the
    // vector. The destructor closes the socket, so a client that was not stored would be gone
    // before the stop.
    auto open_client = [&](const std::string& first_bytes) {
        auto client = std::make_unique<LoopbackClient>(port);
        EXPECT_TRUE(client->connected());
        if (!first_bytes.empty()) {
            EXPECT_TRUE(client->send(first_bytes));
        }
        clients.push_back(std::move(client));
    };
    for (int i = 0; i < 3; ++i) {
        open_client("");
    }
    // These three are unfinished in different places: after complete header lines but before the
    // closing empty line, within the request line, and halfway through an upgrade.
    open_client("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    open_client("GET /index.ht");
    open_client(kWebSocketUpgrade.substr(0, kWebSocketUpgrade.size() / 2));
    for (int i = 0; i < 2; ++i) {
        open_client(kWebSocketUpgrade);
        // Waiting for the 101 answer makes sure that this client has been upgraded before the
        // signal is sent. Otherwise the stop might meet it as just another pending request.
        const std::string response = clients.back()->read_until("\r\n\r\n", kReplyTimeout);
        EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
    }
    // The silent and the unfinished clients above do not keep others from being answered.
    {
        // The inner scope closes this client before the stop, so it is not among the connections
        // the server has to end.
        LoopbackClient plain(port);
        ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string response = plain.read_until("\r\n\r\n", kReplyTimeout);
        EXPECT_EQ(response.rfind("HTTP/1.1 ", 0), 0u) << response;
    }

    request_stop(*server, SIGINT);
    // Checked before the key is pressed. Once the process exits, the kernel closes its sockets
    // anyway, and the check would no longer show that the stop did it.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(clients[i]->wait_for_close(5s)) << "client " << i << " is still connected";
    }
    press_key_and_expect_exit(*server->process, 0);
}

TEST(BindFailure, SecondServerOnATakenPortReportsItAndExitsWithCode1) {
    TemporaryDirectory temp;
    auto first = start_server([&](int port) { return no_web_arguments(temp, port); });
    ASSERT_TRUE(first);

    // Started directly, because start_server treats a failed bind as bad luck with the port and
    // would retry on another one.
    ChildProcess second(server_binary(), no_web_arguments(temp, first->port));
    ASSERT_TRUE(second.wait_for_stderr(kKeyPrompt, kStartTimeout)) << second.stderr_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(second.running()) << "ended before any key was pressed";

    const std::string& text = second.stderr_text();
    // The wait above found the prompt, so the text is at least that long. This adds that nothing
    // follows it.
    ASSERT_EQ(text.substr(text.size() - kKeyPrompt.size()), kKeyPrompt);
    const std::vector<std::string> lines =
        split_lines(text.substr(0, text.size() - kKeyPrompt.size()));
    for (const std::string& line : lines) {
        EXPECT_TRUE(has_log_prefix(line)) << "not a log line: " << line;
    }
    // The full sequence in order, with no listening line. The reason after "failed: " is the
    // system's own text for EADDRINUSE, taken from strerror rather than spelled out.
    const std::vector<std::string> expected{
        "=== Orvanta signaling server starting ===",
        "credential table: " + temp.path() + "/credentials.json",
        "bind 0.0.0.0:" + std::to_string(first->port) + " failed: " + std::strerror(EADDRINUSE),
        "startup failed"};
    EXPECT_EQ(without_credential_loader_lines(log_messages(text)), expected) << text;
    // The failed start also waits for a key, but ends with 1 where an orderly stop ends with 0.
    press_key_and_expect_exit(second, 1);

    // The failed attempt leaves the first server serving.
    {
        LoopbackClient client(first->port);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string response = client.read_until("\r\n\r\n", kReplyTimeout);
        EXPECT_EQ(response.rfind("HTTP/1.1 ", 0), 0u) << response;
    }
    stop_server(*first, SIGTERM);
}

}  // namespace
}  // namespace process_test
