#include <gtest/gtest.h>

#include <thread>

#include "conn/client_connection.h"
#include "support/tcp_client.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

constexpr char kNotReading[] = "connection dropped: not reading its messages";
constexpr char kTooFast[] = "connection dropped: sends faster than the hub can take its messages";

// "burst:<count>:<size>" sends count messages of size bytes back; "hold:<ms>" keeps the hub
// thread busy; anything else is echoed.
void burst_hold_or_echo(SignalingHub& hub, ClientConnection& connection,
                        const std::string& message) {
    if (message.rfind("burst:", 0) == 0) {
        const std::size_t colon = message.find(':', 6);
        const std::size_t count = std::stoul(message.substr(6, colon - 6));
        const pairhub::Frame frame =
            make_text_frame(std::string(std::stoul(message.substr(colon + 1)), 'x'));
        for (std::size_t i = 0; i < count; ++i) {
            hub.send_to_client(&connection, frame);
        }
    } else if (message.rfind("hold:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(message.substr(5))));
    } else {
        hub.send_to_client(&connection, "echo " + message);
    }
}

// A client that asks for data and then never reads it.
struct NonReader {
    TcpClient tcp;
    bool start(unsigned short port, const std::string& request) {
        return tcp.connect(port, 2s, 4096) && raw_handshake(tcp) &&
               tcp.write(client_frame(kOpText, request));
    }
};

// Other clients keep being served while one stalls.
void expect_others_served(unsigned short port) {
    WsClient other;
    ASSERT_TRUE(other.connect(port));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(other.send("ping " + std::to_string(i)));
        EXPECT_EQ(other.read_skipping_pings(1s), "echo ping " + std::to_string(i));
    }
}

TEST(Bounds, AWriteWithoutProgressDropsTheClientAndNoOneElseWaits) {
    ServerLimits limits;
    limits.connection.write_stall_timeout = 800ms;
    TestServer server(limits, burst_hold_or_echo);
    NonReader stalled;
    // 8 MiB: far more than the socket buffers take, far less than the queue bound.
    ASSERT_TRUE(stalled.start(server.port(), "burst:8:1048576"));
    ASSERT_TRUE(server.wait_received(1));
    expect_others_served(server.port());
    EXPECT_EQ(server.log().count(kNotReading), 0u);
    EXPECT_TRUE(server.log().wait_for(kNotReading, 5s));
    EXPECT_TRUE(server.log().wait_for("connection closed", 2s));
    EXPECT_TRUE(stalled.tcp.wait_closed(2s));
}

TEST(Bounds, AQueueThatPassesItsBoundDropsTheClientAtOnce) {
    struct Case {
        const char* name;
        std::size_t max_bytes;
        std::size_t max_messages;
        std::string burst;
    };
    // Each case first gets one 8 MiB message stuck (far more than the socket buffers take), so
    // that what follows can only queue up.
    const Case cases[] = {
        {"bytes", 9u << 20, 16384, "burst:64:65536"},
        {"messages", 32u << 20, 200, "burst:4000:100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLimits limits;
        limits.connection.write_stall_timeout = 60s;  // only the queue bound can act here
        limits.connection.max_queued_bytes = c.max_bytes;
        limits.connection.max_queued_messages = c.max_messages;
        TestServer server(limits, burst_hold_or_echo);
        NonReader stalled;
        ASSERT_TRUE(stalled.start(server.port(), "burst:1:8388608"));
        ASSERT_TRUE(server.wait_received(1));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(server.log().count(kNotReading), 0u);
        ASSERT_TRUE(stalled.tcp.write(client_frame(kOpText, c.burst)));
        EXPECT_TRUE(server.log().wait_for(kNotReading, 3s));
        EXPECT_TRUE(server.log().wait_for("connection closed", 2s));
        expect_others_served(server.port());
    }
}

TEST(Bounds, AReadingClientWithinTheBoundsGetsEverything) {
    ServerLimits limits;
    limits.connection.max_queued_messages = 100;
    TestServer server(limits, burst_hold_or_echo);
    WsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Sent in rounds the queue can hold, each read before the next.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(client.send("burst:90:1000"));
        for (int i = 0; i < 90; ++i) {
            const auto message = client.read_skipping_pings(2s);
            ASSERT_TRUE(message.has_value());
            ASSERT_EQ(message->size(), 1000u);
        }
    }
    EXPECT_EQ(server.log().count(kNotReading), 0u);
}

TEST(Bounds, AClientThatSendsFasterThanTheHubTakesIsDropped) {
    struct Case {
        const char* name;
        std::size_t max_bytes;
        std::size_t max_messages;
        int count;
        std::size_t size;
    };
    const Case cases[] = {
        {"messages", 32u << 20, 50, 200, 10},
        {"bytes", 64 * 1024, 4096, 40, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLimits limits;
        limits.connection.max_inbox_bytes = c.max_bytes;
        limits.connection.max_inbox_messages = c.max_messages;
        // The hold on the hub's own thread: a network thread that took the hub would hold every
        // connection of its loop, the flooder's accept among them.
        limits.hub.borrowed_passes = 0;
        TestServer server(limits, burst_hold_or_echo);
        WsClient holder;
        ASSERT_TRUE(holder.connect(server.port()));
        ASSERT_TRUE(holder.send("hold:500"));
        ASSERT_TRUE(server.wait_received(1));
        TcpClient flooder;
        ASSERT_TRUE(flooder.connect(server.port()));
        ASSERT_TRUE(raw_handshake(flooder));
        std::string frames;
        for (int i = 0; i < c.count; ++i) {
            frames += client_frame(kOpText, std::string(c.size, 'f'));
        }
        flooder.write(frames, 2s);
        EXPECT_TRUE(server.log().wait_for(kTooFast, 2s));
        EXPECT_TRUE(server.log().wait_for("connection closed", 3s));
        // What was taken before the bound is handed on; nothing beyond it.
        const auto received = server.received();
        EXPECT_GE(received.size(), 2u);
        EXPECT_LE(received.size() - 1, c.max_messages);
        EXPECT_TRUE(flooder.wait_closed(2s));
    }
}

TEST(Bounds, AClientThatNeverEndsItsSideAfterTheCloseFrameIsCutOff) {
    ServerLimits limits;
    limits.connection.close_timeout = 500ms;
    TestServer server(limits);
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(raw_handshake(client));
    ASSERT_TRUE(client.write(client_close_frame(1000)));
    const auto reply = read_frame(client, 2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, kOpClose);
    // The client keeps its side open and even keeps talking; the server gives up on it.
    ASSERT_TRUE(client.write("trailing bytes"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.log().wait_for("connection closed", 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(eventually([&] { return server.server().registered_connections() == 0; }));
}

}  // namespace
}  // namespace pairhub::test
