#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/protection_fixture.h"

namespace pairhub::test {
namespace {

// A hook for the derivation workers or the table writer: counts its calls and holds the chosen
// ones (by number, from 1) until released, 10 s at most, so a test can keep a check or a save
// under way while it does something else. Shared with the hook, so it outlives the server.
class Gate {
  public:
    explicit Gate(std::set<int> held) : held_(std::move(held)) {}

    static std::function<void()> hook(const std::shared_ptr<Gate>& gate) {
        return [gate] { gate->pass(); };
    }

    bool wait_for_calls(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_ >= count; });
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int number = ++calls_;
        changed_.notify_all();
        if (held_.count(number) != 0) {
            changed_.wait_for(lock, 10s, [&] { return released_; });
        }
    }

    const std::set<int> held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool released_ = false;
};

std::string input(std::string_view client, std::string_view stream, std::string_view to) {
    return R"({"type":"input","client_id":")" + std::string(client) + R"(","stream_id":")" +
           std::string(stream) + R"(","to":")" + std::string(to) + R"(","key":"x"})";
}

std::string offer(std::string_view client, std::string_view stream, std::string_view to) {
    return R"({"type":"offer","client_id":")" + std::string(client) + R"(","stream_id":")" +
           std::string(stream) + R"(","to":")" + std::string(to) + R"(","sdp":"v=0"})";
}

// Password checks, key derivations and saves of the table run on other threads; these tests hold
// them there to see what the hub does meanwhile and when their results return.
class SlowChecks : public Protection {
  protected:
    // A server on a table protecting "s" with "secret", whose workers call `derivations` and
    // whose writer calls `saves`.
    void start_with(const std::shared_ptr<Gate>& derivations,
                    const std::shared_ptr<Gate>& saves = nullptr, int workers = 1) {
        write_file(path, secret_table({"s"}));
        TestServer::Config config;
        config.limits.hub.derivation_workers = workers;
        config.before_derivation = Gate::hook(derivations);
        if (saves) {
            config.before_table_save = Gate::hook(saves);
        }
        start(std::move(config));
    }

    // Has `client` join `stream` as a member with the right password, its ack awaited.
    SignalingClient& protected_member(std::string_view client, std::string_view role,
                                      bool publisher_online) {
        SignalingClient& via = connect();
        EXPECT_TRUE(via.send(join_with(client, "s", role, "secret")));
        EXPECT_EQ(via.next(kReplyWait).value_or("(nothing)"),
                  ack(client, "s", role, true, publisher_online));
        return via;
    }
};

// One address has at most so many checks under way, over all its connections: its next join
// waits in the hub. The workers serve addresses in turns, so a device elsewhere is checked after
// one more of the busy address's checks, not after its whole backlog.
TEST_F(SlowChecks, OneAddressHasAtMostSoManyChecksUnderWay) {
    const auto gate = std::make_shared<Gate>(std::set<int>{1});
    write_file(path, secret_table({"s"}));
    TestServer::Config config;
    config.limits.hub.derivation_workers = 1;
    config.limits.hub.max_password_work_per_address = 3;
    config.before_derivation = Gate::hook(gate);
    start(std::move(config));
    std::vector<SignalingClient*> busy;
    for (int i = 1; i <= 4; ++i) {
        busy.push_back(&connect("127.0.7.1"));
        const std::string id = "a" + std::to_string(i);
        ASSERT_TRUE(busy.back()->post(join_with(id, "s", "", "secret")));
        // Connections are read independently: one join at a time fixes the order they arrive in.
        ASSERT_TRUE(
            eventually([&] { return server->log().count("received join from " + id) == 1; }));
    }
    ASSERT_TRUE(gate->wait_for_calls(1));
    SignalingClient& device = connect("127.0.8.1");
    ASSERT_TRUE(device.post(join_with("d", "s", "", "secret")));
    // a1 under way, a2 and a3 queued, a4 waiting in the hub; d's check is queued next.
    ASSERT_TRUE(eventually([&] {
        return server->log().count("received join from d") == 1 &&
               server->log().count("received join from a4") == 1;
    }));
    gate->release();
    for (SignalingClient* via : busy) {
        EXPECT_TRUE(via->next(kReplyWait).has_value());
    }
    EXPECT_EQ(device.next(kReplyWait).value_or("(nothing)"), ack("d", "s", "", true, false));
    std::vector<std::string> joined_order;
    for (const std::string& message : server->log().messages()) {
        if (message.rfind("client ", 0) == 0 &&
            message.find(" joined stream s") != std::string::npos) {
            joined_order.push_back(message.substr(7, 2));
        }
    }
    EXPECT_EQ(joined_order, (std::vector<std::string>{"a1", "a2", "d ", "a3", "a4"}));
}

TEST_F(SlowChecks, OthersRelayWhileAJoinWaitsForItsCheck) {
    const auto gate = std::make_shared<Gate>(std::set<int>{1});
    start_with(gate);
    SignalingClient& joining = connect();
    SignalingClient& publisher = connect();
    SignalingClient& viewer = connect();
    ASSERT_TRUE(publisher.join("p", "open", "publisher", true));
    ASSERT_TRUE(viewer.join("v", "open", "", true));

    ASSERT_TRUE(joining.send(join_with("j", "s", "", "secret")));
    ASSERT_TRUE(gate->wait_for_calls(1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(viewer.send(input("v", "open", "p")));
        EXPECT_EQ(publisher.next().value_or("(nothing)"), input("v", "open", "p"));
        ASSERT_TRUE(publisher.send(input("p", "open", "v")));
        EXPECT_EQ(viewer.next().value_or("(nothing)"), input("p", "open", "v"));
    }
    EXPECT_EQ(joining.next(50ms), std::nullopt);

    gate->release();
    EXPECT_EQ(joining.next(kReplyWait).value_or("(nothing)"), ack("j", "s", "", true, false));
}

TEST_F(SlowChecks, WhatFollowsAJoinIsHandledAfterItsOutcome) {
    const auto gate = std::make_shared<Gate>(std::set<int>{2});
    start_with(gate);
    SignalingClient& publisher = protected_member("p", "publisher", true);

    // Admitted: the offer right behind the join reaches the publisher.
    SignalingClient& viewer = connect();
    ASSERT_TRUE(viewer.post(join_with("v", "s", "", "secret")));
    ASSERT_TRUE(viewer.post(offer("v", "s", "p")));
    ASSERT_TRUE(gate->wait_for_calls(2));
    // Until the check is over, the hub does not even take the offer.
    ASSERT_TRUE(publisher.send(input("p", "s", "p")));
    EXPECT_EQ(publisher.next().value_or("(nothing)"), input("p", "s", "p"));
    const auto texts = server->received_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), offer("v", "s", "p")), 0);
    gate->release();
    EXPECT_EQ(viewer.next(kReplyWait).value_or("(nothing)"), ack("v", "s", "", true, true));
    EXPECT_EQ(publisher.next(kReplyWait).value_or("(nothing)"), offer("v", "s", "p"));

    // Refused: the offer behind the join is dropped, as from any non-member.
    SignalingClient& guesser = connect();
    ASSERT_TRUE(guesser.post(join_with("g", "s", "", "guess")));
    ASSERT_TRUE(guesser.post(offer("g", "s", "p")));
    EXPECT_EQ(guesser.next(kReplyWait).value_or("(nothing)"),
              auth_failed("g", "s", "viewer", "wrong_password"));
    EXPECT_TRUE(server->log().wait_for("drop offer: sender g is not a member of stream s", 5s));
    EXPECT_TRUE(publisher.receives_nothing_more("p", "s"));
}

// A check started under one state is taken up under the state as it is when it returns.
TEST_F(SlowChecks, APublisherThatLeftMeanwhileIsNoLongerOnline) {
    const auto gate = std::make_shared<Gate>(std::set<int>{2});
    start_with(gate);
    SignalingClient& publisher = protected_member("p", "publisher", true);
    SignalingClient& viewer = connect();
    ASSERT_TRUE(viewer.send(join_with("v", "s", "", "secret")));
    ASSERT_TRUE(gate->wait_for_calls(2));
    ASSERT_TRUE(publisher.send(R"({"type":"leave","client_id":"p","stream_id":"s"})"));
    gate->release();
    EXPECT_EQ(viewer.next(kReplyWait).value_or("(nothing)"), ack("v", "s", "", true, false));
}

TEST_F(SlowChecks, APasswordChangedMeanwhileIsTheOneChecked) {
    // Two workers: the viewer's check (call 2) is held while the new password's key (call 3) is
    // derived and saved.
    const auto gate = std::make_shared<Gate>(std::set<int>{2});
    start_with(gate, nullptr, 2);
    SignalingClient& publisher = protected_member("p", "publisher", true);
    SignalingClient& viewer = connect();
    ASSERT_TRUE(viewer.send(join_with("v", "s", "", "secret")));
    ASSERT_TRUE(gate->wait_for_calls(2));
    ASSERT_TRUE(publisher.send(set_password("p", "s", "changed")));
    EXPECT_EQ(publisher.next(kReplyWait).value_or("(nothing)"), password_set("p", "s", true));

    gate->release();
    EXPECT_EQ(viewer.next(kReplyWait).value_or("(nothing)"),
              auth_failed("v", "s", "viewer", "wrong_password"));
    // Checked again against the new entry: a third derivation, besides the new key's.
    EXPECT_EQ(gate->calls(), 4);
    ASSERT_TRUE(viewer.send(join_with("v", "s", "", "changed")));
    EXPECT_EQ(viewer.next(kReplyWait).value_or("(nothing)"), ack("v", "s", "", true, true));
}

TEST_F(SlowChecks, APublisherReplacedWhileItsKeyIsDerivedChangesNothing) {
    const auto gate = std::make_shared<Gate>(std::set<int>{1});
    start_with(gate);
    SignalingClient& first = connect();
    ASSERT_TRUE(first.join("p", "open", "publisher", true));
    ASSERT_TRUE(first.send(set_password("p", "open", "mine")));
    ASSERT_TRUE(gate->wait_for_calls(1));
    SignalingClient& second = connect();
    ASSERT_TRUE(second.join("q", "open", "publisher", true));
    gate->release();
    EXPECT_EQ(first.next(kReplyWait).value_or("(nothing)"),
              password_failed("p", "open", "not_publisher"));
    SignalingClient& viewer = connect();
    ASSERT_TRUE(viewer.join("v", "open", "", true));
    EXPECT_EQ(file_bytes(path), secret_table({"s"}));
}

// However many connections an address opens, it never has more guesses of a stream's password
// under way than the lockout lets it fail: eight guesses at once cost five derivations.
TEST_F(SlowChecks, AnAddressHasNoMoreChecksUnderWayThanFailuresLeft) {
    const auto gate = std::make_shared<Gate>(std::set<int>{1});
    start_with(gate, nullptr, 2);
    std::vector<SignalingClient*> guessers;
    for (int i = 0; i < 8; ++i) {
        guessers.push_back(&connect("127.0.0.9"));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(guessers[i]->send(join_with("g" + std::to_string(i), "s", "", "guess")));
    }
    ASSERT_TRUE(gate->wait_for_calls(1));
    gate->release();
    std::map<std::string, int> reasons;
    for (int i = 0; i < 8; ++i) {
        const std::string reply = guessers[i]->next(kReplyWait).value_or("(nothing)");
        for (const char* reason : {"wrong_password", "too_many_failures"}) {
            if (reply == auth_failed("g" + std::to_string(i), "s", "viewer", reason)) {
                ++reasons[reason];
            }
        }
    }
    EXPECT_EQ(reasons,
              (std::map<std::string, int>{{"too_many_failures", 4}, {"wrong_password", 4}}));
    EXPECT_EQ(gate->calls(), 5);

    // Another address is checked as usual meanwhile.
    SignalingClient& other = connect("127.0.0.10");
    ASSERT_TRUE(other.send(join_with("o", "s", "", "secret")));
    EXPECT_EQ(other.next(kReplyWait).value_or("(nothing)"), ack("o", "s", "", true, false));
}

// One worker, and the first of a connection's six joins held on it: another connection's join,
// sent meanwhile, is checked right after that one, before the rest of the six.
TEST_F(SlowChecks, ManyChecksOfOneConnectionWaitBehindEachOther) {
    const auto gate = std::make_shared<Gate>(std::set<int>{1});
    start_with(gate);
    SignalingClient& busy = connect();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(busy.post(join_with("a" + std::to_string(i), "s", "", "secret")));
    }
    ASSERT_TRUE(gate->wait_for_calls(1));
    SignalingClient& other = connect();
    ASSERT_TRUE(other.send(join_with("b", "s", "", "secret")));
    gate->release();
    EXPECT_EQ(other.next(kReplyWait).value_or("(nothing)"), ack("b", "s", "", true, false));
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(busy.next(kReplyWait).has_value());
    }
    std::vector<std::string> admitted;
    for (const std::string& line : server->log().messages()) {
        if (line.rfind("client ", 0) == 0 && line.find(" joined stream s") != std::string::npos) {
            admitted.push_back(line.substr(7, line.find(' ', 7) - 7));
        }
    }
    EXPECT_EQ(admitted, (std::vector<std::string>{"a0", "b", "a1", "a2", "a3", "a4", "a5"}));
}

TEST_F(SlowChecks, AClientThatClosesWhileItsCheckRunsLeavesNothingBehind) {
    const auto gate = std::make_shared<Gate>(std::set<int>{1});
    start_with(gate);
    SignalingClient& leaving = connect();
    ASSERT_TRUE(leaving.post(join_with("c", "s", "publisher", "secret")));
    ASSERT_TRUE(gate->wait_for_calls(1));
    ASSERT_TRUE(leaving.send_and_close({offer("c", "s", "x")}));
    gate->release();
    EXPECT_TRUE(server->log().wait_for("connection closed", 5s));
    SignalingClient& probe = connect();
    EXPECT_TRUE(eventually([&] { return hub_sizes(*server, probe) == HubSizes{}; }));
    EXPECT_TRUE(eventually([&] { return server->server().registered_connections() == 1; }));
}

// Saves queued while one is under way go to the disk together, and each change is answered only
// once the file holds it.
TEST_F(SlowChecks, ChangesQueuedDuringASaveShareTheNextOne) {
    const auto derivations = std::make_shared<Gate>(std::set<int>{});
    const auto saves = std::make_shared<Gate>(std::set<int>{1});
    start_with(derivations, saves);
    std::vector<SignalingClient*> publishers;
    for (const char* stream : {"a", "b", "c"}) {
        publishers.push_back(&connect());
        ASSERT_TRUE(publishers.back()->join(std::string("p") + stream, stream, "publisher", true));
    }
    ASSERT_TRUE(publishers[0]->send(set_password("pa", "a", "one")));
    ASSERT_TRUE(saves->wait_for_calls(1));
    ASSERT_TRUE(publishers[1]->send(set_password("pb", "b", "two")));
    ASSERT_TRUE(publishers[2]->send(set_password("pc", "c", "three")));
    SignalingClient& probe = connect();
    const auto changes_waiting = [&] {
        std::size_t count = 0;
        server->probe_on_next_message(
            [&](SignalingHub& hub) { count = hub.protection().changes_pending(); });
        EXPECT_TRUE(probe.send(R"({"probe":true})"));
        return count;
    };
    ASSERT_TRUE(eventually([&] { return changes_waiting() == 3; }, 10s));
    EXPECT_EQ(publishers[1]->next(100ms), std::nullopt);

    saves->release();
    EXPECT_EQ(publishers[0]->next(kReplyWait).value_or("(nothing)"), password_set("pa", "a", true));
    EXPECT_EQ(publishers[1]->next(kReplyWait).value_or("(nothing)"), password_set("pb", "b", true));
    EXPECT_EQ(publishers[2]->next(kReplyWait).value_or("(nothing)"), password_set("pc", "c", true));
    EXPECT_EQ(saves->calls(), 2);
    const CredentialTable saved = parse_credential_table(file_bytes(path).value_or("")).table;
    std::vector<std::string> devices;
    for (const auto& [device, entry] : saved) {
        devices.push_back(device);
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"a", "b", "c", "s"}));
}

}  // namespace
}  // namespace pairhub::test
