#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "support/tcp_client.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

// A message "hold:<ms>" keeps the hub thread busy for that long, so that input piles up for the
// next pass. Every message taken is also logged, to see it in order with the hub's own lines.
void hold_and_log(SignalingHub&, ClientConnection& connection, const std::string& message) {
    log_line("took " + message + " from " + std::to_string(connection.serial));
    if (message.rfind("hold:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(message.substr(5))));
    }
}

// Two clients registered in this order, and a holder whose "hold" keeps the hub thread busy
// until the first two have the given numbers of messages waiting (5 s at most): the next pass
// then finds all of them at once, however slowly the network threads read them. The hub runs on
// its own thread only: a network thread that took it for a client's message could be holding
// it, in the middle of that client's read, when the hold comes, and the client could then send
// nothing more until the hold ended.
class HeldPass {
  public:
    HeldPass(ServerLimits limits, std::size_t first_waiting, std::size_t second_waiting)
        : server(on_hub_thread_only(limits),
                 [this, first_waiting, second_waiting](SignalingHub&, ClientConnection& connection,
                                                       const std::string& message) {
                     std::lock_guard<std::mutex> lock(mutex_);
                     if (message == "hello") {
                         senders_.push_back(&connection);
                     } else if (message == "hold") {
                         eventually(
                             [&] {
                                 return senders_[0]->inbox_count() == first_waiting &&
                                        senders_[1]->inbox_count() == second_waiting;
                             },
                             5s);
                     }
                 }) {}

    // The server registers a connection just after its handshake answer, so a client's connect
    // can return before that: each connection's first message is awaited before the next one
    // connects, which fixes the registration order.
    ::testing::AssertionResult connect() {
        if (!first.connect(server.port()) || !first.send("hello") || !server.wait_received(1) ||
            !second.connect(server.port()) || !second.send("hello") || !server.wait_received(2) ||
            !holder.connect(server.port())) {
            return ::testing::AssertionFailure() << "the clients did not connect in order";
        }
        return ::testing::AssertionSuccess();
    }

    // Returns once the hub thread is held.
    ::testing::AssertionResult hold() {
        if (!holder.send("hold") || !server.wait_received(3)) {
            return ::testing::AssertionFailure() << "the hub did not take the hold";
        }
        return ::testing::AssertionSuccess();
    }

  private:
    static ServerLimits on_hub_thread_only(ServerLimits limits) {
        limits.hub.borrowed_passes = 0;
        return limits;
    }

    std::mutex mutex_;
    std::vector<ClientConnection*> senders_;

  public:
    TestServer server;
    WsClient first;
    WsClient second;
    WsClient holder;
};

TEST(HubThread, APassTakesConnectionsInRegistrationOrderEachInArrivalOrder) {
    HeldPass pass({}, 2, 2);
    ASSERT_TRUE(pass.connect());
    ASSERT_TRUE(pass.hold());
    // While the hub is busy the later connection sends first.
    ASSERT_TRUE(pass.second.send("b1"));
    ASSERT_TRUE(pass.second.send("b2"));
    ASSERT_TRUE(pass.first.send("a1"));
    ASSERT_TRUE(pass.first.send("a2"));
    ASSERT_TRUE(pass.server.wait_received(7, 10s));
    EXPECT_EQ(pass.server.received_texts(),
              (std::vector<std::string>{"hello", "hello", "hold", "a1", "a2", "b1", "b2"}));
}

// A burst from one connection gets a share of each pass, not the whole pass: a message another
// connection sent after the burst is taken after at most one share of it.
TEST(HubThread, ABurstWaitsBehindTheTurnsOfOthers) {
    ServerLimits limits;
    limits.hub.turn_messages = 8;
    HeldPass pass(limits, 100, 1);
    ASSERT_TRUE(pass.connect());
    ASSERT_TRUE(pass.hold());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pass.first.send("burst " + std::to_string(i)));
    }
    ASSERT_TRUE(pass.second.send("other"));
    ASSERT_TRUE(pass.server.wait_received(104, 10s));
    const auto texts = pass.server.received_texts();
    const auto at = std::find(texts.begin(), texts.end(), "other") - texts.begin();
    EXPECT_EQ(at, 3 + 8);
    EXPECT_EQ(texts.back(), "burst 99");
}

TEST(HubThread, WhatAClientSentBeforeClosingIsTakenBeforeItsDeparture) {
    TestServer server({}, hold_and_log);
    WsClient holder;
    ASSERT_TRUE(holder.connect(server.port()));
    // Registered (and so numbered) before the next one connects.
    ASSERT_TRUE(eventually([&] { return server.server().registered_connections() == 1; }));
    WsClient leaving;
    ASSERT_TRUE(leaving.connect(server.port()));

    ASSERT_TRUE(holder.send("hold:300"));
    ASSERT_TRUE(server.wait_received(1));
    ASSERT_TRUE(leaving.send("m1"));
    ASSERT_TRUE(leaving.send("m2"));
    ASSERT_TRUE(leaving.close());

    ASSERT_TRUE(server.log().wait_for("connection closed", 3s));
    const auto messages = server.log().messages();
    const std::vector<std::string> expected = {"took hold:300 from 1", "took m1 from 2",
                                               "took m2 from 2", "connection closed"};
    EXPECT_EQ(messages, expected);
}

TEST(HubThread, EachClosedConnectionIsSweptOnceWhetherOrNotItSentAnything) {
    TestServer server({}, hold_and_log);
    {
        WsClient silent;
        ASSERT_TRUE(silent.connect(server.port()));
        ASSERT_TRUE(eventually([&] { return server.server().registered_connections() == 1; }));
        WsClient talker;
        ASSERT_TRUE(talker.connect(server.port()));
        ASSERT_TRUE(talker.send("hello"));
        ASSERT_TRUE(server.wait_received(1));
        silent.drop();
        ASSERT_TRUE(talker.close());
        TcpClient raw;
        ASSERT_TRUE(raw.connect(server.port()));
        ASSERT_TRUE(raw_handshake(raw));
        ASSERT_TRUE(raw.write(client_frame(kOpText, "bye") + client_close_frame(1000)));
    }
    ASSERT_TRUE(server.log().wait_for("connection closed", 3s, 3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.log().count("connection closed"), 3u);
    EXPECT_EQ(server.log().count("took bye from 3"), 1u);
    EXPECT_TRUE(eventually([&] { return server.server().registered_connections() == 0; }));
}

TEST(HubThread, EveryOpenConnectionIsPingedAtTheInterval) {
    ServerLimits limits;
    limits.hub.ping_interval = 300ms;
    TestServer server(limits);
    WsClient a;
    ASSERT_TRUE(a.connect(server.port()));
    WsClient b;
    ASSERT_TRUE(b.connect(server.port()));
    WsClient gone;
    ASSERT_TRUE(gone.connect(server.port()));
    gone.drop();
    ASSERT_TRUE(server.log().wait_for("connection closed", 2s));

    EXPECT_EQ(a.read(2s), kPing);
    EXPECT_EQ(b.read(2s), kPing);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(a.read(2s), kPing);
        EXPECT_EQ(b.read(2s), kPing);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Two more intervals, less however late the first ping was read: one ping per interval,
    // not a burst.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(HubThread, ManyClientsComingAndGoingLeaveNothingBehind) {
    // All from one address, faster than one address may open connections by default.
    ServerLimits limits;
    limits.address.max_connections = 1000;
    limits.address.connection_burst = 1000;
    TestServer server(limits);
    // Warm up once so that lazily created resources (timers, the epoll set) are counted.
    {
        WsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.close());
        ASSERT_TRUE(server.log().wait_for("connection closed", 2s));
    }
    const std::size_t descriptors = open_descriptor_count();
    const std::size_t threads = thread_count();
    constexpr int kRounds = 10;
    constexpr int kPerRound = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < kPerRound; ++i) {
            clients.push_back(std::make_unique<WsClient>());
            ASSERT_TRUE(clients.back()->connect(server.port()));
            ASSERT_TRUE(clients.back()->send("hi"));
        }
        for (int i = 0; i < kPerRound; ++i) {
            if (i % 3 == 0) {
                clients[i]->drop();
            } else {
                clients[i]->close();
            }
        }
    }
    ASSERT_TRUE(server.log().wait_for("connection closed", 10s, 1 + kRounds * kPerRound));
    EXPECT_TRUE(eventually([&] { return server.server().registered_connections() == 0; }, 5s));
    EXPECT_TRUE(eventually([&] { return open_descriptor_count() <= descriptors; }, 5s))
        << open_descriptor_count() << " descriptors, " << descriptors << " before";
    EXPECT_EQ(thread_count(), threads);
}

// The keep-alive round goes through the connections a slice at a time; every open connection is
// in one slice, however many there are.
TEST(HubThread, TheKeepAliveRoundReachesEveryConnectionInSlices) {
    ServerLimits limits;
    limits.hub.ping_interval = 300ms;
    limits.address.max_connections = 1000;
    limits.address.connection_burst = 1000;
    TestServer server(limits);
    // More than two slices' worth.
    constexpr std::size_t kClients = 2 * kPingSliceConnections + 50;
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(clients.back()->connect(server.port()));
        ASSERT_TRUE(raw_handshake(*clients.back()));
    }
    for (std::size_t i = 0; i < kClients; ++i) {
        const std::optional<Frame> frame = read_frame(*clients[i], 3s);
        ASSERT_TRUE(frame.has_value()) << "client " << i;
        EXPECT_EQ(frame->payload, kPing) << "client " << i;
    }
}

}  // namespace
}  // namespace pairhub::test
