// TLS beside plain connections on one port: detection from the first bytes, handshakes that
// stall or fail, the encrypted path for large and slow transfers, and the refusals of a server
// that takes encrypted connections only.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "conn/client_connection.h"
#include "support/signaling_client.h"
#include "support/tcp_client.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

constexpr char kNotReading[] = "connection dropped: not reading its messages";

// The first bytes of a TLS 1.2 ClientHello record: handshake, version, a length of 0x0200.
const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

std::string numbered(std::size_t i, std::size_t size) {
    std::string text = std::to_string(i) + ":";
    text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
    return text;
}

// "burst:<count>:<size>": count messages back, each of the given size, message i made of its
// number and then the letter 'a' + i % 26, so a frame out of place or cut shows. Anything else
// is echoed.
void burst_or_echo(SignalingHub& hub, ClientConnection& connection, const std::string& message) {
    if (message.rfind("burst:", 0) != 0) {
        hub.send_to_client(&connection, "echo " + message);
        return;
    }
    const std::size_t colon = message.find(':', 6);
    const std::size_t count = std::stoul(message.substr(6, colon - 6));
    const std::size_t size = std::stoul(message.substr(colon + 1));
    for (std::size_t i = 0; i < count; ++i) {
        hub.send_to_client(&connection, make_text_frame(numbered(i, size)));
    }
}

TestServer::Config tls_config(TestServer::Reaction on_message = nullptr, bool tls_only = false) {
    TestServer::Config config;
    config.on_message = std::move(on_message);
    config.tls = true;
    config.tls_only = tls_only;
    return config;
}

// A WebSocket client over TLS, at the level of frames.
bool connect_tls(TcpClient& client, const TestServer& server, int receive_buffer_bytes = 0) {
    return client.connect(server.port(), 2s, receive_buffer_bytes) && client.start_tls() &&
           raw_handshake(client);
}

TEST(Tls, PlainAndEncryptedClientsShareAStream) {
    TestServer server(tls_config());
    SignalingClient plain(server, {}, Transport::plain);
    SignalingClient encrypted(server, {}, Transport::tls);
    ASSERT_TRUE(plain.connected());
    ASSERT_TRUE(encrypted.connected());
    ASSERT_TRUE(plain.join("cam", "s", "publisher", true));
    ASSERT_TRUE(encrypted.join("view", "s", "", true));

    const std::string offer = R"({"type":"offer","client_id":"cam","stream_id":"s","sdp":"v=0 é"})";
    const std::string answer =
        R"({"type":"answer","client_id":"view","stream_id":"s","sdp":"v=0"})";
    ASSERT_TRUE(plain.send(offer));
    EXPECT_EQ(encrypted.next(), offer);
    ASSERT_TRUE(encrypted.send(answer));
    EXPECT_EQ(plain.next(), answer);
}

// Frames of every size, many straddling the server's records, arrive whole and in order; and a
// message can be as large over TLS as over plain.
TEST(Tls, ABurstArrivesWholeAndInOrder) {
    TestServer server(tls_config(burst_or_echo));
    TcpClient client;
    ASSERT_TRUE(connect_tls(client, server));
    const struct {
        std::size_t count;
        std::size_t size;
    } bursts[] = {{2000, 7}, {300, 5000}, {40, 40000}, {1, 4u << 20}};
    for (const auto& burst : bursts) {
        SCOPED_TRACE(std::to_string(burst.count) + " x " + std::to_string(burst.size));
        ASSERT_TRUE(client.write(client_frame(
            kOpText, "burst:" + std::to_string(burst.count) + ":" + std::to_string(burst.size))));
        for (std::size_t i = 0; i < burst.count; ++i) {
            const auto frame = read_frame(client, 5s);
            ASSERT_TRUE(frame.has_value()) << "message " << i;
            ASSERT_EQ(frame->opcode, kOpText);
            ASSERT_TRUE(frame->payload == numbered(i, burst.size)) << "message " << i;
        }
    }
}

// The encrypted writer is held to the same bounds as the plain one: a client that takes nothing
// is dropped after the write-stall timeout, and nobody waits for it meanwhile.
TEST(Tls, AClientThatStopsReadingIsDroppedAndNoOneElseWaits) {
    TestServer::Config config = tls_config(burst_or_echo);
    config.limits.connection.write_stall_timeout = 800ms;
    TestServer server(config);
    TcpClient stalled;
    ASSERT_TRUE(connect_tls(stalled, server, 4096));
    ASSERT_TRUE(stalled.write(client_frame(kOpText, "burst:8:1048576")));
    ASSERT_TRUE(server.wait_received(1));

    SignalingClient other(server);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(other.send("ping " + std::to_string(i)));
        EXPECT_EQ(other.next(1s), "echo ping " + std::to_string(i));
    }
    EXPECT_EQ(server.log().count(kNotReading), 0u);
    EXPECT_TRUE(server.log().wait_for(kNotReading, 5s));
    EXPECT_TRUE(stalled.wait_closed(3s));
}

// At stop a client in the middle of a burst gets the frame being written whole, then the close
// frame with 1001, and nothing after it.
TEST(Tls, StopDuringABurstEndsWithTheCloseFrame) {
    TestServer server(tls_config(burst_or_echo));
    TcpClient client;
    ASSERT_TRUE(connect_tls(client, server, 4096));
    // 16 MiB: more than the system's buffers on both sides take, so that most of it is still
    // queued when the stop comes.
    ASSERT_TRUE(client.write(client_frame(kOpText, "burst:256:65536")));
    ASSERT_TRUE(server.wait_received(1));
    ASSERT_TRUE(read_frame(client, 2s).has_value());

    std::thread stopper([&] { server.stop(); });
    std::size_t index = 1;
    std::optional<Frame> frame;
    while ((frame = read_frame(client, 5s)) && frame->opcode == kOpText) {
        EXPECT_TRUE(frame->payload == numbered(index, 65536)) << "message " << index;
        ++index;
    }
    stopper.join();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, kOpClose);
    EXPECT_EQ(close_code_of(*frame), 1001);
    EXPECT_LT(index, 256u);
    EXPECT_EQ(client.read_to_end(3s), "");
}

// TLS 1.2 and later with forward-secret, authenticated encryption only; what a client offers
// beyond that is refused in the handshake.
TEST(Tls, OnlySoundVersionsAndCiphersAreAccepted) {
    TestServer server(tls_config(burst_or_echo));
    const struct {
        const char* name;
        int min_version;
        int max_version;
        const char* tls12_ciphers;  // nullptr: the client's defaults
        bool accepted;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
        {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2, ECDHE with ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"TLS 1.2, ECDHE with CBC", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", false},
        {"TLS 1.2, no forward secrecy", TLS1_2_VERSION, TLS1_2_VERSION,
         "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
        {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        const bool accepted = client.start_tls(2s, [&](boost::asio::ssl::context& context) {
            SSL_CTX_set_min_proto_version(context.native_handle(), c.min_version);
            SSL_CTX_set_max_proto_version(context.native_handle(), c.max_version);
            if (c.tls12_ciphers != nullptr) {
                SSL_CTX_set_cipher_list(context.native_handle(), c.tls12_ciphers);
            }
        });
        EXPECT_EQ(accepted, c.accepted);
        if (accepted) {
            ASSERT_TRUE(raw_handshake(client));
            ASSERT_TRUE(client.write(client_frame(kOpText, "hello")));
            const auto frame = read_frame(client, 2s);
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->payload, "echo hello");
        }
    }
}

// Both ways a server ends an encrypted connection, after a console answer and after the
// closing handshake, send TLS's close_notify first: the client sees a clean end, not a cut.
TEST(Tls, TheServerEndsEncryptedConnectionsWithCloseNotify) {
    TemporaryDirectory root;
    root.write_file("index.html", "<!doctype html>\n");
    TestServer::Config config = tls_config(burst_or_echo);
    config.web_root = root.path();
    TestServer server(config);

    TcpClient page;
    ASSERT_TRUE(page.connect(server.port()));
    ASSERT_TRUE(page.start_tls());
    ASSERT_TRUE(page.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = page.read_to_end(3s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->substr(answer->size() - 16), "<!doctype html>\n");
    EXPECT_EQ(page.end_reason(), boost::asio::error::eof) << page.end_reason().message();

    TcpClient socket;
    ASSERT_TRUE(connect_tls(socket, server));
    ASSERT_TRUE(socket.write(client_close_frame(1000)));
    const auto reply = read_frame(socket, 2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, kOpClose);
    EXPECT_EQ(socket.read_to_end(3s), "");
    EXPECT_EQ(socket.end_reason(), boost::asio::error::eof) << socket.end_reason().message();
}

// A client that begins a handshake and stops, or sends garbage once it has begun, is dropped
// without a word; others are served meanwhile.
TEST(Tls, HandshakesThatStallOrFailAreDroppedWithoutHoldingAnyoneUp) {
    TestServer::Config config = tls_config(burst_or_echo);
    config.limits.intake_timeout = 500ms;
    TestServer server(config);

    TcpClient stalled;
    ASSERT_TRUE(stalled.connect(server.port()));
    ASSERT_TRUE(stalled.write(kHelloStart));
    const auto stalled_since = std::chrono::steady_clock::now();

    TcpClient garbage;
    ASSERT_TRUE(garbage.connect(server.port()));
    ASSERT_TRUE(
        garbage.write(std::string("\x16\x03\x01\x00\x05", 5) + "hello" + std::string(512, '\xff')));
    EXPECT_TRUE(garbage.wait_closed(2s));

    SignalingClient other(server);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send("still here"));
    EXPECT_EQ(other.next(), "echo still here");

    EXPECT_TRUE(stalled.wait_closed(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - stalled_since, 400ms);
    EXPECT_EQ(server.log().count("handshake failed"), 0u);
}

// With encrypted connections only, a plain WebSocket upgrade is refused with 403 and a console
// request is sent to the same host and path over https; an encrypted client is served as ever.
TEST(Tls, OnlyEncryptedRefusesPlainRequestsWithTheirAnswer) {
    TestServer server(tls_config(burst_or_echo, true));
    const std::string port = std::to_string(server.port());
    auto answer = [](const std::string& status, const std::string& body,
                     const std::string& location = {}) {
        return "HTTP/1.1 " + status + "\r\nServer: orvanta-pairhubd\r\n" +
               "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
               "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               (location.empty() ? "" : "Location: " + location + "\r\n") + "\r\n" + body;
    };
    const std::string here = "https://127.0.0.1:" + port;
    const std::string no_host =
        "400 Bad Request (this server takes encrypted connections only: use https://)\n";
    const struct {
        std::string request;
        std::string expected;
    } cases[] = {
        {upgrade_request(),
         answer("403 Forbidden",
                "403 Forbidden (this server takes encrypted connections only: use wss://)\n")},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
         answer("307 Temporary Redirect", "307 Temporary Redirect (use " + here + "/)\n",
                here + "/")},
        {"GET /publish.html?stream=a%20b HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
         answer("307 Temporary Redirect",
                "307 Temporary Redirect (use " + here + "/publish.html?stream=a%20b)\n",
                here + "/publish.html?stream=a%20b")},
        {"GET / HTTP/1.1\r\nHost: [::1]:9\r\n\r\n",
         answer("307 Temporary Redirect", "307 Temporary Redirect (use https://[::1]:9/)\n",
                "https://[::1]:9/")},
        {"GET / HTTP/1.0\r\n\r\n", answer("400 Bad Request", no_host)},
        {"GET / HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", answer("400 Bad Request", no_host)},
        {"GET / HTTP/1.1\r\nHost: a@evil.example\r\n\r\n", answer("400 Bad Request", no_host)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.write(c.request));
        EXPECT_EQ(client.read_to_end(3s), c.expected);
    }
    EXPECT_EQ(server.server().registered_connections(), 0u);

    SignalingClient encrypted(server);
    ASSERT_TRUE(encrypted.connected());
    ASSERT_TRUE(encrypted.send("hello"));
    EXPECT_EQ(encrypted.next(), "echo hello");
}

}  // namespace
}  // namespace pairhub::test
