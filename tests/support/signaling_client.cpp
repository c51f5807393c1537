/*
 * Drives an in-process signaling server from tests and checks both what comes back on the wire and
 * what the server logs. A send waits until the hub has taken the message, so later steps can rely
 * on the order. Barrier messages then mark how far a connection or the log has to be read. The
 * step checks combine the two: act through one seat, read the log up to a known line, then compare
 * what each seat received. The fixture taps messages on the hub thread, which lets a test hold
 * that thread and look up the connection a text came from.
 */
#include "support/signaling_client.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>

#include "conn/client_connection.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {

namespace {

// Also limits how long tap() keeps the hub thread held, so a test that never releases it delays
// the server by this much at most.
constexpr auto kWait = 2s;

// Without a type: the hub takes it without a word.
constexpr char kHoldText[] = R"({"hold":"the hub thread"})";

// Counts exact matches from index `from` on; `from` must not exceed the size of `texts`, or the
// range would start past its end.
std::size_t occurrences(const std::vector<std::string>& texts, std::size_t from,
                        std::string_view text) {
    return static_cast<std::size_t>(
        std::count(texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end(), text));
}

}  // namespace

SignalingClient::SignalingClient(TestServer& server, std::string_view source_address,
                                 std::optional<Transport> transport)
    : server_(server) {
    // An explicit transport wins over the server's own, so a test can speak plain TCP to a TLS
    // server.
    const bool tls = transport ? *transport == Transport::tls : server.tls();
    // The 0 keeps the system's receive buffer size. On failure the constructor just returns and
    // connected() stays false.
    if (!tcp_.connect(server.port(), kWait, 0, source_address)) {
        return;
    }
    boost::system::error_code ec;
    tcp_.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    // The order matters: TLS has to be up before the WebSocket handshake, which then travels
    // through it. The first step that fails skips the rest.
    connected_ = !ec && (!tls || tcp_.start_tls()) && raw_handshake(tcp_);
}

::testing::AssertionResult SignalingClient::send(std::string_view text) {
    // Any earlier copy of the same text does not count: only one taken after this send does.
    const std::size_t before = server_.received().size();
    if (!tcp_.write(client_frame(kOpText, text))) {
        return ::testing::AssertionFailure() << "could not send " << text;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Looks at a snapshot first and waits only if the text is missing. With before = 3 and four
    // texts in the snapshot, only the fourth is compared; if it differs, the wait is for a fifth.
    for (;;) {
        const std::vector<std::string> texts = server_.received_texts();
        if (occurrences(texts, before, text) > 0) {
            return ::testing::AssertionSuccess();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Asks for one more than the snapshot held, so a message taken between the snapshot and
        // this wait is not missed.
        if (left <= 0ms || !server_.wait_received(texts.size() + 1, left)) {
            return ::testing::AssertionFailure() << "the hub did not take " << text;
        }
    }
}

::testing::AssertionResult SignalingClient::post(std::string_view text) {
    // Success here means only that the bytes were written; it says nothing about the hub having
    // taken them.
    if (!tcp_.write(client_frame(kOpText, text))) {
        return ::testing::AssertionFailure() << "could not send " << text;
    }
    return ::testing::AssertionSuccess();
}

std::optional<std::string> SignalingClient::next(std::chrono::milliseconds timeout) {
    // One deadline covers all frames read below, so pings and fragments do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        const auto frame = read_frame(tcp_, left);
        // A timeout, a lost connection and a close frame all look the same to the caller, and a
        // message assembled only in part is dropped.
        if (!frame || frame->opcode == kOpClose) {
            return std::nullopt;
        }
        // Control frames may arrive between the fragments of a message; skipping them leaves the
        // part collected so far untouched.
        if (frame->opcode != kOpText && frame->opcode != kOpBinary &&
            frame->opcode != kOpContinuation) {
            continue;
        }
        // Fragments are joined until one has `fin` set: "ab" without it and then "c" with it give
        // "abc".
        message += frame->payload;
        if (!frame->fin) {
            continue;
        }
        // The keep-alive is an ordinary message with a fixed text, so it can be recognised only
        // once it is complete.
        if (message != kPing) {
            return message;
        }
        // Without this the next message would be appended to the ping.
        message.clear();
    }
}

HubSizes hub_sizes(TestServer& server, SignalingClient& via) {
    HubSizes sizes;
    // Registered before the send, because the handling of that message is what runs it. Only plain
    // sizes leave the probe, so the test thread does not touch the hub's maps.
    server.probe_on_next_message([&sizes](SignalingHub& hub) {
        const StreamProtection& protection = hub.protection();
        const HubState& state = hub.state();
        sizes.clients = state.clients.size();
        sizes.stream_members = state.stream_members.size();
        sizes.stream_publishers = state.stream_publishers.size();
        sizes.join_failures = protection.streams_with_failures();
        sizes.pending_ready = state.pending_ready.size();
        sizes.new_protections = protection.addresses_with_new_protections();
    });
    EXPECT_TRUE(via.send(R"({"probe":"hub sizes"})"));
    return sizes;
}

bool SignalingClient::close() {
    return send_and_close({});
}

bool SignalingClient::send_and_close(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& text : texts) {
        bytes += client_frame(kOpText, text);
    }
    // 1000 is WebSocket's code for a normal closure. The close frame comes last in the same write,
    // so the server reads the messages ahead of it.
    if (!tcp_.write(bytes + client_close_frame(1000))) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        // Frames other than a close are read and thrown away, all under the one deadline.
        const auto frame = read_frame(tcp_, left);
        if (!frame) {
            return false;
        }
        if (frame->opcode == kOpClose) {
            // The server waits for the client to end the TCP connection after the handshake.
            tcp_.close();
            return true;
        }
    }
}

::testing::AssertionResult SignalingClient::join(std::string_view client, std::string_view stream,
                                                 std::string_view role, bool publisher_online) {
    // Waits for the hub to take the join before reading. The next message that is not a ping has
    // to be the ack, so unread messages from before must be fetched first.
    auto sent = send(join_text(client, stream, role));
    if (!sent) {
        return sent;
    }
    const auto reply = next();
    // Built with `is_protected` left at false, so the ack of a protected stream does not match.
    const std::string expected = ack_text(client, stream, role, publisher_online);
    if (reply != expected) {
        return ::testing::AssertionFailure()
               << "join of " << client << " to " << stream << " answered "
               << reply.value_or("(nothing)") << ", expected " << expected;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SignalingClient::receives_nothing_more(std::string_view client,
                                                                  std::string_view stream) {
    // Shared by all clients and calls, so a marker left over from an earlier check cannot pass for
    // the current one.
    static int serial = 0;
    // Client and addressee are the same, so the hub sends the message back here. For client a,
    // stream s and serial 1 it is
    // {"type":"input","client_id":"a","stream_id":"s","to":"a","marker":1}.
    const std::string marker = std::string(R"({"type":"input","client_id":")") +
                               std::string(client) + R"(","stream_id":")" + std::string(stream) +
                               R"(","to":")" + std::string(client) + R"(","marker":)" +
                               std::to_string(++serial) + "}";
    auto sent = send(marker);
    if (!sent) {
        return sent;
    }
    // Messages queued for this connection before the marker arrive ahead of it, so a stray one
    // shows up here in its place. The hub has to relay the text unchanged for the comparison to
    // hold.
    const auto got = next();
    if (got != marker) {
        return ::testing::AssertionFailure() << client << " received " << got.value_or("(nothing)")
                                             << " before the marker " << marker;
    }
    return ::testing::AssertionSuccess();
}

// For client a and stream s without a role this gives
// {"type":"join","client_id":"a","stream_id":"s"}; a role is added after the stream.
std::string join_text(std::string_view client, std::string_view stream, std::string_view role) {
    std::string text = std::string(R"({"type":"join","client_id":")") + std::string(client) +
                       R"(","stream_id":")" + std::string(stream) + '"';
    if (!role.empty()) {
        text += std::string(R"(,"role":")") + std::string(role) + '"';
    }
    return text + "}";
}

// join() compares this as text, not as parsed JSON, so the order of the keys and the spacing have
// to match the server's output exactly.
std::string ack_text(std::string_view client, std::string_view stream, std::string_view role,
                     bool publisher_online, bool is_protected) {
    return std::string(R"({"type":"ack","client_id":")") + std::string(client) +
           R"(","message":"joined stream )" + std::string(stream) + R"(","stream_id":")" +
           std::string(stream) + R"(","role":")" + std::string(role.empty() ? "viewer" : role) +
           R"(","protected":)" + (is_protected ? "true" : "false") + R"(,"publisher_online":)" +
           (publisher_online ? "true" : "false") + "}";
}

std::string client_left_text(std::string_view client, std::string_view stream) {
    return std::string(R"({"type":"client-left","client_id":")") + std::string(client) +
           R"(","stream_id":")" + std::string(stream) + R"("})";
}

// The counter gives each barrier of this log its own type. The third one is sent as
// {"type":"log-barrier-3"} and logs three lines: "received log-barrier-3 from unknown", the
// indented text, and "unknown message type: log-barrier-3". The last marks the end; the other two
// are filtered out.
std::vector<std::string> HubLog::through(SignalingClient& via) {
    const std::string type = "log-barrier-" + std::to_string(++barriers_);
    const std::string received = "received " + type + " from unknown";
    const std::string text = R"({"type":")" + type + R"("})";
    const std::string masked = "  " + text;
    const std::string handled = "unknown message type: " + type;
    std::vector<std::string> lines;
    // A failure here leaves the cursor where it was, so the next call still returns the lines not
    // read yet.
    if (!via.send(text) || !server_.log().wait_for(handled, kWait)) {
        ADD_FAILURE() << "the log barrier " << type << " was not handled";
        return lines;
    }
    const std::vector<std::string> all = server_.log().messages();
    for (std::size_t i = cursor_; i < all.size(); ++i) {
        if (all[i] == handled) {
            // Lines logged after the barrier stay for the next call.
            cursor_ = i + 1;
            return lines;
        }
        if (all[i] != received && all[i] != masked) {
            lines.push_back(all[i]);
        }
    }
    // Reached when the barrier's line lies before the cursor, so the scan ran to the end of the
    // log without meeting it.
    ADD_FAILURE() << "the log barrier " << type << " was logged before the last read";
    return lines;
}

std::vector<std::string> HubLog::until(std::string_view line) {
    std::vector<std::string> lines;
    std::size_t end = 0;
    // Each attempt scans a fresh copy of the log from the cursor. With the cursor at 5 and the
    // line at index 7, entries 5 to 7 are returned and the cursor moves to 8.
    const bool seen = eventually(
        [&] {
            const std::vector<std::string> all = server_.log().messages();
            for (std::size_t i = cursor_; i < all.size(); ++i) {
                if (all[i] == line) {
                    lines.assign(all.begin() + static_cast<std::ptrdiff_t>(cursor_),
                                 all.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    end = i + 1;
                    return true;
                }
            }
            return false;
        },
        kWait);
    if (!seen) {
        ADD_FAILURE() << "the server did not log " << line;
        return {};
    }
    // Moved only after a match, so a wait that fails loses no lines.
    cursor_ = end;
    return lines;
}

// The callback captures `this` before the fixture is complete. That works because tap() uses only
// the gate members and `senders_`, which are declared before `server` and so exist already.
SignalingTest::SignalingTest(Transport transport, ServerLimits limits)
    : server([&] {
          TestServer::Config config;
          config.limits = limits;
          config.on_message = [this](SignalingHub&, ClientConnection& connection,
                                     const std::string& message) { tap(connection, message); };
          config.tls = transport == Transport::tls;
          return config;
      }()) {}

// Runs before the members are destroyed, so the server does not have to stop while its hub thread
// still sits in tap().
SignalingTest::~SignalingTest() {
    release_hub();
}

// Runs on the hub thread. The sender is recorded before the hold, so it can be looked up while the
// hub is held; a text sent again replaces the earlier entry.
void SignalingTest::tap(ClientConnection& connection, const std::string& message) {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    senders_[message] = &connection;
    if (message == kHoldText) {
        hub_held_ = true;
        gate_changed_.notify_all();
        // Waiting gives up the mutex, which lets the test thread call sender_of() and
        // release_hub() meanwhile.
        gate_changed_.wait_for(lock, kWait, [&] { return !hub_held_; });
        // Needed when the wait timed out: nobody else cleared the flag, and a later hold_hub()
        // would take it for its own hold.
        hub_held_ = false;
    }
}

void SignalingTest::hold_hub(SignalingClient& via) {
    EXPECT_TRUE(via.send(kHoldText));
    std::unique_lock<std::mutex> lock(gate_mutex_);
    // The send waits on the list of received messages, not on the gate, so the hold itself is
    // awaited separately.
    EXPECT_TRUE(gate_changed_.wait_for(lock, kWait, [&] { return hub_held_; }))
        << "the hub did not take the message that holds it";
}

// Does nothing harmful when the hub is not held. The lock ends before the notify, so the woken hub
// thread can take the mutex at once.
void SignalingTest::release_hub() {
    {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        hub_held_ = false;
    }
    gate_changed_.notify_all();
}

// The lock covers only the lookup. What keeps the returned pointer valid afterwards is the held
// hub thread.
ClientConnection* SignalingTest::sender_of(const std::string& text) {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    const auto found = senders_.find(text);
    return found == senders_.end() ? nullptr : found->second;
}

bool SignalingTest::wait_connection_ended(const std::string& text) {
    ClientConnection* connection = sender_of(text);
    return connection != nullptr && eventually([&] { return connection->has_ended(); }, kWait);
}

bool SignalingTest::wait_message_waiting(const std::string& text) {
    ClientConnection* connection = sender_of(text);
    return connection != nullptr &&
           eventually([&] { return connection->inbox_count() > 0; }, kWait);
}

SignalingClient& SignalingTest::connect() {
    // Held by pointer so that references handed out earlier survive when the vector grows.
    clients_.push_back(std::make_unique<SignalingClient>(server));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
}

SignalingClient& SignalingTest::member(std::string_view client, std::string_view stream,
                                       std::string_view role, bool publisher_online) {
    SignalingClient& joined = connect();
    EXPECT_TRUE(joined.join(client, stream, role, publisher_online));
    // Reads and discards all log lines so far, so the next check starts after the join.
    log.through(joined);
    return joined;
}

void expect_deliveries(const Seats& seats, const Deliveries& deliveries, const std::string& skip) {
    // Catches expectations the loop below would pass over in silence: a name with no seat, or the
    // skipped one.
    for (const auto& [to, text] : deliveries) {
        if (seats.count(to) == 0 || to == skip) {
            ADD_FAILURE() << "a delivery to " << to << ", which cannot receive";
        }
    }
    for (const auto& [name, seat] : seats) {
        if (name == skip) {
            continue;
        }
        // Takes this seat's messages in the order listed. A missing one costs the full timeout of
        // next() and is reported as "(nothing)".
        for (const auto& [to, text] : deliveries) {
            if (to == name) {
                EXPECT_EQ(seat.client->next().value_or("(nothing)"), text) << "at " << name;
            }
        }
        // Comes after the expected messages were read, so whatever arrives before the marker is
        // one too many.
        if (!seat.id.empty()) {
            EXPECT_TRUE(seat.client->receives_nothing_more(seat.id, seat.stream)) << "at " << name;
        }
    }
}

void expect_step(HubLog& log, const Seats& seats, const std::string& from, const std::string& text,
                 const std::vector<std::string>& expected_log, const Deliveries& deliveries) {
    SignalingClient& sender = *seats.at(from).client;
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for
    // failures itself.
    ASSERT_TRUE(sender.send(text));
    EXPECT_EQ(log.through(sender), expected_log);
    expect_deliveries(seats, deliveries);
}

void expect_close(HubLog& log, const Seats& seats, const std::string& from,
                  const std::vector<std::string>& expected_log, const Deliveries& deliveries) {
    ASSERT_TRUE(seats.at(from).client->close());
    // No barrier can be sent through a closed connection, so the closing line itself ends the read
    // and has to be the last entry of `expected_log`.
    EXPECT_EQ(log.until("connection closed"), expected_log);
    expect_deliveries(seats, deliveries, from);
}

// For type join, client a and one further line x the result is "received join from a", the text
// indented by two spaces, then x.
std::vector<std::string> receipt(std::string_view type, std::string_view client,
                                 std::string_view logged_text, std::vector<std::string> then) {
    then.insert(then.begin(), {"received " + std::string(type) + " from " + std::string(client),
                               "  " + std::string(logged_text)});
    return then;
}

std::vector<std::string> without_receipts(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Any line that begins with two spaces is dropped, whatever it says.
        if (line.rfind("received ", 0) != 0 && line.rfind("  ", 0) != 0) {
            kept.push_back(line);
        }
    }
    return kept;
}

}  // namespace pairhub::test
