#include <gtest/gtest.h>

#include <cstdio>

#include "net/server_limits.h"
#include "support/signaling_client.h"

namespace pairhub::test {
namespace {

using ReadyQueue = SignalingTest;

constexpr char kQueued[] = "stream s has no publisher online, ready queued until it connects";

std::string ready(std::string_view client, std::string_view extra = {}) {
    return R"({"type":"ready","client_id":")" + std::string(client) + R"(","stream_id":"s")" +
           std::string(extra) + "}";
}

// While the stream has no publisher, each "ready" waits, one per sender (the latest, at the end of
// the queue). The publisher that joins gets its ack first; then every queued message is relayed
// in queue order as if just sent, to its target or to the whole stream; then the queue is gone.
TEST_F(ReadyQueue, WaitsForThePublisherAndFollowsItsAckInQueueOrder) {
    SignalingClient& v1 = member("v1", "s");
    SignalingClient& v2 = member("v2", "s");
    SignalingClient& v3 = member("v3", "s");
    SignalingClient& p = connect();
    const Seats seats = {{"v1", {&v1, "v1", "s"}},
                         {"v2", {&v2, "v2", "s"}},
                         {"v3", {&v3, "v3", "s"}},
                         {"p", {&p, "", ""}}};

    const std::string r1a = ready("v1", R"(,"n":1)");
    const std::string r2 = ready("v2", R"(,"to":"p")");
    const std::string r1b = ready("v1", R"(,"n":2)");
    const std::string r3 = ready("v3");
    const std::string r1c = ready("v1", R"(,"n":3)");
    const std::pair<std::string, std::string> sent[] = {
        {"v1", r1a}, {"v2", r2}, {"v1", r1b}, {"v3", r3}, {"v1", r1c}};
    for (const auto& [from, text] : sent) {
        SCOPED_TRACE(text);
        expect_step(log, seats, from, text, receipt("ready", from, text, {kQueued}), {});
    }

    const std::string join = join_text("p", "s", "publisher");
    expect_step(log, seats, "p", join,
                receipt("join", "p", join,
                        {"client p joined stream s as publisher", "directed ready to p"}),
                {{"p", ack_text("p", "s", "publisher", true)},
                 {"p", r2},
                 {"p", r3},
                 {"v1", r3},
                 {"v2", r3},
                 {"p", r1c},
                 {"v2", r1c},
                 {"v3", r1c}});

    // Nothing is left for the next publisher.
    const Seats with_p = {{"v1", {&v1, "v1", "s"}},
                          {"v2", {&v2, "v2", "s"}},
                          {"v3", {&v3, "v3", "s"}},
                          {"p", {&p, "p", "s"}}};
    const std::string leave = R"({"type":"leave","client_id":"p","stream_id":"s"})";
    expect_step(log, seats, "p", leave, receipt("leave", "p", leave),
                {{"v1", client_left_text("p", "s")},
                 {"v2", client_left_text("p", "s")},
                 {"v3", client_left_text("p", "s")}});
    // Having left, p is no longer the publisher, even once back as a viewer.
    const std::string as_viewer = join_text("p", "s");
    expect_step(log, with_p, "p", as_viewer,
                receipt("join", "p", as_viewer, {"client p joined stream s as viewer"}),
                {{"p", ack_text("p", "s", "", false)}});
    expect_step(log, with_p, "p", join,
                receipt("join", "p", join, {"client p joined stream s as publisher"}),
                {{"p", ack_text("p", "s", "publisher", true)}});
}

TEST_F(ReadyQueue, KeepsOnlyTheLast20Senders) {
    SignalingClient& many = connect();
    std::vector<std::string> readies;
    for (int i = 0; i < 25; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "r%02d", i);
        ASSERT_TRUE(many.join(id, "s"));
        readies.push_back(ready(id, R"(,"to":"p")"));
    }
    log.through(many);
    for (const std::string& text : readies) {
        ASSERT_TRUE(many.send(text));
    }
    EXPECT_EQ(without_receipts(log.through(many)), std::vector<std::string>(25, kQueued));

    SignalingClient& p = connect();
    const Seats seats = {{"many", {&many, "r00", "s"}}, {"p", {&p, "", ""}}};
    std::vector<std::string> lines = {"client p joined stream s as publisher"};
    Deliveries deliveries = {{"p", ack_text("p", "s", "publisher", true)}};
    for (int i = 5; i < 25; ++i) {
        lines.push_back("directed ready to p");
        deliveries.emplace_back("p", readies[i]);
    }
    const std::string join = join_text("p", "s", "publisher");
    expect_step(log, seats, "p", join, receipt("join", "p", join, lines), deliveries);
    EXPECT_TRUE(p.receives_nothing_more("p", "s"));
}

// A queued "ready" goes with its sender's membership: when the sender leaves the stream, joins
// another or disconnects, its "ready" is forgotten, and the publisher that arrives later gets
// only those of its members.
TEST_F(ReadyQueue, ASendersReadyGoesWhenItLeavesTheStream) {
    SignalingClient& stay = member("stay", "s");
    SignalingClient& left = member("left", "s");
    SignalingClient& moved = member("moved", "s");
    SignalingClient& gone = member("gone", "s");
    SignalingClient& p = connect();
    Seats seats = {{"stay", {&stay, "stay", "s"}},
                   {"left", {&left, "left", "s"}},
                   {"moved", {&moved, "moved", "s"}},
                   {"gone", {&gone, "gone", "s"}},
                   {"p", {&p, "", ""}}};
    for (const std::string id : {"stay", "left", "moved", "gone"}) {
        const std::string text = ready(id, R"(,"to":"p")");
        expect_step(log, seats, id, text, receipt("ready", id, text, {kQueued}), {});
    }

    seats["left"].id.clear();
    const std::string leave = R"({"type":"leave","client_id":"left","stream_id":"s"})";
    expect_step(log, seats, "left", leave, receipt("leave", "left", leave),
                {{"stay", client_left_text("left", "s")},
                 {"moved", client_left_text("left", "s")},
                 {"gone", client_left_text("left", "s")}});
    seats["moved"].stream = "u";
    const std::string move = join_text("moved", "u");
    expect_step(log, seats, "moved", move,
                receipt("join", "moved", move, {"client moved joined stream u as viewer"}),
                {{"moved", ack_text("moved", "u", "", false)},
                 {"stay", client_left_text("moved", "s")},
                 {"gone", client_left_text("moved", "s")}});
    expect_close(log, seats, "gone", {"client gone disconnected", "connection closed"},
                 {{"stay", client_left_text("gone", "s")}});
    seats.erase("gone");

    const std::string join = join_text("p", "s", "publisher");
    expect_step(
        log, seats, "p", join,
        receipt("join", "p", join,
                {"client p joined stream s as publisher", "directed ready to p"}),
        {{"p", ack_text("p", "s", "publisher", true)}, {"p", ready("stay", R"(,"to":"p")")}});
}

// Only a member queues, and only a "ready" of a bounded size: what waits for a publisher is held
// for as long as the stream has none. A larger one still reaches a publisher that is online.
TEST_F(ReadyQueue, OnlyMembersQueueAndOnlyWhatFitsTheBound) {
    SignalingClient& v = member("v", "s");
    SignalingClient& outsider = member("o", "t");
    SignalingClient& p = connect();
    const Seats seats = {{"v", {&v, "v", "s"}}, {"o", {&outsider, "o", "t"}}, {"p", {&p, "", ""}}};

    const std::string from_outsider = ready("o");
    expect_step(
        log, seats, "o", from_outsider,
        receipt("ready", "o", from_outsider, {"drop ready: sender o is not a member of stream s"}),
        {});
    // The padding's key, quotes and comma take 9 bytes.
    const std::string pad(kMaxQueuedReadyBytes - ready("v").size() - 9, 'x');
    const std::string fits = ready("v", R"(,"pad":")" + pad + R"(")");
    ASSERT_EQ(fits.size(), kMaxQueuedReadyBytes);
    const std::string too_large =
        ready("v", R"(,"pad":")" + std::string(kMaxQueuedReadyBytes, 'y') + R"(")");
    expect_step(log, seats, "v", fits, receipt("ready", "v", fits, {kQueued}), {});
    // The log quotes the first 4096 bytes and gives the length.
    const std::string logged = too_large.substr(0, kMaxLoggedMessageBytes) + "... (" +
                               std::to_string(too_large.size()) + " bytes)";
    expect_step(log, seats, "v", too_large,
                receipt("ready", "v", logged,
                        {"drop ready: " + std::to_string(too_large.size()) +
                         " bytes from v are more than a ready may hold while stream s has no "
                         "publisher online"}),
                {});

    const std::string join = join_text("p", "s", "publisher");
    expect_step(log, seats, "p", join,
                receipt("join", "p", join, {"client p joined stream s as publisher"}),
                {{"p", ack_text("p", "s", "publisher", true)}, {"p", fits}});
    expect_step(log, seats, "v", too_large, receipt("ready", "v", logged), {{"p", too_large}});
}

// A client that joined without an id is "unknown"; its "ready" without an id is queued as coming
// from "unknown", so it is delivered while that client is in the stream and forgotten when it
// disconnects.
TEST_F(ReadyQueue, ASenderWithoutAnIdIsRememberedAsUnknown) {
    SignalingClient& u = connect();
    ASSERT_TRUE(u.send(R"({"type":"join","stream_id":"s"})"));
    EXPECT_EQ(u.next().value_or("(nothing)"), ack_text("unknown", "s", "", false));
    SignalingClient& p = connect();
    const Seats seats = {{"u", {&u, "unknown", "s"}}, {"p", {&p, "", ""}}};
    const std::string anonymous = R"({"type":"ready","stream_id":"s"})";
    log.through(u);
    expect_step(log, seats, "u", anonymous, receipt("ready", "unknown", anonymous, {kQueued}), {});
    const std::string join = join_text("p", "s", "publisher");
    expect_step(log, seats, "p", join,
                receipt("join", "p", join, {"client p joined stream s as publisher"}),
                {{"p", ack_text("p", "s", "publisher", true)}, {"p", anonymous}});

    SignalingClient& u2 = connect();
    ASSERT_TRUE(u2.send(R"({"type":"join","stream_id":"s2"})"));
    EXPECT_EQ(u2.next().value_or("(nothing)"), ack_text("unknown", "s2", "", false));
    const std::string anonymous2 = R"({"type":"ready","stream_id":"s2"})";
    ASSERT_TRUE(u2.send(anonymous2));
    EXPECT_EQ(without_receipts(log.through(u2)),
              (std::vector<std::string>{"client unknown joined stream s2 as viewer",
                                        "stream s2 has no publisher online, ready queued until "
                                        "it connects"}));
    ASSERT_TRUE(u2.close());
    EXPECT_EQ(log.until("connection closed"),
              (std::vector<std::string>{"client unknown disconnected", "connection closed"}));
    SignalingClient& p2 = connect();
    ASSERT_TRUE(p2.join("p2", "s2", "publisher", true));
    EXPECT_TRUE(p2.receives_nothing_more("p2", "s2"));
    EXPECT_EQ(without_receipts(log.through(p2)),
              std::vector<std::string>{"client p2 joined stream s2 as publisher"});
}

// With the publisher online a "ready" is relayed at once like any signaling message.
TEST_F(ReadyQueue, WithThePublisherOnlineReadyIsRelayed) {
    SignalingClient& p = member("p", "s", "publisher", true);
    SignalingClient& v1 = member("v1", "s", "", true);
    SignalingClient& v2 = member("v2", "s", "", true);
    const Seats seats = {{"p", {&p, "p", "s"}}, {"v1", {&v1, "v1", "s"}}, {"v2", {&v2, "v2", "s"}}};
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::vector<std::string> to;
    };
    const Case cases[] = {
        {ready("v1"), {}, {"p", "v2"}},
        {ready("v1", R"(,"to":"")"), {}, {"p", "v2"}},
        {ready("v1", R"(,"to":"p")"), {"directed ready to p"}, {"p"}},
        {ready("v1", R"(,"to":"v2")"), {"directed ready to v2"}, {"v2"}},
        {ready("v1", R"(,"to":"v1")"), {"directed ready to v1"}, {"v1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Deliveries deliveries;
        for (const std::string& to : c.to) {
            deliveries.emplace_back(to, c.text);
        }
        expect_step(log, seats, "v1", c.text, receipt("ready", "v1", c.text, c.lines), deliveries);
    }
}

}  // namespace
}  // namespace pairhub::test
