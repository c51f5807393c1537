// The credential table survives the server being killed at any moment: whatever instant the kill
// lands on (while deriving a hash, writing the temporary file, renaming it), the table file is
// whole, and the next start loads every protected device with either its confirmed or its
// pending password.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "auth/credential_table.h"
#include "server_process.h"
#include "support/ws_client.h"

namespace process_test {
namespace {

using pairhub::test::read_bytes;
using pairhub::test::WsClient;

constexpr int kPublishers = 3;
// Entries the table holds besides the publishers' own: every save rewrites them all, so a save
// lasts long enough for kills to land inside it.
constexpr int kFillers = 2000;
// At most this many rounds of password changes before each kill; the kill comes far sooner.
constexpr int kMaxChanges = 200;

std::string publisher_ack(const std::string& client, const std::string& stream) {
    return R"({"type":"ack","client_id":")" + client + R"(","message":"joined stream )" + stream +
           R"(","stream_id":")" + stream +
           R"(","role":"publisher","protected":true,"publisher_online":true})";
}

// A device that keeps changing its stream's password, one change in flight at a time.
struct Publisher {
    std::string client;
    std::string stream;
    std::unique_ptr<WsClient> ws;
    // The password the server last confirmed, and the one it may have stored since without
    // saying so.
    std::string confirmed;
    std::optional<std::string> pending;

    // Connects and joins with the password that must be the stored one: the confirmed one, or
    // else the pending one. The server has just started, so one failure cannot lock the stream.
    ::testing::AssertionResult join(int port) {
        ws = std::make_unique<WsClient>();
        if (!ws->connect(static_cast<unsigned short>(port))) {
            return ::testing::AssertionFailure() << client << " could not connect";
        }
        std::vector<std::string> candidates = {confirmed};
        if (pending) {
            candidates.push_back(*pending);
        }
        std::string replies;
        for (const std::string& password : candidates) {
            const std::string text = R"({"type":"join","client_id":")" + client +
                                     R"(","stream_id":")" + stream +
                                     R"(","role":"publisher","password":")" + password + R"("})";
            if (!ws->send(text)) {
                return ::testing::AssertionFailure() << client << " could not send its join";
            }
            const auto reply = ws->read_skipping_pings(kReplyTimeout);
            if (reply == publisher_ack(client, stream)) {
                confirmed = password;
                pending.reset();
                return ::testing::AssertionSuccess();
            }
            replies += "\n  " + reply.value_or("(nothing)");
        }
        return ::testing::AssertionFailure()
               << client << " was admitted with none of its passwords; replies:" << replies;
    }

    bool request_change(const std::string& password) {
        pending = password;
        return ws->send(R"({"type":"set_password","client_id":")" + client + R"(","stream_id":")" +
                        stream + R"(","password":")" + password + R"("})");
    }

    // False once the server is gone.
    bool await_change() {
        const auto reply = ws->read_skipping_pings(kReplyTimeout);
        if (!reply) {
            return false;
        }
        EXPECT_EQ(*reply, R"({"type":"password_set","client_id":")" + client +
                              R"(","stream_id":")" + stream + R"(","protected":true})");
        confirmed = *pending;
        pending.reset();
        return true;
    }
};

TEST(CredentialCrash, AKillAtAnyMomentLeavesAWholeTable) {
    TemporaryDirectory temp;
    const std::string table = temp.path() + "/credentials.json";
    const auto arguments = [&](int port) -> std::vector<std::string> {
        return {"--no-web", "--credentials", table, "--port", std::to_string(port)};
    };

    std::set<std::string> streams;
    pairhub::CredentialTable fillers;
    for (int i = 0; i < kFillers; ++i) {
        const std::string id = "filler-" + std::to_string(i);
        // Never checked: any hex texts of the right lengths serve.
        fillers[id] = pairhub::CredentialEntry{std::string(32, 'a'), std::string(64, 'b')};
        streams.insert(id);
    }
    temp.write_file("credentials.json", pairhub::format_credential_table(fillers));

    std::array<Publisher, kPublishers> publishers;
    for (int i = 0; i < kPublishers; ++i) {
        publishers[i].client = "pub" + std::to_string(i);
        publishers[i].stream = "dev" + std::to_string(i);
        // An open stream takes the publisher's password as its first.
        publishers[i].confirmed = "first-" + std::to_string(i);
        streams.insert(publishers[i].stream);
    }

    auto server = start_server(arguments);
    ASSERT_TRUE(server);
    for (Publisher& publisher : publishers) {
        ASSERT_TRUE(publisher.join(server->port));
    }

    // Each round lets the changes run for a different time before the kill.
    const std::chrono::milliseconds kill_after[] = {0ms, 35ms, 90ms, 180ms, 420ms};
    for (std::size_t round = 0; round < std::size(kill_after); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = server->process->pid();
        std::thread killer([pid, delay = kill_after[round]] {
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
        });
        bool running = true;
        for (int change = 0; running && change < kMaxChanges; ++change) {
            for (int i = 0; i < kPublishers; ++i) {
                publishers[i].request_change("r" + std::to_string(round) + "-c" +
                                             std::to_string(change) + "-p" + std::to_string(i));
            }
            for (Publisher& publisher : publishers) {
                running = running && publisher.await_change();
            }
        }
        killer.join();
        const auto status = server->process->wait_for_exit(kExitTimeout);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->exited) << status->describe();
        EXPECT_EQ(status->signal, SIGKILL) << status->describe();

        const pairhub::ParsedCredentialTable parsed =
            pairhub::parse_credential_table(read_bytes(table));
        EXPECT_FALSE(parsed.unreadable);
        std::set<std::string> ids;
        for (const auto& [id, entry] : parsed.table) {
            ids.insert(id);
            EXPECT_EQ(entry.salt.size(), 32u) << id;
            EXPECT_EQ(entry.hash.size(), 64u) << id;
        }
        std::vector<std::string> missing;
        std::vector<std::string> extra;
        std::set_difference(streams.begin(), streams.end(), ids.begin(), ids.end(),
                            std::back_inserter(missing));
        std::set_difference(ids.begin(), ids.end(), streams.begin(), streams.end(),
                            std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front();
        EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected, first " << extra.front();

        // A temporary file the kill left behind plays no part in the start. Kills seldom land
        // inside a save, so when none was left one is planted, naming a device of its own.
        if (!std::filesystem::exists(table + ".tmp")) {
            temp.write_file("credentials.json.tmp",
                            pairhub::format_credential_table(
                                {{"planted", pairhub::CredentialEntry{std::string(32, 'c'),
                                                                      std::string(64, 'd')}}}));
        }
        server = start_server(arguments);
        ASSERT_TRUE(server);
        const std::vector<std::string> started = log_messages(server->startup_stderr);
        EXPECT_NE(std::find(started.begin(), started.end(),
                            "credential table loaded: " + table + " (" +
                                std::to_string(kPublishers + kFillers) + " protected devices)"),
                  started.end())
            << server->startup_stderr;
        for (Publisher& publisher : publishers) {
            EXPECT_TRUE(publisher.join(server->port));
        }
    }
    for (Publisher& publisher : publishers) {
        publisher.ws.reset();
    }
    stop_server(*server, SIGTERM);
}

}  // namespace
}  // namespace process_test
