#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conn/client_connection.h"
#include "support/signaling_client.h"
#include "support/tcp_client.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

TEST(Stop, EndsEveryKindOfClientWithinTwoSeconds) {
    // A first server brings up whatever helper threads the runtime starts lazily (sanitizers do),
    // so that the count below sees only the server's own threads.
    TestServer(ServerLimits{}).stop();
    const std::size_t threads_before = thread_count();
    auto server = std::make_unique<TestServer>(
        ServerLimits{}, [](SignalingHub& hub, ClientConnection& connection, const std::string&) {
            // Far more than a client that does not read can take.
            hub.send_to_client(&connection, std::string(8u << 20, 'x'));
        });
    const unsigned short port = server->port();

    TcpClient silent;  // connected, never a byte
    ASSERT_TRUE(silent.connect(port));
    TcpClient half_request;  // mid-request
    ASSERT_TRUE(half_request.connect(port));
    ASSERT_TRUE(half_request.write("GET / HTTP/1.1\r\nUpgrade: websocket\r\n"));
    WsClient idle;  // joined the hub, says nothing
    ASSERT_TRUE(idle.connect(port));
    TcpClient not_reading;  // the server has a large message pending towards it
    ASSERT_TRUE(not_reading.connect(port, 2s, 4096));
    ASSERT_TRUE(raw_handshake(not_reading));
    ASSERT_TRUE(not_reading.write(client_frame(kOpText, "send me a lot")));
    ASSERT_TRUE(server->wait_received(1));
    TcpClient closing;  // sent its close frame, never ends its side
    ASSERT_TRUE(closing.connect(port));
    ASSERT_TRUE(raw_handshake(closing));
    ASSERT_TRUE(closing.write(client_close_frame(1000)));
    ASSERT_TRUE(read_frame(closing, 2s).has_value());
    std::this_thread::sleep_for(100ms);

    const auto start = std::chrono::steady_clock::now();
    server->stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);

    // Every connection was ended by the server.
    EXPECT_TRUE(silent.wait_closed(2s));
    EXPECT_TRUE(half_request.wait_closed(2s));
    EXPECT_TRUE(idle.read_until_closed(2s).has_value());
    EXPECT_TRUE(not_reading.wait_closed(2s));
    EXPECT_TRUE(closing.wait_closed(2s));
    // No new connection is taken after stop.
    TcpClient late;
    EXPECT_FALSE(late.connect(port, 1s));

    server.reset();
    EXPECT_EQ(thread_count(), threads_before);
}

constexpr int kGoingAway = 1001;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The WebSocket clients a stop meets, by what they did before it.
struct IdleClient {
    const char* name;
    std::string join;  // empty: connected, never joined
};
const std::vector<IdleClient> kIdleClients{
    {"connected only", ""},
    {"publisher", join_text("device", "s", "publisher")},
    {"viewer of that publisher", join_text("console", "s", "viewer")},
    {"viewer waiting for a publisher", join_text("early", "t", "viewer")},
};

// Clients that read and answer the close frame, as browsers do: each learns that the server is
// going away, and the stop ends as soon as the last of them has answered.
TEST(Stop, TellsEveryWebSocketItIsGoingAwayAndWaitsOnlyForTheirAnswers) {
    TestServer server;
    const std::vector<IdleClient>& cases = kIdleClients;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (const IdleClient& c : cases) {
        SCOPED_TRACE(c.name);
        clients.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(clients.back()->connect(server.port()));
        if (!c.join.empty()) {
            ASSERT_TRUE(clients.back()->send(c.join));
            const auto ack = clients.back()->read_skipping_pings();
            ASSERT_TRUE(ack && starts_with(*ack, R"({"type":"ack")")) << ack.value_or("nothing");
        }
    }
    ASSERT_TRUE(
        eventually([&] { return server.server().registered_connections() == cases.size(); }));

    // Each client reads on a thread of its own while the server stops, so that it answers the
    // close frame while stop waits for it.
    std::vector<std::optional<int>> codes(cases.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        readers.emplace_back([&, i] { codes[i] = clients[i]->read_until_closed(5s); });
    }
    const auto start = std::chrono::steady_clock::now();
    server.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    for (std::thread& reader : readers) {
        reader.join();
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(codes[i], kGoingAway) << cases[i].name;
    }
    // Every handshake finished: nothing was left to wait the grace out for.
    EXPECT_LT(took, kGoingAwayGrace);
}

// Clients that read nothing while the server stops, and so never answer its close frame: stop
// waits for them no longer than its grace, and each still finds the close frame, then the end of
// the connection.
TEST(Stop, ClientsThatNeverAnswerStillHearGoingAwayAndCannotHoldStopUp) {
    TestServer server;
    const std::vector<IdleClient>& cases = kIdleClients;
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (const IdleClient& c : cases) {
        SCOPED_TRACE(c.name);
        clients.push_back(std::make_unique<TcpClient>());
        TcpClient& client = *clients.back();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));
        if (!c.join.empty()) {
            ASSERT_TRUE(client.write(client_frame(kOpText, c.join)));
            const auto ack = read_frame(client, 2s);
            ASSERT_TRUE(ack && starts_with(ack->payload, R"({"type":"ack")"));
        }
    }
    ASSERT_TRUE(
        eventually([&] { return server.server().registered_connections() == cases.size(); }));

    const auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto frame = read_frame(*clients[i], 2s);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->opcode, kOpClose);
        EXPECT_TRUE(frame->fin);
        EXPECT_FALSE(frame->masked);
        EXPECT_EQ(close_code_of(*frame), kGoingAway);
        EXPECT_TRUE(clients[i]->wait_closed(2s));
    }
}

TEST(Stop, QuickWithNoClientsAndHarmlessAfterAFailedStart) {
    TestServer running;
    SignalingServer second("unused.json");
    EXPECT_FALSE(second.start(running.port()));
    const auto start = std::chrono::steady_clock::now();
    second.stop();
    running.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The second server looked for its credential table when it was made.
    const auto messages = running.log().messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "credential table not found, starting with empty table: unused.json");
    EXPECT_EQ(messages[1].rfind("bind 0.0.0.0:" + std::to_string(running.port()) + " failed: ", 0),
              0u)
        << messages[1];
}

}  // namespace
}  // namespace pairhub::test
