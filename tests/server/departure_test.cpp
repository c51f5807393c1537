#include <gtest/gtest.h>

#include "support/signaling_client.h"

namespace pairhub::test {
namespace {

using Path = SignalingTest;
using Leave = SignalingTest;
using Departure = SignalingTest;

// "path" from a member of the stream on its own connection is taken in silence, whatever the
// value; from anyone else it is dropped with a line. Nothing is sent to anybody.
TEST_F(Path, DroppedFromNonMembersAndOtherwiseSilent) {
    SignalingClient& a = member("a", "s");
    SignalingClient& b = member("b", "s");
    SignalingClient& fresh = connect();
    const Seats seats = {{"a", {&a, "a", "s"}}, {"b", {&b, "b", "s"}}, {"fresh", {&fresh, "", ""}}};
    struct Case {
        std::string from;
        std::string client;  // as the receipt line names it
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a", "a", R"({"type":"path","client_id":"a","stream_id":"s","path":"relay"})", {}},
        {"a", "a", R"({"type":"path","client_id":"a","stream_id":"s","path":"direct"})", {}},
        {"a", "a", R"({"type":"path","client_id":"a","stream_id":"s","path":"bogus"})", {}},
        {"a", "a", R"({"type":"path","client_id":"a","stream_id":"s","path":5})", {}},
        {"a", "a", R"({"type":"path","client_id":"a","stream_id":"s"})", {}},
        {"a",
         "ghost",
         R"({"type":"path","client_id":"ghost","stream_id":"s","path":"relay"})",
         {"drop path: ghost is not a member of stream s"}},
        {"b",
         "a",
         R"({"type":"path","client_id":"a","stream_id":"s","path":"relay"})",
         {"drop path: a is not a member of stream s"}},
        {"fresh",
         "b",
         R"({"type":"path","client_id":"b","stream_id":"s","path":"direct"})",
         {"drop path: b is not a member of stream s"}},
        {"a",
         "a",
         R"({"type":"path","client_id":"a","stream_id":"t","path":"relay"})",
         {"drop path: a is not a member of stream t"}},
        {"a",
         "unknown",
         R"({"type":"path","path":"relay"})",
         {"drop path: unknown is not a member of stream default"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_step(log, seats, c.from, c.text, receipt("path", c.client, c.text, c.lines), {});
    }
}

// "leave" takes the client out of one stream: the other members of that stream on other
// connections are told, nothing is logged, and the client stays known to the hub, so it can
// join again and its connection's end is still logged. A leave of a stream the client is not
// in, or one sent through another connection, changes nothing and tells nobody.
TEST_F(Leave, TellsTheOtherMembersOfTheStreamLeftOnly) {
    SignalingClient& pair = member("a2", "s");
    ASSERT_TRUE(pair.join("a", "s"));
    log.through(pair);
    SignalingClient& b = member("b", "s");
    SignalingClient& c = member("c", "s");
    SignalingClient& p = member("p", "s", "publisher", true);
    SignalingClient& x = member("x", "t");
    Seats seats = {{"pair", {&pair, "a2", "s"}},
                   {"b", {&b, "b", "s"}},
                   {"c", {&c, "c", "s"}},
                   {"p", {&p, "p", "s"}},
                   {"x", {&x, "x", "t"}}};

    struct Step {
        std::string from;
        std::string client;  // the sender the message names
        std::string type;
        std::string text;
        std::vector<std::string> lines;  // beyond the receipt
        Deliveries deliveries;
    };
    const auto leave = [](std::string client, std::string stream) {
        return R"({"type":"leave","client_id":")" + client + R"(","stream_id":")" + stream +
               R"("})";
    };
    const std::string offer_from_a = R"({"type":"offer","client_id":"a","stream_id":"s"})";
    const std::string offer_from_b = R"({"type":"offer","client_id":"b","stream_id":"s"})";
    const Step steps[] = {
        // The member sharing the connection ("a2") is not told.
        {"pair",
         "a",
         "leave",
         leave("a", "s"),
         {},
         {{"b", client_left_text("a", "s")},
          {"c", client_left_text("a", "s")},
          {"p", client_left_text("a", "s")}}},
        {"pair", "a", "leave", leave("a", "s"), {}, {}},
        {"pair",
         "a",
         "offer",
         offer_from_a,
         {"drop offer: sender a is not a member of stream s"},
         {}},
        {"pair", "a2", "leave", leave("a2", "t"), {}, {}},
        {"b", "a2", "leave", leave("a2", "s"), {}, {}},
        {"x", "a2", "leave", leave("a2", "s"), {}, {}},
        // a2 is still in s, a is not.
        {"b",
         "b",
         "offer",
         offer_from_b,
         {},
         {{"pair", offer_from_b}, {"c", offer_from_b}, {"p", offer_from_b}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.from + ": " + step.text);
        expect_step(log, seats, step.from, step.text,
                    receipt(step.type, step.client, step.text, step.lines), step.deliveries);
    }

    // The publisher leaving: the stream has no publisher online afterwards.
    seats["p"].id.clear();
    expect_step(log, seats, "p", leave("p", "s"), receipt("leave", "p", leave("p", "s")),
                {{"pair", client_left_text("p", "s")},
                 {"b", client_left_text("p", "s")},
                 {"c", client_left_text("p", "s")}});
    const std::string ready = R"({"type":"ready","client_id":"c","stream_id":"s"})";
    expect_step(log, seats, "c", ready,
                receipt("ready", "c", ready,
                        {"stream s has no publisher online, ready queued until it connects"}),
                {});

    // Joining again needs no new connection.
    const std::string rejoin = join_text("a", "s");
    expect_step(log, seats, "pair", rejoin,
                receipt("join", "a", rejoin, {"client a joined stream s as viewer"}),
                {{"pair", ack_text("a", "s", "", false)}});

    // The record of a client that left its only stream stays until its connection ends: the
    // departure is logged, with nobody to tell.
    expect_close(log, seats, "p", {"client p disconnected", "connection closed"}, {});
}

// Each client on a closing connection departs: every other member of its stream on another
// connection gets a notice (ids and stream escaped), then the departure is logged, then the
// connection's end.
TEST_F(Departure, TheOtherMembersAreToldThenTheDepartureIsLogged) {
    struct Case {
        std::string client;  // as written in JSON
        std::string stream;  // as written in JSON
        std::string logged;
    };
    const Case cases[] = {
        {"v", "s1", "client v disconnected"},
        {R"(v\"1\\\u0001)", R"(s2\t\")", R"(client v"1\\\x01 disconnected)"},
        {"é/ü", "s3/ä", "client é/ü disconnected"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        ++round;
        const std::string p_id = "p" + std::to_string(round);
        const std::string w_id = "w" + std::to_string(round);
        SignalingClient& p = member(p_id, c.stream, "publisher", true);
        SignalingClient& w = member(w_id, c.stream, "", true);
        SignalingClient& v = member(c.client, c.stream, "", true);
        const Seats seats = {
            {"p", {&p, p_id, c.stream}}, {"w", {&w, w_id, c.stream}}, {"v", {&v, "", ""}}};
        expect_close(log, seats, "v", {c.logged, "connection closed"},
                     {{"p", client_left_text(c.client, c.stream)},
                      {"w", client_left_text(c.client, c.stream)}});
    }
}

// The publisher's departure is announced like any other, and the stream has no publisher online
// afterwards: "ready" waits again, for the next publisher.
TEST_F(Departure, AfterThePublisherDepartsReadyIsQueuedForTheNextOne) {
    SignalingClient& p = member("p", "s", "publisher", true);
    SignalingClient& v1 = member("v1", "s", "", true);
    SignalingClient& v2 = member("v2", "s", "", true);
    SignalingClient& q = connect();
    const Seats seats = {{"p", {&p, "", ""}},
                         {"v1", {&v1, "v1", "s"}},
                         {"v2", {&v2, "v2", "s"}},
                         {"q", {&q, "", ""}}};
    expect_close(log, seats, "p", {"client p disconnected", "connection closed"},
                 {{"v1", client_left_text("p", "s")}, {"v2", client_left_text("p", "s")}});
    const std::string ready = R"({"type":"ready","client_id":"v1","stream_id":"s"})";
    expect_step(log, seats, "v1", ready,
                receipt("ready", "v1", ready,
                        {"stream s has no publisher online, ready queued until it connects"}),
                {});
    const std::string join = join_text("q", "s", "publisher");
    expect_step(log, seats, "q", join,
                receipt("join", "q", join, {"client q joined stream s as publisher"}),
                {{"q", ack_text("q", "s", "publisher", true)}, {"q", ready}, {"v2", ready}});
}

// Two clients on one connection depart in the order they first joined, and neither is told
// about the other; the members elsewhere get one notice for each, in that order.
TEST_F(Departure, ClientsSharingAConnectionDepartInTheOrderTheyJoined) {
    SignalingClient& pair = member("b2", "s");
    ASSERT_TRUE(pair.join("a1", "s"));
    // Joining again keeps b2's place at the front.
    ASSERT_TRUE(pair.join("b2", "s"));
    log.through(pair);
    SignalingClient& c = member("c", "s");
    const Seats seats = {{"pair", {&pair, "", ""}}, {"c", {&c, "c", "s"}}};
    expect_close(log, seats, "pair",
                 {"client b2 disconnected", "client a1 disconnected", "connection closed"},
                 {{"c", client_left_text("b2", "s")}, {"c", client_left_text("a1", "s")}});
}

// A client that joined again through another connection has moved there: the end of the old
// connection does nothing for it, and messages sent in its name through the old one are
// refused.
TEST_F(Departure, AMovedClientIsUntouchedWhenItsOldConnectionCloses) {
    SignalingClient& old_connection = member("side", "s");
    ASSERT_TRUE(old_connection.join("a", "s"));
    log.through(old_connection);
    SignalingClient& b = member("b", "s");
    SignalingClient& new_connection = connect();
    ASSERT_TRUE(new_connection.join("a", "s"));
    log.through(new_connection);
    const Seats seats = {{"old", {&old_connection, "side", "s"}},
                         {"b", {&b, "b", "s"}},
                         {"new", {&new_connection, "a", "s"}}};

    const std::string to_a = R"({"type":"offer","client_id":"b","stream_id":"s","to":"a"})";
    expect_step(log, seats, "b", to_a, receipt("offer", "b", to_a, {"directed offer to a"}),
                {{"new", to_a}});
    const std::string as_a = R"({"type":"answer","client_id":"a","stream_id":"s"})";
    expect_step(log, seats, "old", as_a,
                receipt("answer", "a", as_a, {"drop answer: sender a is not a member of stream s"}),
                {});

    expect_close(log, seats, "old", {"client side disconnected", "connection closed"},
                 {{"b", client_left_text("side", "s")}, {"new", client_left_text("side", "s")}});
    const Seats after = {{"b", {&b, "b", "s"}}, {"new", {&new_connection, "a", "s"}}};
    expect_step(log, after, "b", to_a, receipt("offer", "b", to_a, {"directed offer to a"}),
                {{"new", to_a}});
    expect_close(log, after, "new", {"client a disconnected", "connection closed"},
                 {{"b", client_left_text("a", "s")}});
}

// A departing client's queued "ready" message goes from its stream's queue; the others stay in
// order.
TEST_F(Departure, QueuedReadiesOfTheDepartedAreForgotten) {
    SignalingClient& v1 = member("v1", "s");
    SignalingClient& v2 = member("v2", "s");
    SignalingClient& v3 = member("v3", "s");
    Seats seats = {{"v1", {&v1, "v1", "s"}}, {"v2", {&v2, "v2", "s"}}, {"v3", {&v3, "v3", "s"}}};
    const auto ready = [](std::string client, std::string stream) {
        return R"({"type":"ready","client_id":")" + client + R"(","stream_id":")" + stream +
               R"("})";
    };
    for (const std::string client : {"v1", "v2", "v3"}) {
        expect_step(log, seats, client, ready(client, "s"),
                    receipt("ready", client, ready(client, "s"),
                            {"stream s has no publisher online, ready queued until it connects"}),
                    {});
    }
    expect_close(log, seats, "v2", {"client v2 disconnected", "connection closed"},
                 {{"v1", client_left_text("v2", "s")}, {"v3", client_left_text("v2", "s")}});
    seats.erase("v2");

    SignalingClient& p = connect();
    seats["p"] = {&p, "", ""};
    const std::string join_s = join_text("p", "s", "publisher");
    expect_step(log, seats, "p", join_s,
                receipt("join", "p", join_s, {"client p joined stream s as publisher"}),
                {{"p", ack_text("p", "s", "publisher", true)},
                 {"p", ready("v1", "s")},
                 {"v3", ready("v1", "s")},
                 {"p", ready("v3", "s")},
                 {"v1", ready("v3", "s")}});
}

// Once its clients have gone, the hub holds nothing for them: no record, no member set, no
// publisher entry, no queue, whatever they did before (joined, moved, left, queued a "ready",
// shared a connection, had an id taken over).
TEST_F(Departure, OnceEveryClientHasGoneTheHubHoldsNothing) {
    SignalingClient& p = member("p", "s", "publisher", true);
    SignalingClient& shared = member("v1", "s", "", true);
    ASSERT_TRUE(shared.join("v2", "u"));
    SignalingClient& mover = member("m", "s", "", true);
    ASSERT_TRUE(mover.join("m", "t"));
    ASSERT_TRUE(mover.send(R"({"type":"ready","client_id":"m","stream_id":"t"})"));
    SignalingClient& leaver = member("l", "t");
    ASSERT_TRUE(leaver.send(R"({"type":"leave","client_id":"l","stream_id":"t"})"));
    SignalingClient& taker = connect();
    ASSERT_TRUE(taker.join("v2", "u"));
    SignalingClient& probe = connect();
    EXPECT_EQ(hub_sizes(server, probe), (HubSizes{5, 3, 1, 0, 1, 0}));

    for (SignalingClient* client : {&p, &shared, &mover, &leaver, &taker}) {
        ASSERT_TRUE(client->close());
    }
    EXPECT_TRUE(eventually([&] { return hub_sizes(server, probe) == HubSizes{}; }));
}

// The hub held on its own thread: a network thread that took the hub would hold the reads of
// every connection on its loop along with it.
class DepartureWhileHeld : public SignalingTest {
  protected:
    DepartureWhileHeld() : SignalingTest(Transport::plain, hub_on_its_own_thread()) {}

    static ServerLimits hub_on_its_own_thread() {
        ServerLimits limits;
        limits.hub.borrowed_passes = 0;
        return limits;
    }
};

// What a client sent before closing is handled before its departure, even when its messages and
// its end are taken in one pass, so the other members get its messages first and the notice last.
TEST_F(DepartureWhileHeld, MessagesSentBeforeClosingComeBeforeTheNotice) {
    SignalingClient& v = member("v", "s");
    SignalingClient& w = member("w", "s");
    SignalingClient& holder = connect();
    const std::string offer = R"({"type":"offer","client_id":"v","stream_id":"s","sdp":{"a":1}})";
    const std::string input = R"({"type":"input","client_id":"v","stream_id":"s","to":"w"})";
    hold_hub(holder);
    ASSERT_TRUE(v.send_and_close({offer, input}));
    EXPECT_TRUE(wait_connection_ended(join_text("v", "s")));
    release_hub();
    EXPECT_EQ(log.until("connection closed"),
              receipt("offer", "v", offer, {"client v disconnected", "connection closed"}));
    expect_deliveries({{"w", {&w, "w", "s"}}},
                      {{"w", offer}, {"w", input}, {"w", client_left_text("v", "s")}});
}

// One message a turn, so that a departure of several clients takes several turns. The hub runs
// on its own thread only: a network thread that took it for a member's join could still hold it,
// in the middle of that member's read, when the hold comes, and the member's next message would
// then wait for the hold's end.
class DepartureInTurns : public SignalingTest {
  protected:
    DepartureInTurns() : SignalingTest(Transport::plain, one_message_a_turn()) {}

    static ServerLimits one_message_a_turn() {
        ServerLimits limits;
        limits.hub.turn_messages = 1;
        limits.hub.borrowed_passes = 0;
        return limits;
    }
};

// A connection's clients depart a turn's share at a time, as they joined: a message another
// client sent meanwhile is handled between them, not after all of them, and every notice still
// goes out, in order.
TEST_F(DepartureInTurns, ManyNoticesTakeTurnsWithOtherClients) {
    SignalingClient& many = connect();
    for (const char* id : {"a1", "a2", "a3", "a4"}) {
        ASSERT_TRUE(many.join(id, "s"));
    }
    SignalingClient& b = member("b", "s");
    SignalingClient& c = member("c", "t");
    SignalingClient& d = member("d", "t");
    SignalingClient& holder = connect();
    const std::string offer = R"({"type":"offer","client_id":"c","stream_id":"t","sdp":"x"})";

    hold_hub(holder);
    ASSERT_TRUE(many.close());
    EXPECT_TRUE(wait_connection_ended(join_text("a4", "s")));
    ASSERT_TRUE(c.post(offer));
    // Read before the hub goes on, so that it is ready when the departure's first turn ends.
    ASSERT_TRUE(wait_message_waiting(join_text("c", "t")));
    release_hub();

    std::vector<std::string> expected = {"client a1 disconnected"};
    for (const std::string& line : receipt("offer", "c", offer)) {
        expected.push_back(line);
    }
    for (const char* line : {"client a2 disconnected", "client a3 disconnected",
                             "client a4 disconnected", "connection closed"}) {
        expected.push_back(line);
    }
    EXPECT_EQ(log.until("connection closed"), expected);
    expect_deliveries({{"b", {&b, "b", "s"}}, {"c", {&c, "c", "t"}}, {"d", {&d, "d", "t"}}},
                      {{"b", client_left_text("a1", "s")},
                       {"b", client_left_text("a2", "s")},
                       {"b", client_left_text("a3", "s")},
                       {"b", client_left_text("a4", "s")},
                       {"d", offer}});
}

}  // namespace
}  // namespace pairhub::test
