#include <gtest/gtest.h>

#include <stdexcept>

#include "support/signaling_client.h"

namespace pairhub::test {
namespace {

// Handling that fails part way (memory exhausted, a broken random source, a log write that
// throws) costs at most what it was doing: the client is answered, the hub state stays whole,
// and nothing keeps pointing at a connection once it is gone. Under AddressSanitizer a stale
// pointer shows as a use after free in the steps after the failure.

std::string offer(std::string_view client, std::string_view stream, std::string_view to = {}) {
    std::string text = R"({"type":"offer","client_id":")" + std::string(client) +
                       R"(","stream_id":")" + std::string(stream) + '"';
    if (!to.empty()) {
        text += R"(,"to":")" + std::string(to) + '"';
    }
    return text + "}";
}

TEST(Failures, AJoinThatFailsPartWayIsAnsweredAndItsDepartureFindsIt) {
    const struct {
        const char* name;
        bool salt_source_throws;
        std::string failing_line;
    } cases[] = {
        {"the salt source throws", true, {}},
        {"logging the admission throws", false, "client P joined stream cam as publisher"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer::Config config;
        if (c.salt_source_throws) {
            config.random_source = [](std::uint32_t&) -> bool {
                throw std::runtime_error("no entropy");
            };
        }
        TestServer server(std::move(config));
        if (!c.failing_line.empty()) {
            server.log().fail_at(c.failing_line);
        }
        SignalingClient p(server);
        SignalingClient v(server);

        // This server's table cannot be written, so the stream stays open either way.
        ASSERT_TRUE(p.send(R"({"type":"join","client_id":"P","stream_id":"cam",)"
                           R"("role":"publisher","password":"pw"})"));
        EXPECT_EQ(p.next().value_or("(nothing)"), ack_text("P", "cam", "publisher", true, false));
        ASSERT_TRUE(v.join("V", "cam", {}, true));

        ASSERT_TRUE(p.close());
        EXPECT_EQ(v.next().value_or("(nothing)"), client_left_text("P", "cam"));
        ASSERT_TRUE(server.log().wait_for("client P disconnected", 2s));
        ASSERT_TRUE(v.send(offer("V", "cam")));
        ASSERT_TRUE(v.send(offer("V", "cam", "P")));
        EXPECT_TRUE(server.log().wait_for("drop offer: target P is not in stream cam", 2s));
        EXPECT_TRUE(v.receives_nothing_more("V", "cam"));
        // The protection attempt that got as far as a save counts toward its address's limit.
        const std::size_t attempts = c.salt_source_throws ? 0 : 1;
        EXPECT_EQ(hub_sizes(server, v), (HubSizes{1, 1, 0, 0, 0, attempts}));
    }
}

// A departure that fails for one client still takes the connection's other clients out, tells
// their streams, and forgets the failed one: its id can be joined again from anywhere.
TEST(Failures, ADepartureThatFailsPartWayStillTakesTheWholeConnectionOut) {
    TestServer server;
    SignalingClient shared(server);
    ASSERT_TRUE(shared.join("A", "s"));
    ASSERT_TRUE(shared.join("B", "s"));
    SignalingClient w(server);
    ASSERT_TRUE(w.join("W", "s"));

    server.log().fail_at("client A disconnected");
    ASSERT_TRUE(shared.close());
    EXPECT_EQ(w.next().value_or("(nothing)"), client_left_text("A", "s"));
    EXPECT_EQ(w.next().value_or("(nothing)"), client_left_text("B", "s"));
    ASSERT_TRUE(server.log().wait_for("connection closed", 2s));
    const auto lines = server.log().messages();
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"client A disconnected",
                                              "departure of A failed: injected failure",
                                              "client B disconnected", "connection closed"}));

    ASSERT_TRUE(w.send(offer("W", "s")));
    ASSERT_TRUE(w.send(offer("W", "s", "A")));
    EXPECT_TRUE(server.log().wait_for("drop offer: target A is not in stream s", 2s));
    EXPECT_EQ(hub_sizes(server, w), (HubSizes{1, 1, 0, 0, 0, 0}));
    SignalingClient again(server);
    ASSERT_TRUE(again.join("A", "s"));
    ASSERT_TRUE(w.send(offer("W", "s", "A")));
    EXPECT_EQ(again.next().value_or("(nothing)"), offer("W", "s", "A"));
}

}  // namespace
}  // namespace pairhub::test
