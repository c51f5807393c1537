// What one client address, or one connection, can make the server hold: open connections, new
// connections and TLS handshakes a second, unread input, the time a message may take, a silent
// peer, its share of a reader's queue and of the log. Each bound is shrunk so that a test can
// pass it, and each test checks that a client of another address is not held up by it.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/utf8.h"
#include "support/signaling_client.h"
#include "support/tcp_client.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

constexpr char kOther[] = "127.0.0.2";

// The first `sent` payload bytes of a masked text frame of `size` bytes: a message begun and not
// finished.
std::string partial_message(std::size_t size, std::size_t sent) {
    const std::string frame = client_frame(kOpText, std::string(size, 'x'));
    return frame.substr(0, frame.size() - size + sent);
}

// A connection from `source` that has completed its WebSocket handshake.
bool upgraded(TcpClient& client, unsigned short port, std::string_view source = {},
              int receive_buffer = 0) {
    return client.connect(port, 2s, receive_buffer, source) && raw_handshake(client);
}

// The status of the close frame the server sends next, skipping its keep-alive messages; 0 when
// the connection ends without one, -1 when nothing ends in time.
int close_status(TcpClient& client, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::optional<Frame> frame = read_frame(client, left);
        if (!frame) {
            return client.wait_closed(10ms) ? 0 : -1;
        }
        if (frame->opcode == kOpClose) {
            return close_code_of(*frame);
        }
    }
    return -1;
}

// A plain request answered: the console (not configured here) says 404.
bool served(unsigned short port, std::string_view source) {
    TcpClient client;
    return client.connect(port, 2s, 0, source) &&
           client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
           client.read_until("\r\n\r\n", 2s).value_or("").rfind("HTTP/1.1 404 ", 0) == 0;
}

TEST(AddressBounds, AnAddressHasAtMostSoManyConnectionsOpenAndOthersAreServed) {
    ServerLimits limits;
    limits.address.max_connections = 3;
    TestServer server(limits);
    std::vector<std::unique_ptr<TcpClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(upgraded(*held.back(), server.port()));
    }
    // Refused at once, not left waiting: the connection ends before anything is sent.
    for (int i = 0; i < 4; ++i) {
        TcpClient refused;
        ASSERT_TRUE(refused.connect(server.port()));
        EXPECT_TRUE(refused.wait_closed(1s));
    }
    EXPECT_TRUE(served(server.port(), kOther));
    // One line for the refusals of an address within the interval, not one per connection.
    EXPECT_EQ(server.log().count("connection from 127.0.0.1 refused: 3 connections open from "
                                 "this address (limit 3)"),
              1u);

    // A place given back is a place to be had again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return served(server.port(), "127.0.0.1"); }, 2s));
}

TEST(AddressBounds, NewConnectionsAndTlsHandshakesFromOneAddressHaveARate) {
    TestServer::Config config;
    config.tls = true;
    config.limits.address.connections_per_second = 0.5;
    config.limits.address.connection_burst = 4;
    config.limits.address.tls_handshakes_per_second = 0.5;
    config.limits.address.tls_handshake_burst = 2;
    TestServer server(config);

    for (int i = 0; i < 2; ++i) {
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_TRUE(client.start_tls()) << i;
    }
    // The third handshake in a row is one too many; a plain connection is still had.
    TcpClient third;
    ASSERT_TRUE(third.connect(server.port()));
    EXPECT_FALSE(third.start_tls());
    EXPECT_TRUE(served(server.port(), "127.0.0.1"));
    // The burst of four connections is spent: the fifth is refused at once.
    TcpClient fifth;
    ASSERT_TRUE(fifth.connect(server.port()));
    EXPECT_TRUE(fifth.wait_closed(1s));
    EXPECT_TRUE(served(server.port(), kOther));
    EXPECT_TRUE(server.log().wait_for(
        "TLS handshake from 127.0.0.1 refused: more than 0 per second from this address", 2s));
    EXPECT_TRUE(server.log().wait_for(
        "connection from 127.0.0.1 refused: more than 0 new connections per second from this "
        "address",
        2s));
}

TEST(AddressBounds, AMessageBegunMustFinishInTime) {
    ServerLimits limits;
    limits.connection.message_timeout = 300ms;
    // 100 KB at this pace take ten seconds: a stall shows long before.
    limits.connection.message_min_bytes_per_second = 10'000;
    TestServer server(limits);
    TcpClient slow;
    ASSERT_TRUE(upgraded(slow, server.port()));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.write(partial_message(100'000, 1000)));
    EXPECT_EQ(close_status(slow), 1008);
    // 300 ms and 0.1 s for the thousand bytes, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(server.log().wait_for(
        "connection from 127.0.0.1 closed: a message of 1000 bytes so far did not finish in time",
        2s));

    // Bytes that keep coming at the pace keep the message going.
    TcpClient steady;
    ASSERT_TRUE(upgraded(steady, server.port()));
    const std::string frame = client_frame(kOpText, std::string(30'000, 'x'));
    for (std::size_t at = 0; at < frame.size(); at += 3000) {
        ASSERT_TRUE(steady.write(frame.substr(at, 3000)));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(server.wait_received(1, 2s));
    EXPECT_EQ(server.received_texts().back(), std::string(30'000, 'x'));
}

TEST(AddressBounds, UnreadInputHasABudgetPerAddressAndInAll) {
    ServerLimits limits;
    limits.address.max_input_bytes = 100'000;
    limits.address.max_total_input_bytes = 200'000;
    TestServer server(limits);
    const std::string begun = partial_message(1'000'000, 60'000);

    // Two messages in progress from one address pass its budget: the second is closed.
    TcpClient first;
    ASSERT_TRUE(upgraded(first, server.port()));
    ASSERT_TRUE(first.write(begun));
    ASSERT_TRUE(
        eventually([&] { return server.server().addresses().total_input_bytes() >= 60'000; }));
    TcpClient second;
    ASSERT_TRUE(upgraded(second, server.port()));
    ASSERT_TRUE(second.write(begun));
    EXPECT_EQ(close_status(second), 1009);
    EXPECT_TRUE(
        server.log().wait_for("connection from 127.0.0.1 closed: 60000 bytes of a message "
                              "so far would pass what its address may hold unread",
                              2s));

    // Other addresses have budgets of their own, up to the server's total.
    TcpClient other;
    ASSERT_TRUE(upgraded(other, server.port(), "127.0.0.2"));
    ASSERT_TRUE(other.write(begun));
    TcpClient third;
    ASSERT_TRUE(upgraded(third, server.port(), "127.0.0.3"));
    ASSERT_TRUE(
        eventually([&] { return server.server().addresses().total_input_bytes() >= 120'000; }));
    ASSERT_TRUE(third.write(begun));
    ASSERT_TRUE(
        eventually([&] { return server.server().addresses().total_input_bytes() >= 180'000; }));
    TcpClient fourth;
    ASSERT_TRUE(upgraded(fourth, server.port(), "127.0.0.4"));
    ASSERT_TRUE(fourth.write(begun));
    EXPECT_EQ(close_status(fourth), 1009);

    // Whatever closes, what it held is given back.
    first.close();
    other.close();
    third.close();
    EXPECT_TRUE(eventually([&] { return server.server().addresses().total_input_bytes() == 0; }));
}

TEST(AddressBounds, AClientThatStopsAnsweringPingsIsDroppedOneThatAnswersStays) {
    ServerLimits limits;
    limits.connection.idle_ping_after = 200ms;
    limits.connection.ping_timeout = 400ms;
    TestServer server(limits);

    TcpClient silent;
    ASSERT_TRUE(upgraded(silent, server.port()));
    TcpClient answering;
    ASSERT_TRUE(upgraded(answering, server.port(), kOther));

    // Answers every ping for two seconds, many pings' worth, and is still there.
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        const std::optional<Frame> frame = read_frame(answering, 100ms);
        if (frame && frame->opcode == kOpPing) {
            ASSERT_TRUE(answering.write(client_frame(kOpPong, frame->payload)));
            ++answered;
        }
    }
    EXPECT_GE(answered, 2);
    EXPECT_FALSE(answering.wait_closed(10ms));

    // The one that never answers was pinged, then dropped.
    const std::optional<Frame> ping = read_frame(silent, 2s);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->opcode, kOpPing);
    EXPECT_TRUE(silent.wait_closed(2s));
    EXPECT_TRUE(
        server.log().wait_for("connection from 127.0.0.1 dropped: did not answer pings", 2s));
    EXPECT_EQ(server.log().count("connection from 127.0.0.2 dropped: did not answer pings"), 0u);
}

// A member that floods a stream with large messages loses its own copies to a reader that has
// as much from it waiting as it may take; the reader is not dropped, and gets the rest once it
// has read.
TEST(AddressBounds, ARelayPastItsSendersShareOfAQueueIsNotSentToThatReader) {
    ServerLimits limits;
    limits.connection.max_queued_bytes_per_sender = 1'500'000;
    TestServer server(limits);
    SignalingClient sender(server, kOther);
    ASSERT_TRUE(sender.join("s", "room", "publisher", true));
    TcpClient reader;
    ASSERT_TRUE(upgraded(reader, server.port(), {}, 4096));
    ASSERT_TRUE(reader.write(client_frame(kOpText, join_text("r", "room"))));
    ASSERT_TRUE(server.wait_received(2));

    const auto offer = [](int n) {
        return R"({"type":"offer","client_id":"s","stream_id":"room","n":)" + std::to_string(n) +
               R"(,"sdp":")" + std::string(1'000'000, 'x') + R"("})";
    };
    // The reader reads nothing meanwhile. What the system's buffers do not take waits in the
    // reader's queue, up to the sender's share; the rest is not sent to it.
    constexpr int kOffers = 10;
    for (int n = 1; n <= kOffers; ++n) {
        ASSERT_TRUE(sender.send(offer(n)));
    }
    EXPECT_TRUE(server.log().wait_for(
        "drop offer to r: its queue holds as much from 127.0.0.2 as it may", 2s));

    // Read and emptied, the share is free again: later offers reach it.
    std::vector<int> received;
    bool sent_more = false;
    for (;;) {
        const std::optional<Frame> frame = read_frame(reader, sent_more ? 5s : 1s);
        if (!frame) {
            if (sent_more) {
                break;
            }
            sent_more = true;
            ASSERT_TRUE(sender.send(offer(kOffers + 1)));
            continue;
        }
        if (frame->opcode == kOpText &&
            frame->payload.find(R"("type":"offer")") != std::string::npos) {
            received.push_back(std::stoi(frame->payload.substr(frame->payload.find("\"n\":") + 4)));
            if (received.back() == kOffers + 1) {
                break;
            }
        }
    }
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), 1);
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_LT(received.size(), static_cast<std::size_t>(kOffers + 1));
    EXPECT_EQ(received.back(), kOffers + 1);
    EXPECT_FALSE(reader.wait_closed(100ms));
}

// An id that is not UTF-8 (a lone surrogate escape decodes to bytes that are not) is refused at
// the join, so no member is ever sent a notice naming it; a binary message that is not UTF-8 is
// dropped. Every frame a member receives is text it can take.
TEST(AddressBounds, NoMemberIsSentATextFrameThatIsNotUtf8) {
    TestServer server;
    TcpClient member;
    ASSERT_TRUE(upgraded(member, server.port(), kOther));
    ASSERT_TRUE(member.write(client_frame(kOpText, join_text("m", "room"))));
    SignalingClient hostile(server);
    ASSERT_TRUE(hostile.send(R"({"type":"join","client_id":"\ud800","stream_id":"room"})"));
    const std::optional<std::string> refusal = hostile.next();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(is_valid_utf8(*refusal));
    EXPECT_NE(refusal->find(R"("reason":"bad_request")"), std::string::npos) << *refusal;
    ASSERT_TRUE(hostile.send(R"({"type":"join","client_id":"h","stream_id":"\udfff"})"));
    EXPECT_NE(hostile.next().value_or("").find("bad_request"), std::string::npos);

    ASSERT_TRUE(hostile.join("h", "room"));
    ASSERT_TRUE(hostile.send(R"({"type":"leave","client_id":"h","stream_id":"room"})"));
    TcpClient raw;
    ASSERT_TRUE(upgraded(raw, server.port()));
    ASSERT_TRUE(raw.write(client_frame(kOpText, join_text("b", "room"))));
    ASSERT_TRUE(raw.write(client_frame(
        kOpBinary,
        "{\"type\":\"ready\",\"client_id\":\"b\",\"stream_id\":\"room\",\"x\":\"\xff\"}")));
    ASSERT_TRUE(raw.write(client_frame(kOpBinary,
                                       "{\"type\":\"offer\",\"client_id\":\"b\","
                                       "\"stream_id\":\"room\",\"x\":\"\xc3\xa9\"}")));
    // Its end follows what it sent (no reset that could lose it).
    raw.shutdown_send();
    EXPECT_TRUE(raw.wait_closed(2s));

    // The member sees its ack, the notices and the one offer that is text, each valid; and it is
    // still connected.
    std::vector<std::string> seen;
    for (;;) {
        const std::optional<Frame> frame = read_frame(member, 1s);
        if (!frame) {
            break;
        }
        ASSERT_EQ(frame->opcode, kOpText);
        EXPECT_TRUE(is_valid_utf8(frame->payload)) << frame->payload;
        if (frame->payload != kPing) {
            seen.push_back(frame->payload);
        }
    }
    ASSERT_EQ(seen.size(), 4u) << testing::PrintToString(seen);
    EXPECT_EQ(seen[1], client_left_text("h", "room"));
    EXPECT_EQ(seen[2],
              "{\"type\":\"offer\",\"client_id\":\"b\",\"stream_id\":\"room\",\"x\":\"\xc3\xa9\"}");
    EXPECT_EQ(seen[3], client_left_text("b", "room"));
    EXPECT_FALSE(member.wait_closed(50ms));
}

// A client whose every message is logged cannot fill the log: past its address's share its lines
// are counted, then reported in one line, while another address's lines still appear.
TEST(AddressBounds, EachAddressHasAShareOfTheLog) {
    ServerLimits limits;
    limits.address.log_bytes_per_second = 100;
    limits.address.log_burst_bytes = 2000;
    limits.hub.housekeeping_interval = 200ms;
    TestServer server(limits);
    SignalingClient flood(server);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(flood.send(join_text("c" + std::to_string(i), "room")));
    }
    const std::size_t from_flood = server.log().count("client c59 joined stream room as viewer");
    EXPECT_EQ(from_flood, 0u) << "the last joins' lines are past the share";
    SignalingClient other(server, kOther);
    ASSERT_TRUE(other.join("o", "room"));
    EXPECT_TRUE(server.log().wait_for("client o joined stream room as viewer", 2s));

    // Reported within a housekeeping interval, with the number of lines held back.
    std::string summary;
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string& message : server.log().messages()) {
                if (message.find(" lines from 127.0.0.1 suppressed") != std::string::npos) {
                    summary = message;
                    return true;
                }
            }
            return false;
        },
        3s));
    EXPECT_GT(std::stoi(summary), 60) << summary;
    // What was written stays near the share: the burst and what the rate added meanwhile.
    std::size_t written = 0;
    for (const std::string& line : server.log().lines()) {
        if (line.find("127.0.0.2") == std::string::npos && line.find(" c") != std::string::npos) {
            written += line.size();
        }
    }
    EXPECT_LT(written, 4000u);
}

}  // namespace
}  // namespace pairhub::test
