#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tcp_client.h"
#include "support/test_server.h"

namespace pairhub::test {

// A WebSocket client of the in-process server for signaling tests. After each message it sends
// it waits until the hub thread has taken that message, so whatever any client sends afterwards
// is handled after it: tests can reason about the order of events across connections without
// sleeping. It speaks WebSocket frame by frame over a socket without Nagle's delay: tests send
// many small messages in a row without an answer in between, which would otherwise wait for the
// server's delayed acknowledgement each time.
class SignalingClient {
  public:
    // `source_address`: another 127.x.y.z, for a client that the server sees as another machine.
    // Speaks what the server's clients speak, unless `transport` says otherwise.
    explicit SignalingClient(TestServer& server, std::string_view source_address = {},
                             std::optional<Transport> transport = {});

    bool connected() const { return connected_; }

    // Sends one text message and waits until the hub thread has taken it.
    ::testing::AssertionResult send(std::string_view text);
    // Sends one text message and returns at once: for messages the hub takes only later (those
    // behind a join whose password check is under way).
    ::testing::AssertionResult post(std::string_view text);
    // The next message from the server that is not a keep-alive ping; nullopt when none arrives
    // in time or the server closes.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 2s);
    // Sends a join (without a role key when `role` is empty) and checks that the reply is the
    // ack for it. Ids and role go into the JSON as they are and are expected back the same way:
    // give them plain, or escaped exactly as the server escapes.
    ::testing::AssertionResult join(std::string_view client, std::string_view stream,
                                    std::string_view role = {}, bool publisher_online = false);
    // Has `client`, joined through this connection and a member of `stream`, send an "input" to
    // itself (relayed without a log line) and checks that it is the next message to arrive:
    // nothing else was on its way to this connection.
    ::testing::AssertionResult receives_nothing_more(std::string_view client,
                                                     std::string_view stream);
    // The closing handshake: a close frame, the server's close frame awaited, then the end of
    // the TCP connection. Whatever arrived before the server's close frame is discarded.
    bool close();
    // Sends the messages and the close frame in one write, without waiting in between, then
    // finishes the closing handshake as close() does.
    bool send_and_close(const std::vector<std::string>& texts);

  private:
    TestServer& server_;
    TcpClient tcp_;
    bool connected_ = false;
};

// A join message with the values written as given; no role key when `role` is empty.
std::string join_text(std::string_view client, std::string_view stream, std::string_view role = {});
// The ack the server sends for a join, values written as given; "viewer" stands for an empty
// role.
std::string ack_text(std::string_view client, std::string_view stream, std::string_view role,
                     bool publisher_online, bool is_protected = false);
// The notice members get when a client leaves a stream, values written as given.
std::string client_left_text(std::string_view client, std::string_view stream);

// The sizes of the hub's maps, read on the hub thread while it takes a message sent through `via`
// (one without a type, which the hub drops without a word).
HubSizes hub_sizes(TestServer& server, SignalingClient& via);

// Reads the server's log in steps: each call returns the lines logged since the previous call.
class HubLog {
  public:
    explicit HubLog(TestServer& server) : server_(server) {}

    // Every line logged up to the handling of all that `via` has sent so far. A message of a
    // type the hub does not know is sent through `via` as a barrier and awaited in the log; its
    // own lines are left out.
    std::vector<std::string> through(SignalingClient& via);
    // Every line up to and including the next `line`, which is awaited.
    std::vector<std::string> until(std::string_view line);

  private:
    TestServer& server_;
    std::size_t cursor_ = 0;
    int barriers_ = 0;
};

// The lines without the two that every logged message starts with ("received ..." and the
// message itself, indented).
std::vector<std::string> without_receipts(const std::vector<std::string>& lines);

// The connections of a scene by name. Each names a client joined through it and a stream that
// client is a member of, used to check that nothing more arrives there (receives_nothing_more);
// with an empty id that check is left out for the connection.
struct Seat {
    SignalingClient* client;
    std::string id;
    std::string stream;
};
using Seats = std::map<std::string, Seat>;
// Messages expected, as (connection name, message); each connection in the order listed.
using Deliveries = std::vector<std::pair<std::string, std::string>>;

// Sends `text` through the connection `from`; then the log must show exactly `expected_log`
// (every line, receipts included) and each connection must receive exactly its `deliveries`,
// in order, and nothing else.
void expect_step(HubLog& log, const Seats& seats, const std::string& from, const std::string& text,
                 const std::vector<std::string>& expected_log, const Deliveries& deliveries);
// Closes the connection `from`; then the log must show exactly `expected_log` up to and
// including "connection closed", and each other connection must receive exactly its
// `deliveries`, in order, and nothing else.
void expect_close(HubLog& log, const Seats& seats, const std::string& from,
                  const std::vector<std::string>& expected_log, const Deliveries& deliveries);
// Each connection but `skip` receives exactly its `deliveries`, in order, and nothing else.
void expect_deliveries(const Seats& seats, const Deliveries& deliveries,
                       const std::string& skip = {});

// The two lines every logged message begins with, followed by `then`.
std::vector<std::string> receipt(std::string_view type, std::string_view client,
                                 std::string_view logged_text, std::vector<std::string> then = {});

// A server, its log read in steps, and clients that live as long as the test. The test can hold
// the hub thread, so that what clients send meanwhile is taken in one pass.
class SignalingTest : public ::testing::Test {
  protected:
    explicit SignalingTest(Transport transport = Transport::plain, ServerLimits limits = {});
    ~SignalingTest() override;

    // A new connected client.
    SignalingClient& connect();
    // A new client joined as `client` to `stream`, its ack checked and the log read past it.
    SignalingClient& member(std::string_view client, std::string_view stream,
                            std::string_view role = {}, bool publisher_online = false);

    // Returns once the hub thread is held, inside the tap of a message sent through `via`; it
    // stays there until release_hub(), or 2 s at most.
    void hold_hub(SignalingClient& via);
    void release_hub();
    // Waits until the server has seen the end of the connection through which `text` was last
    // sent. Only while the hub thread is held: once the hub has handled the end, the
    // connection may be gone.
    bool wait_connection_ended(const std::string& text);
    // Waits until the connection through which `text` was last sent has a message in its inbox,
    // read and waiting for the hub. Only while the hub thread is held, as above.
    bool wait_message_waiting(const std::string& text);

  private:
    void tap(ClientConnection& connection, const std::string& message);
    // The connection through which `text` was last sent, as the tap saw it; null if none.
    ClientConnection* sender_of(const std::string& text);

    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    bool hub_held_ = false;
    // The connection each text was last taken from.
    std::map<std::string, ClientConnection*> senders_;

  protected:
    // After the gate: the server calls tap() until it has stopped.
    TestServer server;
    HubLog log{server};

  private:
    std::vector<std::unique_ptr<SignalingClient>> clients_;
};

// A SignalingTest run once with plain clients and once with clients that speak TLS
// (INSTANTIATE_TEST_SUITE_P with `Transport` values and `transport_name`).
class OverEachTransport : public SignalingTest, public ::testing::WithParamInterface<Transport> {
  protected:
    OverEachTransport() : SignalingTest(GetParam()) {}
};

}  // namespace pairhub::test
