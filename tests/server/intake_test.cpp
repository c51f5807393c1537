/*
 * Writes raw bytes to a test server without a console web root and checks what comes back, whether
 * the connection ends and what the log holds. A request meets one of three ends here: the fixed
 * 404 answer, the WebSocket handshake, or a close without a single byte. Each test starts its own
 * TestServer, so its log expectations count from empty. Of these ends, a refused handshake is
 * expected to leave a log line, while plain answers, dropped requests and timeouts are expected to
 * leave none.
 */
#include <gtest/gtest.h>

#include "support/tcp_client.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace pairhub::test {
namespace {

// Compared as a whole, so field order, spelling and the absence of further fields such as Date all
// matter. The length 48 is the body's 47 visible characters and spaces plus its newline; a change
// to the text has to change it too.
const std::string kNoConsoleAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Server: orvanta-pairhubd\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "Content-Length: 48\r\n"
    "\r\n"
    "404 Not Found (console web root not configured)\n";

TEST(Intake, WithoutAConsoleEveryPlainRequestGetsTheSameAnswerThenTheConnectionEnds) {
    TestServer server;
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /index.html?v=2 HTTP/1.1\r\nHost: x\r\n\r\n",
        "HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "GET /a/../b HTTP/1.0\r\n\r\n",
        "DELETE * HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
        // Chunked body, read completely before the answer.
        "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        // A new client for each request, since the answer ends the connection, even for the
        // request that asks for keep-alive.
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.write(request));
        // HEAD included: the answer is the plain one, body and all.
        EXPECT_EQ(client.read_to_end(2s), kNoConsoleAnswer);
    }
    EXPECT_TRUE(server.log().messages().empty());
}

TEST(Intake, OnlyTheFirstOfPipelinedRequestsIsAnswered) {
    TestServer server;
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Both requests go out in one write. Their answers would be identical, so the comparison tells
    // one copy from two, not which request was answered.
    ASSERT_TRUE(
        client.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.read_to_end(2s), kNoConsoleAnswer);
}

TEST(Intake, TheUpgradeFieldAloneDecidesTheRoute) {
    TestServer server;
    struct Case {
        std::string request;
        std::string status_line;
        std::string logged;  // empty: the handshake succeeds
    };
    const Case cases[] = {
        {upgrade_request(), "HTTP/1.1 101 Switching Protocols", ""},
        // Field names compare without regard to case.
        {"GET /any/path HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
         "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols", ""},
        // Any Upgrade field goes to the handshake, which refuses what is not WebSocket.
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "handshake failed: "},
        {"POST / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "handshake failed: "},
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required", "handshake failed: "},
    };
    // Filters the whole log on each call, in log order, so the last element belongs to the latest
    // refusal. The rfind at position 0 is a prefix test.
    auto handshake_failures = [&server] {
        std::vector<std::string> failures;
        for (const std::string& message : server.log().messages()) {
            if (message.rfind("handshake failed: ", 0) == 0) {
                failures.push_back(message);
            }
        }
        return failures;
    };
    // The log is not emptied between cases, so this is a running total: it stays 0 through the two
    // accepted upgrades and ends at 3.
    std::size_t expected_failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.write(c.request));
        const auto head = client.read_until("\r\n\r\n", 2s);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->substr(0, head->find("\r\n")), c.status_line);
        // The handshake's own responses carry the library's name, never the console's.
        EXPECT_NE(head->find("\r\nServer: Boost.Beast/300\r\n"), std::string::npos);
        // An accepted upgrade must not announce any extension. It then skips the close and log
        // checks below, which hold for refusals.
        if (c.logged.empty()) {
            EXPECT_EQ(head->find("Sec-WebSocket-Extensions"), std::string::npos);
            continue;
        }
        // The request asked for version 8; the 426 answer has to name the version the server does
        // speak.
        if (c.status_line.find("426") != std::string::npos) {
            EXPECT_NE(head->find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
        }
        EXPECT_TRUE(client.wait_closed(2s));
        ++expected_failures;
        // The line may be logged after the client sees the close, so it is polled for. It must be
        // there before back() is called: on the first refusal the list would otherwise be empty.
        ASSERT_TRUE(eventually([&] { return handshake_failures().size() == expected_failures; }));
        const std::string line = handshake_failures().back();
        // The library's reason follows the fixed words.
        EXPECT_GT(line.size(), c.logged.size()) << line;
    }
    // Leaves time for a surplus line to turn up, which the exact count would then catch.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handshake_failures().size(), expected_failures);
}

TEST(Intake, RequestsThatAreIncompleteMalformedOrTooLargeAreDroppedSilently) {
    TestServer server;
    // The filler value alone, 8200 bytes, is past the 8192 that the whole header may take.
    const std::string big_header =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(8200, 'a') + "\r\n\r\n";
    // One byte more than the accepted body of 1048576 bytes, both in the declared length and in
    // what is sent.
    const std::string big_body =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, 'b');
    const std::string cases[] = {
        "",  // connects and ends without a byte
        "GET / HTTP/1.1\r\nHost: x\r\n",
        "this is not http\r\n\r\n",
        big_header,
        big_body,
    };
    for (const std::string& request : cases) {
        // Cut to 40 characters so that a failure does not print a megabyte of filler.
        SCOPED_TRACE(request.substr(0, 40));
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        client.write(request, 5s);  // the server may stop reading a request it refuses
        // Ends the input, so that the empty and the unfinished request are seen as cut short
        // instead of waiting for more bytes.
        client.shutdown_send();
        EXPECT_EQ(client.read_to_end(5s), "");
    }
    // Exactly at the limits a request is still answered.
    {
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ";
        // The text so far is 35 bytes and the closing blank line takes 4, which leaves 8153 bytes
        // of filler to reach 8192.
        request += std::string(8192 - request.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(request.size(), 8192u);
        ASSERT_TRUE(client.write(request));
        EXPECT_EQ(client.read_to_end(2s), kNoConsoleAnswer);
    }
    {
        TcpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        // The 1048576 bytes are body alone; the header comes on top and does not count towards
        // that limit.
        ASSERT_TRUE(client.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                     std::string(1048576, 'b'),
                                 5s));
        EXPECT_EQ(client.read_to_end(5s), kNoConsoleAnswer);
    }
    EXPECT_TRUE(server.log().messages().empty());
}

TEST(Intake, SlowClientsHoldUpNoOneAndAreDroppedAfterTheIntakeTimeout) {
    ServerLimits limits;
    limits.intake_timeout = 600ms;
    TestServer server(limits);

    // Three clients stall at different points: before the first byte, after the request line, and
    // 40 bytes into an upgrade request. All stay open while the others are served.
    TcpClient silent;
    ASSERT_TRUE(silent.connect(server.port()));
    TcpClient dribbling;
    ASSERT_TRUE(dribbling.connect(server.port()));
    ASSERT_TRUE(dribbling.write("GET / HTTP/1.1\r\n"));
    TcpClient half_upgrade;
    ASSERT_TRUE(half_upgrade.connect(server.port()));
    ASSERT_TRUE(half_upgrade.write(upgrade_request().substr(0, 40)));

    // Meanwhile others are served at once.
    WsClient ws;
    ASSERT_TRUE(ws.connect(server.port()));
    TcpClient plain;
    ASSERT_TRUE(plain.connect(server.port()));
    ASSERT_TRUE(plain.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(plain.read_to_end(1s), kNoConsoleAnswer);

    // Bytes that keep coming do not extend the deadline.
    const auto start = std::chrono::steady_clock::now();
    // The writes are spread over at least 400 ms. Their results are not asserted, because on a
    // slow machine the server may have dropped the connection by then.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        dribbling.write("X");
    }
    EXPECT_TRUE(silent.wait_closed(3s));
    EXPECT_TRUE(dribbling.wait_closed(3s));
    EXPECT_TRUE(half_upgrade.wait_closed(3s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);

    // The WebSocket client, past its intake, has no such deadline. (A message without a type is
    // taken and dropped without a log line.)
    ASSERT_TRUE(ws.send(R"({"still":"here"})"));
    EXPECT_TRUE(server.wait_received(1));
    // The three connections dropped at the timeout add no log line either.
    EXPECT_TRUE(server.log().messages().empty());
}

}  // namespace
}  // namespace pairhub::test
