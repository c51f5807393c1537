#include <gtest/gtest.h>

#include <thread>

#include "conn/client_connection.h"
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

TEST(Stop, QuickWithNoClientsAndHarmlessAfterAFailedStart) {
    TestServer running;
    SignalingHub second("unused.json");
    EXPECT_FALSE(second.start(running.port()));
    const auto start = std::chrono::steady_clock::now();
    second.stop();
    running.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The second hub looked for its credential table when it was made.
    const auto messages = running.log().messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "credential table not found, starting with empty table: unused.json");
    EXPECT_EQ(messages[1].rfind("bind 0.0.0.0:" + std::to_string(running.port()) + " failed: ", 0),
              0u)
        << messages[1];
}

}  // namespace
}  // namespace pairhub::test
