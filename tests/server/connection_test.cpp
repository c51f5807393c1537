#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "conn/client_connection.h"
#include "support/tcp_client.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

// Replies to a message "send:<n>" with one message of n bytes of 'x'.
void send_requested_size(SignalingHub& hub, ClientConnection& connection,
                         const std::string& message) {
    if (message.rfind("send:", 0) == 0) {
        hub.send_to_client(&connection, std::string(std::stoul(message.substr(5)), 'x'));
    }
}

TEST(Connection, EveryMessageReachesTheHubWholeAndInOrder) {
    TestServer server;
    WsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    const std::vector<std::string> sent = {
        R"({"type":"offer","sdp":{"nested":{"deep":1}},"to":"b"})",
        R"({"type":"input","text":"a } in a string"})",
        R"(no closing brace at all)",
        "}",
        R"({"type":"answer"})",
    };
    for (const std::string& text : sent) {
        ASSERT_TRUE(client.send(text));
    }
    // An empty message carries nothing and is not handed on.
    ASSERT_TRUE(client.send(""));
    // Binary messages that hold UTF-8 text are taken like text, byte for byte; one that does not
    // cannot be a signaling message, nor be relayed in a text frame, and is dropped with a line.
    constexpr char kInvalid[] = "{\"type\":\"bin\",\"raw\":\"\xff\x00\x01\"}";
    ASSERT_TRUE(client.send_binary(std::string(kInvalid, sizeof kInvalid - 1)));
    constexpr char kBinary[] = "{\"type\":\"bin\",\"raw\":\"\x00\x01\xc3\xa9\"}";
    const std::string binary(kBinary, sizeof kBinary - 1);
    ASSERT_TRUE(client.send_binary(binary));
    ASSERT_TRUE(server.wait_received(sent.size() + 1));
    auto expected = sent;
    expected.push_back(binary);
    EXPECT_EQ(server.received_texts(), expected);
    EXPECT_TRUE(server.log().wait_for(
        "drop binary message from 127.0.0.1: 26 bytes that are not UTF-8 text", 2s));
    ASSERT_TRUE(client.send("last"));
    ASSERT_TRUE(server.wait_received(sent.size() + 2));
    EXPECT_EQ(server.received_texts().back(), "last");
}

TEST(Connection, OutgoingMessagesAreSingleTextFramesWhateverTheirSize) {
    TestServer server({}, send_requested_size);
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(raw_handshake(client));

    // Sizes around each change of the frame's length encoding and of the library's own write
    // buffer size.
    for (const std::size_t size : {0, 10, 125, 126, 4096, 4097, 65535, 65536, 100000}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(client.write(client_frame(kOpText, "send:" + std::to_string(size))));
        const auto frame = read_frame(client, 2s);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->opcode, kOpText);
        EXPECT_TRUE(frame->fin);
        EXPECT_FALSE(frame->masked);
        EXPECT_EQ(frame->payload, std::string(size, 'x'));
    }
}

// Replies to "burst" with messages of growing size, numbered, all queued at once: the sizes pass
// the amount the connection sends together in one write.
void send_burst(SignalingHub& hub, ClientConnection& connection, const std::string& message) {
    if (message == "burst") {
        for (std::size_t i = 0; i < 200; ++i) {
            hub.send_to_client(&connection, std::to_string(i) + ":" + std::string(i * 97, 'y'));
        }
    }
}

TEST(Connection, AQueuedBurstArrivesAsWholeFramesInOrderWithPongsBetweenThem) {
    TestServer server({}, send_burst);
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(raw_handshake(client));

    ASSERT_TRUE(client.write(client_frame(kOpText, "burst")));
    // Pings sent while the burst is being written are answered in between, never inside a
    // message.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.write(client_frame(kOpPing, "p" + std::to_string(i))));
    }
    std::size_t next = 0;
    int pongs = 0;
    while (next < 200 || pongs < 5) {
        const auto frame = read_frame(client, 2s);
        ASSERT_TRUE(frame.has_value()) << "after message " << next << " and " << pongs;
        if (frame->opcode == kOpPong) {
            EXPECT_EQ(frame->payload, "p" + std::to_string(pongs));
            ++pongs;
            continue;
        }
        ASSERT_EQ(frame->opcode, kOpText);
        EXPECT_TRUE(frame->fin);
        ASSERT_EQ(frame->payload, std::to_string(next) + ":" + std::string(next * 97, 'y'));
        ++next;
    }
}

// Echoes each message as "echo:<message>", or on "fill:<n>" sends n bytes of 'f'; keeps the
// connection so that the test can count the server's writes to it.
class EchoWithCount {
  public:
    void operator()(SignalingHub& hub, ClientConnection& connection, const std::string& message) {
        if (message.rfind("fill:", 0) == 0) {
            hub.send_to_client(&connection, std::string(std::stoul(message.substr(5)), 'f'));
        } else {
            hub.send_to_client(&connection, "echo:" + message);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = connection.shared_from_this();
    }
    std::uint64_t writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto connection = connection_.lock();
        return connection ? connection->socket_writes() : 0;
    }

  private:
    std::mutex mutex_;
    // Not kept alive past the server that owns it.
    std::weak_ptr<ClientConnection> connection_;
};

// Messages that arrive together are taken by the hub in one turn, and what it sends in that
// turn leaves in one write, not one write per message: a client that receives them pays for one
// read, and sends its next ones together in turn. "Together" is more than the library reads at a
// time (1.5 KiB): the hub is told only once nothing more waits in the socket, or once
// `input_per_hub_turn` bytes have been read; a bound of 0 tells it after every read. A turn's
// share of messages is all of them here, so that what is counted is how the reads were handed
// over.
TEST(WriteCoalescing, MessagesThatArriveTogetherAreAnsweredInFewWrites) {
    // Each within what one write gathers (64 frames).
    constexpr int kMessages = 60;
    const std::size_t bound = ConnectionLimits{}.input_per_hub_turn;
    const struct {
        const char* name;
        std::size_t padding;  // bytes of each message past its number
        std::size_t input_per_hub_turn;
        std::uint64_t min_writes;
        std::uint64_t max_writes;
    } cases[] = {
        {"within one read", 0, bound, 1, 1},
        {"over several reads", 60, bound, 1, 1},
        {"past the bound", 500, bound, 2, 4},
        {"told after every read", 60, 0, 3, kMessages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto echo = std::make_shared<EchoWithCount>();
        ServerLimits limits;
        limits.connection.input_per_hub_turn = c.input_per_hub_turn;
        limits.hub.turn_messages = kMessages;
        TestServer server(
            limits, [echo](SignalingHub& hub, ClientConnection& connection,
                           const std::string& message) { (*echo)(hub, connection, message); });
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));

        // In one write of the client's.
        const auto message = [&](int i) {
            return "m" + std::to_string(i) + ":" + std::string(c.padding, 'p');
        };
        std::string together;
        for (int i = 0; i < kMessages; ++i) {
            together += client_frame(kOpText, message(i));
        }
        ASSERT_TRUE(client.write(together));
        for (int i = 0; i < kMessages; ++i) {
            const auto frame = read_frame(client, 2s);
            ASSERT_TRUE(frame.has_value()) << "answer " << i;
            ASSERT_EQ(frame->payload, "echo:" + message(i));
        }
        EXPECT_GE(echo->writes(), c.min_writes);
        EXPECT_LE(echo->writes(), c.max_writes);
    }
}

// While the client's socket takes nothing more, what the hub sends for it in turn after turn
// waits, and leaves in a few gathered writes once the client reads: whole, in order, far fewer
// writes than messages.
TEST(WriteCoalescing, ABurstToAFullSocketLeavesInFewerWritesThanMessages) {
    auto echo = std::make_shared<EchoWithCount>();
    TestServer server(
        {}, [echo](SignalingHub& hub, ClientConnection& connection, const std::string& message) {
            (*echo)(hub, connection, message);
        });
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port(), 2s, 4096));
    ASSERT_TRUE(raw_handshake(client));

    // More than the socket's buffers hold on both sides: the rest waits in the queue.
    constexpr std::size_t kFill = 12u << 20;
    ASSERT_TRUE(client.write(client_frame(kOpText, "fill:" + std::to_string(kFill))));
    ASSERT_TRUE(server.wait_received(1));
    // Each in its own write, so each is taken in a turn of its own.
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(client.write(client_frame(kOpText, "m" + std::to_string(i))));
    }
    ASSERT_TRUE(server.wait_received(1 + kMessages));
    const auto big = read_frame(client, 10s);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->payload.size(), kFill);
    for (int i = 0; i < kMessages; ++i) {
        const auto frame = read_frame(client, 2s);
        ASSERT_TRUE(frame.has_value()) << "answer " << i;
        ASSERT_EQ(frame->payload, "echo:m" + std::to_string(i));
    }
    EXPECT_LT(echo->writes(), static_cast<std::uint64_t>(kMessages) / 2);
}

// A close frame that arrives while a burst is being written is answered after the messages
// already under way, and the answer does reach the client: it must never be held back behind
// messages that will not be written any more.
TEST(Connection, ACloseDuringABurstIsAnsweredWithACloseFrame) {
    TestServer server({}, send_burst);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));
        ASSERT_TRUE(client.write(client_frame(kOpText, "burst")));
        // Let the burst start, then ask to close.
        const auto first = read_frame(client, 2s);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(client.write(client_frame(kOpClose, std::string("\x03\xe8", 2))));
        std::optional<Frame> frame;
        do {
            frame = read_frame(client, 2s);
        } while (frame.has_value() && frame->opcode == kOpText);
        ASSERT_TRUE(frame.has_value()) << "the connection ended without a close frame";
        EXPECT_EQ(frame->opcode, kOpClose);
    }
}

// Once the server has queued a close frame on a connection (its answer to the client's close, or
// the status of a protocol violation), nothing more goes out on it, whatever the hub still sends
// there: the close frame is the last byte before the end of the stream. The client reads nothing
// at first, so the close frame waits in the queue behind a burst while the hub goes on sending.
TEST(Connection, NothingFollowsACloseFrameWhateverTheHubSends) {
    // "hello" queues a burst of 4 MiB to its connection and names it as the one "more" sends
    // five further messages to.
    auto target = std::make_shared<std::shared_ptr<ClientConnection>>();
    TestServer server(
        {}, [target](SignalingHub& hub, ClientConnection& connection, const std::string& message) {
            if (message == "hello") {
                *target = connection.shared_from_this();
                const pairhub::Frame burst = make_text_frame(std::string(64 << 10, 'b'));
                for (int i = 0; i < 64; ++i) {
                    hub.send_to_client(&connection, burst);
                }
            } else if (message == "more" && *target != nullptr) {
                for (int i = 0; i < 5; ++i) {
                    hub.send_to_client(target->get(), "late");
                }
            }
        });
    struct Case {
        const char* name;
        std::string frame;
        std::uint16_t status;
    };
    const Case cases[] = {
        {"the client's close", client_close_frame(1000), 1000},
        {"a protocol violation", client_frame(0x3, "x"), 1002},
    };
    std::size_t taken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port(), 2s, 4096));
        ASSERT_TRUE(raw_handshake(client));
        ASSERT_TRUE(client.write(client_frame(kOpText, "hello")));
        ASSERT_TRUE(server.wait_received(++taken));
        ASSERT_TRUE(client.write(c.frame));
        // Time for the server to read that frame and queue its close frame. Were it slower, the
        // late messages would come before the close frame, and the test would still pass.
        std::this_thread::sleep_for(100ms);
        WsClient other;
        ASSERT_TRUE(other.connect(server.port()));
        ASSERT_TRUE(other.send("more"));
        ASSERT_TRUE(server.wait_received(++taken));

        std::optional<Frame> frame;
        int burst = 0;
        while ((frame = read_frame(client, 5s)).has_value() && frame->opcode == kOpText) {
            burst += frame->payload.size() == (64u << 10) ? 1 : 0;
        }
        EXPECT_EQ(burst, 64);
        ASSERT_TRUE(frame.has_value());
        ASSERT_EQ(frame->opcode, kOpClose);
        EXPECT_EQ(close_code_of(*frame), c.status);
        client.shutdown_send();
        EXPECT_EQ(client.read_to_end(2s), std::string());
    }
    // The connection may not outlive the server it belongs to.
    server.stop();
    target->reset();
}

TEST(Connection, PingsAreAnsweredAndFragmentedMessagesReassembled) {
    TestServer server;
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(raw_handshake(client));

    ASSERT_TRUE(client.write(client_frame(kOpPing, "are you there")));
    auto pong = read_frame(client, 2s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, kOpPong);
    EXPECT_EQ(pong->payload, "are you there");

    // A ping between the fragments of a message is answered, and the message arrives whole.
    ASSERT_TRUE(client.write(client_frame(kOpText, R"({"type":)", false) +
                             client_frame(kOpPing, "mid") +
                             client_frame(kOpContinuation, R"("offer"})", true)));
    pong = read_frame(client, 2s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, kOpPong);
    EXPECT_EQ(pong->payload, "mid");
    ASSERT_TRUE(server.wait_received(1));
    EXPECT_EQ(server.received_texts(), std::vector<std::string>{R"({"type":"offer"})"});
}

TEST(Connection, ClosingHandshakeEchoesTheClientsStatus) {
    TestServer server;
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {1001, 1001}, {1000, 1000}, {0, 1000}, {4000, 4000}};
    std::size_t closed = 0;
    for (const auto& [sent, echoed] : cases) {
        SCOPED_TRACE(sent);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));
        ASSERT_TRUE(client.write(client_close_frame(sent)));
        const auto reply = read_frame(client, 2s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->opcode, kOpClose);
        EXPECT_EQ(close_code_of(*reply), echoed);
        // The server ends its side after the close frame and nothing follows it.
        EXPECT_EQ(client.read_to_end(2s), "");
        client.close();
        EXPECT_TRUE(server.log().wait_for("connection closed", 2s, ++closed));
    }
}

TEST(Connection, ProtocolViolationsEndTheConnectionWithTheirStatus) {
    TestServer server;
    struct Case {
        const char* name;
        std::string frames;
        std::uint16_t status;
    };
    const Case cases[] = {
        {"invalid UTF-8 in a text message", client_frame(kOpText, "{\"a\":\"\xc3\x28\"}"), 1007},
        {"invalid UTF-8 split across fragments",
         client_frame(kOpText, "ok \xe2\x82", false) + client_frame(kOpContinuation, "\x28", true),
         1007},
        {"continuation without a first frame", client_frame(kOpContinuation, "x"), 1002},
        {"unknown opcode", client_frame(0x3, "x"), 1002},
    };
    std::size_t closed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));
        ASSERT_TRUE(client.write(c.frames));
        const auto reply = read_frame(client, 2s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->opcode, kOpClose);
        EXPECT_EQ(close_code_of(*reply), c.status);
        client.close();
        EXPECT_TRUE(server.log().wait_for("connection closed", 2s, ++closed));
    }
    EXPECT_TRUE(server.received().empty());
}

TEST(Connection, MessagesUpTo16MiBAreTakenAndLargerOnesClosedWith1009) {
    TestServer server;
    constexpr std::size_t kLimit = 16u << 20;
    {
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));
        ASSERT_TRUE(client.write(client_frame(kOpBinary, std::string(kLimit, 'a')), 20s));
        ASSERT_TRUE(server.wait_received(1, 20s));
        EXPECT_EQ(server.received()[0].text.size(), kLimit);
    }
    {
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(raw_handshake(client));
        // In two fragments, so only the total passes the limit.
        client.write(client_frame(kOpBinary, std::string(kLimit / 2, 'a'), false) +
                         client_frame(kOpContinuation, std::string(kLimit / 2 + 1, 'a'), true),
                     20s);
        const auto reply = read_frame(client, 10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->opcode, kOpClose);
        EXPECT_EQ(close_code_of(*reply), 1009);
    }
    EXPECT_TRUE(server.log().wait_for("connection closed", 5s, 2));
    EXPECT_EQ(server.received().size(), 1u);
}

TEST(Connection, ACompressionOfferIsDeclinedAndMessagesFlowUncompressed) {
    TestServer server(
        {}, [](SignalingHub& hub, ClientConnection& connection, const std::string& message) {
            hub.send_to_client(&connection, "echo " + message);
        });
    WsClient client;
    boost::beast::http::response<boost::beast::http::string_body> response;
    WsClient::ConnectOptions options;
    options.offer_deflate = true;
    ASSERT_TRUE(client.connect(server.port(), options, &response));
    EXPECT_EQ(response.result_int(), 101);
    EXPECT_EQ(response.count("Sec-WebSocket-Extensions"), 0u);
    EXPECT_EQ(response[boost::beast::http::field::server], "Boost.Beast/300");
    const std::string text(2000, 'z');
    ASSERT_TRUE(client.send(text));
    EXPECT_EQ(client.read_skipping_pings(), "echo " + text);
}

TEST(Connection, AClientThatVanishesIsHandledOnceAndReleased) {
    TestServer server;
    const std::size_t descriptors_before = open_descriptor_count();
    constexpr int kClients = 20;
    for (int i = 0; i < kClients; ++i) {
        WsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        if (i % 2 == 0) {
            client.drop();  // no closing handshake, just gone
        } else {
            ASSERT_TRUE(client.close());
        }
    }
    ASSERT_TRUE(server.log().wait_for("connection closed", 5s, kClients));
    // Released: out of the registry, socket closed, nothing left behind.
    EXPECT_TRUE(eventually([&] { return server.server().registered_connections() == 0; }, 5s));
    EXPECT_TRUE(eventually([&] { return open_descriptor_count() <= descriptors_before; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.log().count("connection closed"), static_cast<std::size_t>(kClients));
}

}  // namespace
}  // namespace pairhub::test
