#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/credential_table.h"
#include "support/protection_fixture.h"

namespace pairhub::test {
namespace {

TEST_F(Protection, AViewerOfAProtectedStreamMustGiveItsPassword) {
    write_file(path, secret_table({"s"}));
    start();
    SignalingClient& vc = connect();
    // Already a member elsewhere: a refused join must leave that membership alone.
    expect_reply(vc, join_text("v", "open"), ack("v", "open", "", false, false),
                 {joined("v", "open", "viewer")});

    const struct {
        const char* name;
        std::string text;
        std::string reply;
        std::vector<std::string> lines;
    } refusals[] = {
        {"wrong password",
         join_with("v", "s", "", "Secret"),
         auth_failed("v", "s", "viewer", "wrong_password"),
         {failed_check("viewer", "v", 1), reject("viewer", "v", "s", "wrong_password")}},
        // No password is no guess: refused unchecked, and not counted.
        {"no password",
         join_text("v", "s"),
         auth_failed("v", "s", "viewer", "wrong_password"),
         {"viewer v gave no password for protected stream s",
          reject("viewer", "v", "s", "wrong_password")}},
        {"an empty password",
         join_with("v", "s", "", ""),
         auth_failed("v", "s", "viewer", "wrong_password"),
         {"viewer v gave no password for protected stream s",
          reject("viewer", "v", "s", "wrong_password")}},
        // Neither checked nor counted.
        {"password too long",
         join_with("v", "s", "", std::string(257, 's')),
         auth_failed("v", "s", "viewer", "bad_request"),
         {}},
        {"a role that is not exactly publisher",
         join_with("v", "s", "Publisher", "Secret"),
         auth_failed("v", "s", "Publisher", "wrong_password"),
         {failed_check("viewer", "v", 2), reject("viewer", "v", "s", "wrong_password")}},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        expect_reply(vc, refusal.text, refusal.reply, refusal.lines);
        const std::string offer = R"({"type":"offer","client_id":"v","stream_id":"s"})";
        ASSERT_TRUE(vc.send(offer));
        EXPECT_EQ(without_receipts(log->through(vc)),
                  std::vector<std::string>{"drop offer: sender v is not a member of stream s"});
        EXPECT_TRUE(vc.receives_nothing_more("v", "open"));
    }

    expect_reply(vc, join_with("v", "s", "", "secret"), ack("v", "s", "", true, false),
                 {joined("v", "s", "viewer")});
    EXPECT_TRUE(vc.receives_nothing_more("v", "s"));
}

// A protected stream's messages reach only its members, each of which proved the password: a
// client that moved on, and anyone who later uses its id elsewhere, gets nothing more of it.
TEST_F(Protection, AProtectedStreamsMessagesReachOnlyItsMembers) {
    write_file(path, secret_table({"cam"}));
    start();
    SignalingClient& pc = connect();
    SignalingClient& vc = connect();
    expect_reply(pc, join_with("P", "cam", "publisher", "secret"),
                 ack("P", "cam", "publisher", true, true), {joined("P", "cam", "publisher")});
    expect_reply(vc, join_with("V", "cam", "", "secret"), ack("V", "cam", "", true, true),
                 {joined("V", "cam", "viewer")});
    expect_reply(vc, join_text("V", "lobby"), ack("V", "lobby", "", false, false),
                 {joined("V", "lobby", "viewer")});
    EXPECT_EQ(pc.next().value_or("(nothing)"), client_left_text("V", "cam"));
    ASSERT_TRUE(vc.close());
    log->until("connection closed");

    SignalingClient& mc = connect();
    expect_reply(mc, join_text("V", "elsewhere"), ack("V", "elsewhere", "", false, false),
                 {joined("V", "elsewhere", "viewer")});
    const std::string broadcast = R"({"type":"input","client_id":"P","stream_id":"cam"})";
    ASSERT_TRUE(pc.send(broadcast));
    EXPECT_TRUE(mc.receives_nothing_more("V", "elsewhere"));
    EXPECT_TRUE(pc.receives_nothing_more("P", "cam"));
}

// A client id live in a protected stream is taken over from another connection only by a join
// that proves that stream's password (the device coming back through a new connection); an
// impostor using the id elsewhere is refused, and the device keeps its stream.
TEST_F(Protection, AnIdLiveInAProtectedStreamIsTakenOverOnlyWithItsPassword) {
    write_file(path, secret_table({"cam", "other"}));
    start();
    SignalingClient& pc = connect();
    SignalingClient& vc = connect();
    SignalingClient& mc = connect("127.0.0.2");
    expect_reply(pc, join_with("P", "cam", "publisher", "secret"),
                 ack("P", "cam", "publisher", true, true), {joined("P", "cam", "publisher")});
    expect_reply(vc, join_with("V", "cam", "", "secret"), ack("V", "cam", "", true, true),
                 {joined("V", "cam", "viewer")});

    const struct {
        const char* name;
        std::string text;
        std::string reply;
        std::vector<std::string> lines;
    } refusals[] = {
        {"an open stream",
         join_text("P", "open", "publisher"),
         auth_failed("P", "open", "publisher", "id_in_use"),
         {reject("publisher", "P", "open", "id_in_use")}},
        {"another protected stream, with its password",
         join_with("P", "other", "", "secret"),
         auth_failed("P", "other", "viewer", "id_in_use"),
         {reject("viewer", "P", "other", "id_in_use")}},
        {"the same stream without its password",
         join_with("P", "cam", "publisher", "guess"),
         auth_failed("P", "cam", "publisher", "wrong_password"),
         {failed_check("publisher", "P", 1), reject("publisher", "P", "cam", "wrong_password")}},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        expect_reply(mc, refusal.text, refusal.reply, refusal.lines);
        const std::string input = R"({"type":"input","client_id":"V","stream_id":"cam"})";
        ASSERT_TRUE(vc.send(input));
        EXPECT_EQ(pc.next().value_or("(nothing)"), input);
    }

    // The device itself, back through a new connection before its old one is noticed gone.
    SignalingClient& again = connect();
    expect_reply(again, join_with("P", "cam", "publisher", "secret"),
                 ack("P", "cam", "publisher", true, true), {joined("P", "cam", "publisher")});
    const std::string input = R"({"type":"input","client_id":"V","stream_id":"cam"})";
    ASSERT_TRUE(vc.send(input));
    EXPECT_EQ(again.next().value_or("(nothing)"), input);
    ASSERT_TRUE(pc.close());
    EXPECT_EQ(log->until("connection closed"), std::vector<std::string>{"connection closed"});
    ASSERT_TRUE(vc.send(input));
    EXPECT_EQ(again.next().value_or("(nothing)"), input);
    EXPECT_TRUE(vc.receives_nothing_more("V", "cam"));
}

// Only a publisher's password protects a stream.
TEST_F(Protection, AnOpenStreamIgnoresAViewersPassword) {
    start();
    const struct {
        std::string client;
        std::string role;
    } viewers[] = {{"v1", ""}, {"v2", "viewer"}, {"v3", "Publisher"}, {"v4", "publisher "}};
    for (const auto& viewer : viewers) {
        SCOPED_TRACE(viewer.client);
        SignalingClient& client = connect();
        expect_reply(client, join_with(viewer.client, "open", viewer.role, "pw"),
                     ack(viewer.client, "open", viewer.role, false, false),
                     {joined(viewer.client, "open", viewer.role.empty() ? "viewer" : viewer.role)});
    }
    EXPECT_EQ(file_bytes(path), std::nullopt);
}

// Five failures younger than 60 s lock the stream: joins are refused unchecked until the
// oldest failures age out or someone gets in.
TEST_F(Protection, FiveFailuresLockTheStreamForSixtySeconds) {
    write_file(path, secret_table({"s", "t"}));
    start();
    SignalingClient& a = connect();
    SignalingClient& b = connect();
    SignalingClient& c = connect();
    SignalingClient& p = connect();

    struct Step {
        double at;
        SignalingClient* via;
        std::string text;
        std::string reply;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        // Failures count per stream, whoever makes them.
        {1000,
         &a,
         join_with("a", "s", "", "x"),
         auth_failed("a", "s", "viewer", "wrong_password"),
         {failed_check("viewer", "a", 1), reject("viewer", "a", "s", "wrong_password")}},
        {1001,
         &b,
         join_with("b", "s", "", "y"),
         auth_failed("b", "s", "viewer", "wrong_password"),
         {failed_check("viewer", "b", 2), reject("viewer", "b", "s", "wrong_password")}},
        {1002,
         &p,
         join_with("p", "s", "publisher", "z"),
         auth_failed("p", "s", "publisher", "wrong_password"),
         {failed_check("publisher", "p", 3), reject("publisher", "p", "s", "wrong_password")}},
        {1003,
         &c,
         join_with("c", "s", "", "x"),
         auth_failed("c", "s", "viewer", "wrong_password"),
         {failed_check("viewer", "c", 4), reject("viewer", "c", "s", "wrong_password")}},
        // The fifth failure locks at once.
        {1004,
         &a,
         join_with("a", "s", "", "x"),
         auth_failed("a", "s", "viewer", "too_many_failures"),
         {failed_check("viewer", "a", 5), reject("viewer", "a", "s", "too_many_failures")}},
        // Locked: the right password is not even checked, and nothing more is counted.
        {1010,
         &b,
         join_with("b", "s", "", "secret"),
         auth_failed("b", "s", "viewer", "too_many_failures"),
         {reject("viewer", "b", "s", "too_many_failures")}},
        {1059.5,
         &p,
         join_with("p", "s", "publisher", "secret"),
         auth_failed("p", "s", "publisher", "too_many_failures"),
         {reject("publisher", "p", "s", "too_many_failures")}},
        // Another stream is not touched.
        {1059.5,
         &c,
         join_with("c", "t", "", "secret"),
         ack("c", "t", "", true, false),
         {joined("c", "t", "viewer")}},
        // The first failure is 60 s old: four count, so this one is checked (and makes five).
        {1060,
         &a,
         join_with("a", "s", "", "x"),
         auth_failed("a", "s", "viewer", "too_many_failures"),
         {failed_check("viewer", "a", 5), reject("viewer", "a", "s", "too_many_failures")}},
        {1061,
         &b,
         join_with("b", "s", "", "secret"),
         ack("b", "s", "", true, false),
         {joined("b", "s", "viewer")}},
        // That join forgave every failure.
        {1061,
         &a,
         join_with("a", "s", "", "x"),
         auth_failed("a", "s", "viewer", "wrong_password"),
         {failed_check("viewer", "a", 1), reject("viewer", "a", "s", "wrong_password")}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.at) + " s");
        now = step.at;
        expect_reply(*step.via, step.text, step.reply, step.lines);
    }
}

// Failures count per client address: one machine's wrong guesses lock out only that machine,
// while the device and every other machine still get in with the password.
TEST_F(Protection, FailuresLockOutOnlyTheAddressThatMadeThem) {
    write_file(path, secret_table({"s", "t"}));
    start();
    SignalingClient& guesser = connect("127.0.0.2");
    SignalingClient& other = connect("127.0.0.3");
    SignalingClient& device = connect();
    for (int count = 1; count <= 5; ++count) {
        SCOPED_TRACE(count);
        const char* reason = count < 5 ? "wrong_password" : "too_many_failures";
        expect_reply(
            guesser, join_with("g", "s", "publisher", "guess"),
            auth_failed("g", "s", "publisher", reason),
            {failed_check("publisher", "g", count), reject("publisher", "g", "s", reason)});
    }
    expect_reply(guesser, join_with("g", "s", "", "secret"),
                 auth_failed("g", "s", "viewer", "too_many_failures"),
                 {reject("viewer", "g", "s", "too_many_failures")});
    // Another stream is not locked for the guesser.
    expect_reply(guesser, join_with("g", "t", "", "secret"), ack("g", "t", "", true, false),
                 {joined("g", "t", "viewer")});

    expect_reply(device, join_with("p", "s", "publisher", "secret"),
                 ack("p", "s", "publisher", true, true), {joined("p", "s", "publisher")});
    // Another machine's failures start from zero, and its success forgets only its own.
    expect_reply(other, join_with("o", "s", "", "guess"),
                 auth_failed("o", "s", "viewer", "wrong_password"),
                 {failed_check("viewer", "o", 1), reject("viewer", "o", "s", "wrong_password")});
    expect_reply(other, join_with("o", "s", "", "secret"), ack("o", "s", "", true, true),
                 {joined("o", "s", "viewer")});
    expect_reply(guesser, join_with("g2", "s", "", "secret"),
                 auth_failed("g2", "s", "viewer", "too_many_failures"),
                 {reject("viewer", "g2", "s", "too_many_failures")});

    // Failures that have aged out are forgotten by the hub, not only left uncounted.
    EXPECT_EQ(hub_sizes(*server, device).join_failures, 1u);
    now = 1061;
    EXPECT_TRUE(eventually([&] { return hub_sizes(*server, device).join_failures == 0; }));
    expect_reply(guesser, join_with("g2", "s", "", "secret"), ack("g2", "s", "", true, true),
                 {joined("g2", "s", "viewer")});
}

// A publisher receives every viewer's offers and may change the password, so on a protected
// stream it must prove the password like anyone else.
TEST_F(Protection, APublisherOfAProtectedStreamMustProveThePassword) {
    const std::string table = secret_table({"s"});
    write_file(path, table);
    start();
    SignalingClient& pc = connect();
    expect_reply(pc, join_text("p", "s", "publisher"),
                 auth_failed("p", "s", "publisher", "wrong_password"),
                 {"publisher p gave no password for protected stream s",
                  reject("publisher", "p", "s", "wrong_password")});
    expect_reply(
        pc, join_with("p", "s", "publisher", "nope"),
        auth_failed("p", "s", "publisher", "wrong_password"),
        {failed_check("publisher", "p", 1), reject("publisher", "p", "s", "wrong_password")});
    // Refused, it is not the stream's publisher.
    expect_reply(pc, set_password("p", "s", "mine"), password_failed("p", "s", "not_publisher"),
                 {"p is not the publisher of stream s, set_password ignored"});
    SignalingClient& vc = connect();
    const std::string ready = R"({"type":"ready","client_id":"v","stream_id":"s"})";
    expect_reply(vc, join_with("v", "s", "", "secret"), ack("v", "s", "", true, false),
                 {joined("v", "s", "viewer")});

    // Admitted with the stored password, which stays as it was: no new salt, no save.
    expect_reply(pc, join_with("p", "s", "publisher", "secret"),
                 ack("p", "s", "publisher", true, true), {joined("p", "s", "publisher")});
    EXPECT_EQ(file_bytes(path), table);
    ASSERT_TRUE(vc.send(ready));
    EXPECT_EQ(pc.next().value_or("(nothing)"), ready);
}

TEST_F(Protection, APublishersPasswordProtectsAnOpenStream) {
    start();
    SignalingClient& pc = connect();
    expect_reply(pc, join_with("p", "s", "publisher", "pw"), ack("p", "s", "publisher", true, true),
                 {"device s password protection enabled", "credential table saved: " + path,
                  joined("p", "s", "publisher")});
    const auto text = file_bytes(path);
    ASSERT_TRUE(text);
    const ParsedCredentialTable saved = parse_credential_table(*text);
    ASSERT_EQ(saved.table.size(), 1u);
    ASSERT_EQ(saved.table.count("s"), 1u);
    EXPECT_TRUE(is_lower_hex(saved.table.at("s").salt, 32)) << saved.table.at("s").salt;
    EXPECT_TRUE(is_lower_hex(saved.table.at("s").hash, 64)) << saved.table.at("s").hash;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // An empty password leaves a stream open.
    SignalingClient& qc = connect();
    expect_reply(qc, join_with("q", "u", "publisher", ""), ack("q", "u", "publisher", false, true),
                 {joined("q", "u", "publisher")});
    EXPECT_EQ(file_bytes(path), text);

    SignalingClient& vc = connect();
    expect_reply(vc, join_text("v", "s"), auth_failed("v", "s", "viewer", "wrong_password"),
                 {"viewer v gave no password for protected stream s",
                  reject("viewer", "v", "s", "wrong_password")});
    expect_reply(vc, join_with("v", "s", "", "pw"), ack("v", "s", "", true, true),
                 {joined("v", "s", "viewer")});
}

// Refusals cost no derivation: who may set the password is settled first.
TEST_F(Protection, OnlyTheRecordedPublisherOnItsOwnConnectionMaySetThePassword) {
    start();
    SignalingClient& pc = connect();
    SignalingClient& vc = connect();
    SignalingClient& qc = connect();
    SignalingClient& other = connect();
    expect_reply(pc, join_text("p", "s", "publisher"), ack("p", "s", "publisher", false, true),
                 {joined("p", "s", "publisher")});
    expect_reply(vc, join_text("v", "s"), ack("v", "s", "", false, true),
                 {joined("v", "s", "viewer")});
    expect_reply(qc, join_text("q", "u", "publisher"), ack("q", "u", "publisher", false, true),
                 {joined("q", "u", "publisher")});

    const struct {
        const char* name;
        SignalingClient* via;
        std::string text;
        std::string reply;
        std::vector<std::string> lines;
    } cases[] = {
        {"a viewer of the stream",
         &vc,
         set_password("v", "s", "pw"),
         password_failed("v", "s", "not_publisher"),
         {"v is not the publisher of stream s, set_password ignored"}},
        {"the publisher of another stream",
         &qc,
         set_password("q", "s", "pw"),
         password_failed("q", "s", "not_publisher"),
         {"q is not the publisher of stream s, set_password ignored"}},
        {"a stream without publisher",
         &pc,
         set_password("p", "nobody", "pw"),
         password_failed("p", "nobody", "not_publisher"),
         {"p is not the publisher of stream nobody, set_password ignored"}},
        {"no stream named: the default one",
         &pc,
         R"({"type":"set_password","client_id":"p","password":"pw"})",
         password_failed("p", "default", "not_publisher"),
         {"p is not the publisher of stream default, set_password ignored"}},
        // The publisher's id from a connection it did not join through: told, but not logged.
        {"a fresh connection",
         &other,
         set_password("p", "s", "pw"),
         password_failed("p", "s", "not_publisher"),
         {}},
        {"another publisher's connection",
         &qc,
         set_password("p", "s", "pw"),
         password_failed("p", "s", "not_publisher"),
         {}},
        {"a password of 257 bytes",
         &pc,
         set_password("p", "s", std::string(257, 'x')),
         password_failed("p", "s", "bad_request"),
         {}},
        {"a password of 257 decoded bytes",
         &pc,
         set_password("p", "s", std::string(255, 'x') + "\\u00e9"),
         password_failed("p", "s", "bad_request"),
         {}},
        {"ids that need escaping",
         &vc,
         set_password(R"(a\"b)", R"(s\"t)", "pw"),
         password_failed(R"(a\"b)", R"(s\"t)", "not_publisher"),
         {R"(a"b is not the publisher of stream s"t, set_password ignored)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_reply(*c.via, c.text, c.reply, c.lines);
    }
    EXPECT_EQ(file_bytes(path), std::nullopt);
    SignalingClient& late = connect();
    expect_reply(late, join_text("w", "s"), ack("w", "s", "", false, true),
                 {joined("w", "s", "viewer")});
}

TEST_F(Protection, APublisherThatLeftMayNoLongerSetThePassword) {
    start();
    SignalingClient& pc = connect();
    SignalingClient& qc = connect();
    SignalingClient& rc = connect();
    SignalingClient& r2c = connect();
    SignalingClient& other = connect();
    expect_reply(pc, join_text("p", "s", "publisher"), ack("p", "s", "publisher", false, true),
                 {joined("p", "s", "publisher")});
    expect_reply(qc, join_text("q", "t", "publisher"), ack("q", "t", "publisher", false, true),
                 {joined("q", "t", "publisher")});
    expect_reply(rc, join_text("r", "u", "publisher"), ack("r", "u", "publisher", false, true),
                 {joined("r", "u", "publisher")});
    expect_reply(r2c, join_text("r2", "u", "publisher"), ack("r2", "u", "publisher", false, true),
                 {joined("r2", "u", "publisher")});

    // p leaves its stream but stays on its connection.
    ASSERT_TRUE(pc.send(R"({"type":"leave","client_id":"p","stream_id":"s"})"));
    expect_reply(pc, set_password("p", "s", "pw"), password_failed("p", "s", "not_publisher"),
                 {"p is not the publisher of stream s, set_password ignored"});
    // q's connection ends; its id sent through another one is not its publisher any more.
    ASSERT_TRUE(qc.close());
    log->until("connection closed");
    expect_reply(other, set_password("q", "t", "pw"), password_failed("q", "t", "not_publisher"),
                 {"q is not the publisher of stream t, set_password ignored"});
    // r was replaced by a later publisher.
    expect_reply(rc, set_password("r", "u", "pw"), password_failed("r", "u", "not_publisher"),
                 {"r is not the publisher of stream u, set_password ignored"});
    EXPECT_EQ(file_bytes(path), std::nullopt);
}

TEST_F(Protection, ThePublisherSetsChangesAndRemovesThePassword) {
    start();
    SignalingClient& pc = connect();
    expect_reply(pc, join_text("p", "s", "publisher"), ack("p", "s", "publisher", false, true),
                 {joined("p", "s", "publisher")});

    const std::string longest(256, 'x');
    std::vector<std::string> salts;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        expect_reply(pc, set_password("p", "s", longest), password_set("p", "s", true),
                     {"device s password protection enabled", "credential table saved: " + path});
        const auto text = file_bytes(path);
        ASSERT_TRUE(text);
        const ParsedCredentialTable saved = parse_credential_table(*text);
        ASSERT_EQ(saved.table.count("s"), 1u);
        salts.push_back(saved.table.at("s").salt);
    }
    // Equal salts would show in the file that the password is the same.
    EXPECT_NE(salts[0], salts[1]);

    SignalingClient& vc = connect();
    expect_reply(vc, join_with("v", "s", "", longest), ack("v", "s", "", true, true),
                 {joined("v", "s", "viewer")});

    expect_reply(pc, set_password("p", "s", ""), password_set("p", "s", false),
                 {"device s password protection removed", "credential table saved: " + path});
    EXPECT_EQ(file_bytes(path), "{\n\n}\n");

    // Nothing to remove: nothing logged, nothing written.
    std::filesystem::remove(path);
    expect_reply(pc, set_password("p", "s", std::nullopt), password_set("p", "s", false), {});
    expect_reply(pc, set_password("p", "s", ""), password_set("p", "s", false), {});
    EXPECT_EQ(file_bytes(path), std::nullopt);

    SignalingClient& wc = connect();
    expect_reply(wc, join_text("w", "s"), ack("w", "s", "", false, true),
                 {joined("w", "s", "viewer")});
}

// Without a salt no password is stored: what the table held stays, the join is admitted with an
// ack that says so, and a request to set the password is answered as failed.
TEST_F(Protection, WhenTheRandomSourceFailsTheTableStaysAsItWas) {
    const std::string table = secret_table({"k"});
    write_file(path, table);
    TestServer::Config config;
    config.random_source = [](std::uint32_t&) { return false; };
    start(std::move(config));
    SignalingClient& pc = connect();
    SignalingClient& qc = connect();
    SignalingClient& vc = connect();

    const std::string no_salt = ": no random bytes for a salt";
    expect_reply(pc, join_with("p", "s", "publisher", "pw"),
                 ack("p", "s", "publisher", false, true),
                 {"device s could not be protected" + no_salt, joined("p", "s", "publisher")});
    expect_reply(pc, set_password("p", "s", "pw"), password_failed("p", "s", "storage_failed"),
                 {"device s could not be protected" + no_salt});
    expect_reply(qc, join_with("q", "k", "publisher", "secret"),
                 ack("q", "k", "publisher", true, true), {joined("q", "k", "publisher")});
    expect_reply(qc, set_password("q", "k", "changed"), password_failed("q", "k", "storage_failed"),
                 {"device k could not be protected" + no_salt});
    EXPECT_EQ(file_bytes(path), table);
    expect_reply(vc, join_with("v", "k", "", "secret"), ack("v", "k", "", true, true),
                 {joined("v", "k", "viewer")});

    // Removing needs no salt.
    expect_reply(qc, set_password("q", "k", ""), password_set("q", "k", false),
                 {"device k password protection removed", "credential table saved: " + path});
    EXPECT_EQ(file_bytes(path), "{\n\n}\n");
}

// A change that cannot be saved is not made: the server never claims a protection that a restart
// would lose, nor drops one the file still holds.
TEST_F(Protection, AChangeThatCannotBeSavedIsNotMade) {
    const std::string in_missing_directory = dir + "/missing/credentials.json";
    const struct {
        const char* name;
        std::string table_path;
        std::function<void(const std::string& table_path)> prepare;
        std::string line;
    } cases[] = {
        {"the directory does not exist", in_missing_directory, [](const std::string&) {},
         "failed to write credential table (cannot open temp file): " + in_missing_directory +
             ".tmp"},
        {"the temporary path is a directory", path,
         [](const std::string& table_path) {
             write_file(table_path, secret_table({"old"}));
             std::filesystem::create_directory(table_path + ".tmp");
         },
         "failed to write credential table (cannot open temp file): " + path + ".tmp"},
        {"the table path is a directory that is not empty", path,
         [](const std::string& table_path) {
             std::filesystem::create_directory(table_path);
             write_file(table_path + "/keep", "keep");
         },
         "failed to write credential table (rename): " + path + ".tmp"},
    };
    const std::string not_saved = ": the credential table could not be saved";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + ".tmp");
        c.prepare(c.table_path);
        const auto before = file_bytes(c.table_path);
        TestServer::Config config;
        config.credentials_path = c.table_path;
        start(std::move(config));

        SignalingClient& pc = connect();
        expect_reply(
            pc, join_with("p", "s", "publisher", "pw"), ack("p", "s", "publisher", false, true),
            {c.line, "device s could not be protected" + not_saved, joined("p", "s", "publisher")});
        expect_reply(pc, set_password("p", "s", "pw"), password_failed("p", "s", "storage_failed"),
                     {c.line, "device s could not be protected" + not_saved});
        EXPECT_EQ(file_bytes(c.table_path), before);
        SignalingClient& vc = connect();
        expect_reply(vc, join_text("v", "s"), ack("v", "s", "", false, true),
                     {joined("v", "s", "viewer")});
    }

    // The last failure left its temporary file; it is readable by the owner only, and the next
    // save that succeeds takes its place.
    const std::string temp = path + ".tmp";
    const auto left = file_bytes(temp);
    ASSERT_TRUE(left);
    EXPECT_EQ(parse_credential_table(*left).table.count("s"), 1u);
    struct stat status {};
    ASSERT_EQ(stat(temp.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    std::filesystem::remove_all(path);
    expect_reply(*clients.front(), set_password("p", "s", "pw"), password_set("p", "s", true),
                 {"device s password protection enabled", "credential table saved: " + path});
    EXPECT_FALSE(std::filesystem::exists(temp));

    // A removal that cannot be saved leaves the protection in force.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    write_file(path + "/keep", "keep");
    expect_reply(*clients.front(), set_password("p", "s", ""),
                 password_failed("p", "s", "storage_failed"),
                 {"failed to write credential table (rename): " + temp,
                  "device s protection could not be removed" + not_saved});
    SignalingClient& late = connect();
    expect_reply(late, join_text("w", "s"), auth_failed("w", "s", "viewer", "wrong_password"),
                 {"viewer w gave no password for protected stream s",
                  reject("viewer", "w", "s", "wrong_password")});
}

// Anyone may protect a fresh stream, and each protection takes a place in the table for good:
// new protections are limited per address within a window, and the table has a size bound.
// Past either, the publisher is admitted to its stream unprotected and told so; changing the
// password of a stream that is protected already is not a new protection.
TEST_F(Protection, NewProtectionsAreLimitedPerAddressAndByTheTablesSize) {
    TestServer::Config config;
    config.limits.hub.max_new_protections_per_address = 2;
    config.limits.hub.max_protected_streams = 3;
    start(std::move(config));
    SignalingClient& one = connect("127.0.0.2");
    SignalingClient& two = connect("127.0.0.3");
    const auto protects = [&](SignalingClient& via, const std::string& client,
                              const std::string& stream) {
        expect_reply(via, join_with(client, stream, "publisher", "pw"),
                     ack(client, stream, "publisher", true, true),
                     {"device " + stream + " password protection enabled",
                      "credential table saved: " + path, joined(client, stream, "publisher")});
    };
    const auto refused = [&](SignalingClient& via, const std::string& client,
                             const std::string& stream, const std::string& why) {
        expect_reply(via, join_with(client, stream, "publisher", "pw"),
                     ack(client, stream, "publisher", false, true),
                     {"device " + stream + " could not be protected: " + why,
                      joined(client, stream, "publisher")});
        expect_reply(via, set_password(client, stream, "pw"),
                     password_failed(client, stream, "limit_reached"),
                     {"device " + stream + " could not be protected: " + why});
    };
    const std::string too_many = "too many new protections from the same address";
    const std::string full = "the credential table is full";

    protects(one, "a", "s1");
    now = 1100;
    protects(one, "b", "s2");
    refused(one, "c", "s3", too_many);
    // Not new: changing the password of a protected stream.
    expect_reply(one, set_password("a", "s1", "changed"), password_set("a", "s1", true),
                 {"device s1 password protection enabled", "credential table saved: " + path});
    protects(two, "d", "t1");
    refused(two, "e", "t2", full);

    // A place in the table comes free, and the first protection has left the window.
    expect_reply(one, set_password("b", "s2", ""), password_set("b", "s2", false),
                 {"device s2 password protection removed", "credential table saved: " + path});
    now = 1600;
    protects(one, "f", "s4");
    // Room in the table again, but removing a protection gives back no new one.
    expect_reply(one, set_password("f", "s4", ""), password_set("f", "s4", false),
                 {"device s4 password protection removed", "credential table saved: " + path});
    refused(one, "c", "s3", too_many);
    EXPECT_EQ(hub_sizes(*server, one).new_protections, 2u);
    now = 1700;
    EXPECT_TRUE(eventually([&] { return hub_sizes(*server, one).new_protections == 1; }));
    EXPECT_EQ(parse_credential_table(file_bytes(path).value_or("")).table.size(), 2u);
}

// One address, and one network (a /24), may hold only so many places in the table, whatever the
// pace of its protections: a machine that keeps protecting streams cannot fill the table and shut
// every later device out. Each entry keeps the address that made it, so the shares hold across a
// restart; entries of older tables keep none and count for no one.
TEST_F(Protection, AnAddressAndANetworkHoldOnlyAShareOfTheTable) {
    write_file(path, secret_table({"old"}));
    TestServer::Config config;
    config.limits.hub.max_protections_per_address = 2;
    config.limits.hub.max_protections_per_network = 3;
    start(config);
    const auto protects = [&](SignalingClient& via, const std::string& client,
                              const std::string& stream) {
        expect_reply(via, join_with(client, stream, "publisher", "pw"),
                     ack(client, stream, "publisher", true, true),
                     {"device " + stream + " password protection enabled",
                      "credential table saved: " + path, joined(client, stream, "publisher")});
    };
    const auto refused = [&](SignalingClient& via, const std::string& client,
                             const std::string& stream, const std::string& why) {
        expect_reply(via, join_with(client, stream, "publisher", "pw"),
                     ack(client, stream, "publisher", false, true),
                     {"device " + stream + " could not be protected: " + why,
                      joined(client, stream, "publisher")});
    };
    const std::string per_address = "too many protected devices from the same address";
    const std::string per_network = "too many protected devices from the same network";

    SignalingClient& one = connect("127.0.5.1");
    protects(one, "a", "s1");
    protects(one, "b", "s2");
    refused(one, "c", "s3", per_address);
    SignalingClient& neighbour = connect("127.0.5.2");
    protects(neighbour, "d", "t1");
    refused(neighbour, "e", "t2", per_network);
    SignalingClient& elsewhere = connect("127.0.6.1");
    protects(elsewhere, "f", "u1");
    // A new password keeps the entry's place, and whose it is.
    expect_reply(one, set_password("a", "s1", "changed"), password_set("a", "s1", true),
                 {"device s1 password protection enabled", "credential table saved: " + path});
    const CredentialTable saved = parse_credential_table(file_bytes(path).value_or("")).table;
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved.at("old").origin, "");
    EXPECT_EQ(saved.at("s1").origin, "127.0.5.1");
    EXPECT_EQ(saved.at("s2").origin, "127.0.5.1");
    EXPECT_EQ(saved.at("t1").origin, "127.0.5.2");
    EXPECT_EQ(saved.at("u1").origin, "127.0.6.1");

    // After a restart the places are counted from the table; one given back is free again.
    stop();
    start(config);
    SignalingClient& again = connect("127.0.5.1");
    refused(again, "c", "s3", per_address);
    expect_reply(again, join_with("b", "s2", "publisher", "pw"),
                 ack("b", "s2", "publisher", true, true), {joined("b", "s2", "publisher")});
    expect_reply(again, set_password("b", "s2", ""), password_set("b", "s2", false),
                 {"device s2 password protection removed", "credential table saved: " + path});
    protects(again, "g", "s4");
}

// Every password change is a derivation and a synced rewrite of the whole table: one address
// changes one stream's password only so often. Refusals are not counted, and the window moves.
TEST_F(Protection, PasswordChangesOfAStreamFromOneAddressHaveARate) {
    TestServer::Config config;
    config.limits.hub.max_password_changes = 2;
    config.limits.hub.password_change_window_seconds = 600;
    start(config);
    SignalingClient& pc = connect();
    expect_reply(pc, join_with("p", "s", "publisher", "one"),
                 ack("p", "s", "publisher", true, true),
                 {"device s password protection enabled", "credential table saved: " + path,
                  joined("p", "s", "publisher")});
    const std::string too_many = "too many password changes from the same address";
    for (const char* password : {"two", "three"}) {
        expect_reply(pc, set_password("p", "s", password), password_set("p", "s", true),
                     {"device s password protection enabled", "credential table saved: " + path});
    }
    expect_reply(pc, set_password("p", "s", "four"), password_failed("p", "s", "limit_reached"),
                 {"device s could not be protected: " + too_many});
    expect_reply(pc, set_password("p", "s", ""), password_failed("p", "s", "limit_reached"),
                 {"device s protection could not be removed: " + too_many});
    // Another stream's changes count apart.
    SignalingClient& qc = connect();
    expect_reply(qc, join_with("q", "u", "publisher", "one"),
                 ack("q", "u", "publisher", true, true),
                 {"device u password protection enabled", "credential table saved: " + path,
                  joined("q", "u", "publisher")});
    expect_reply(qc, set_password("q", "u", "two"), password_set("q", "u", true),
                 {"device u password protection enabled", "credential table saved: " + path});
    now = 1000 + 600;
    expect_reply(pc, set_password("p", "s", "four"), password_set("p", "s", true),
                 {"device s password protection enabled", "credential table saved: " + path});
}

// An attempt counts toward the limit even when its save fails: a table that cannot be written
// does not give one address a derivation and a write attempt without end.
TEST_F(Protection, FailedProtectionsCountTowardTheLimitToo) {
    TestServer::Config config;
    config.credentials_path = dir + "/missing/credentials.json";
    config.limits.hub.max_new_protections_per_address = 2;
    start(std::move(config));
    SignalingClient& pc = connect();
    const std::string failed_save =
        "failed to write credential table (cannot open temp file): " + dir +
        "/missing/credentials.json.tmp";
    for (const std::string stream : {"s1", "s2"}) {
        expect_reply(pc, join_with("p", stream, "publisher", "pw"),
                     ack("p", stream, "publisher", false, true),
                     {failed_save,
                      "device " + stream +
                          " could not be protected: the credential table could not be saved",
                      joined("p", stream, "publisher")});
    }
    expect_reply(pc, join_with("p", "s3", "publisher", "pw"),
                 ack("p", "s3", "publisher", false, true),
                 {"device s3 could not be protected: too many new protections from the same "
                  "address",
                  joined("p", "s3", "publisher")});
}

// A table that did not load whole (some entry unusable) is never silently replaced: the first
// save keeps it aside under a name that says so, with every byte of it, and the table written
// holds what could be loaded and the change.
TEST_F(Protection, ATableThatDidNotLoadWholeIsKeptAsideBeforeTheFirstSave) {
    const std::string damaged = secret_table({"cam"}).substr(0, secret_table({"cam"}).size() - 2) +
                                R"(, "door": {"salt": "00"}})" + "\n";
    write_file(path, damaged);
    start();
    SignalingClient& pc = connect();
    ASSERT_TRUE(pc.send(join_with("p", "new", "publisher", "pw")));
    EXPECT_EQ(pc.next(kReplyWait).value_or("(nothing)"), ack("p", "new", "publisher", true, true));
    const std::vector<std::string> lines = without_receipts(log->through(pc));
    ASSERT_EQ(lines.size(), 4u);
    const std::string kept_prefix = "credential table did not load whole, kept aside as: ";
    ASSERT_EQ(lines[0].rfind(kept_prefix + path + ".unloaded-", 0), 0u) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"device new password protection enabled",
                                        "credential table saved: " + path,
                                        joined("p", "new", "publisher")}));
    EXPECT_EQ(file_bytes(lines[0].substr(kept_prefix.size())), damaged);
    const CredentialTable saved = parse_credential_table(file_bytes(path).value_or("")).table;
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved.count("cam"), 1u);

    // Only the first save: the file written since then loaded whole.
    expect_reply(pc, set_password("p", "new", "again"), password_set("p", "new", true),
                 {"device new password protection enabled", "credential table saved: " + path});
}

// Stream ids are any bytes a client chose; after a restart each must name its stream again.
TEST_F(Protection, ProtectionSurvivesARestart) {
    start();
    // q, a quote, a backslash, the byte 0x01 and an e with an acute accent, escaped the way the
    // server escapes them; and as the log shows them.
    const std::string odd = "q\\\"\\\\\\u0001\xc3\xa9";
    const std::string odd_logged = "q\"\\\\\\x01\xc3\xa9";

    SignalingClient& pc = connect();
    expect_reply(pc, join_with("p", "cam", "publisher", "one"),
                 ack("p", "cam", "publisher", true, true),
                 {"device cam password protection enabled", "credential table saved: " + path,
                  joined("p", "cam", "publisher")});
    SignalingClient& qc = connect();
    expect_reply(qc, join_text("q", odd, "publisher"), ack("q", odd, "publisher", false, true),
                 {joined("q", odd_logged, "publisher")});
    expect_reply(qc, set_password("q", odd, "two"), password_set("q", odd, true),
                 {"device " + odd_logged + " password protection enabled",
                  "credential table saved: " + path});
    const auto saved = file_bytes(path);

    start();
    const struct {
        std::string client;
        std::string stream;
        std::string password;
        std::string reply;
        std::vector<std::string> lines;
    } joins[] = {
        {"v1", "cam", "one", ack("v1", "cam", "", true, false), {joined("v1", "cam", "viewer")}},
        {"v2", odd, "two", ack("v2", odd, "", true, false), {joined("v2", odd_logged, "viewer")}},
        {"v3",
         "cam",
         "two",
         auth_failed("v3", "cam", "viewer", "wrong_password"),
         {failed_check("viewer", "v3", 1), reject("viewer", "v3", "cam", "wrong_password")}},
        {"v4",
         odd,
         "one",
         auth_failed("v4", odd, "viewer", "wrong_password"),
         {failed_check("viewer", "v4", 1), reject("viewer", "v4", odd_logged, "wrong_password")}},
    };
    for (const auto& join : joins) {
        SCOPED_TRACE(join.client);
        SignalingClient& client = connect();
        expect_reply(client, join_with(join.client, join.stream, "", join.password), join.reply,
                     join.lines);
    }
    EXPECT_EQ(file_bytes(path), saved);
}

}  // namespace
}  // namespace pairhub::test
