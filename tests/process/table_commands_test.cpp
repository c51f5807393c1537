// The operator's commands on the credential table, run as the binary: what they print, the exit
// code, what the table holds afterwards, and that they leave alone a table a running server
// would write back over.

#include <signal.h>

#include <gtest/gtest.h>

#include "server_process.h"

namespace process_test {
namespace {

using pairhub::test::read_bytes;

const std::string kHash(64, 'a');
const std::string kSalt(32, 'b');

std::string entry(const std::string& stream, const std::string& origin) {
    return "\"" + stream + "\":{\"hash\":\"" + kHash + "\",\"salt\":\"" + kSalt + "\"" +
           (origin.empty() ? "" : ",\"origin\":\"" + origin + "\"") + "}";
}

struct Outcome {
    int code = -1;
    std::string out;
    std::string errors;
};

Outcome run(const std::vector<std::string>& arguments) {
    ChildProcess process(server_binary(), arguments);
    const auto status = process.wait_for_exit(kExitTimeout);
    Outcome outcome;
    if (status && status->exited) {
        outcome.code = status->code;
    }
    outcome.out = process.stdout_text();
    outcome.errors = process.stderr_text();
    return outcome;
}

TEST(TableCommands, ListAndRemoveOnAStoppedServersTable) {
    TemporaryDirectory folder;
    const std::string table = folder.path() + "/credentials.json";
    // An old entry without origin, a new one, and an id that would break a line if written raw.
    folder.write_private_file("credentials.json", "{" + entry("cam-1", "") + "," +
                                                      entry("cam-2", "192.168.1.23") + "," +
                                                      entry("two\\nlines", "10.0.0.7") + "}");

    Outcome listed = run({"--credentials", table, "--list-protections"});
    EXPECT_EQ(listed.code, 0) << listed.errors;
    EXPECT_EQ(listed.out, "cam-1\t-\ncam-2\t192.168.1.23\ntwo\\nlines\t10.0.0.7\n");

    Outcome removed = run({"--credentials", table, "--remove-protection", "cam-2"});
    EXPECT_EQ(removed.code, 0) << removed.errors;
    EXPECT_EQ(removed.out, "protection of stream cam-2 removed: " + table + "\n");
    listed = run({"--credentials", table, "--list-protections"});
    EXPECT_EQ(listed.out, "cam-1\t-\ntwo\\nlines\t10.0.0.7\n");

    removed = run({"--credentials", table, "--remove-protection", "cam-2"});
    EXPECT_EQ(removed.code, 1);
    // After the loader's own line on the table.
    const std::string refusal = "stream cam-2 is not protected in " + table + "\n";
    EXPECT_TRUE(removed.errors.ends_with(refusal)) << removed.errors;
}

TEST(TableCommands, ATableThatDidNotLoadWholeIsNotRewritten) {
    TemporaryDirectory folder;
    const std::string table = folder.path() + "/credentials.json";
    const std::string broken = "{" + entry("cam-1", "") + ",\"cam-2\":{\"hash\":\"zz\"}}";
    folder.write_private_file("credentials.json", broken);

    const Outcome removed = run({"--credentials", table, "--remove-protection", "cam-1"});
    EXPECT_EQ(removed.code, 1);
    EXPECT_NE(removed.errors.find("did not load whole, so it is not rewritten"), std::string::npos)
        << removed.errors;
    EXPECT_EQ(read_bytes(table), broken);
}

// A running server keeps its own copy of the table and would write a removed entry back at its
// next change: the removal is refused while it runs, and works once it has stopped.
TEST(TableCommands, RemovalWaitsForTheServerToStop) {
    TemporaryDirectory folder;
    const std::string table = folder.path() + "/credentials.json";
    const std::string contents = "{" + entry("cam-1", "10.0.0.7") + "}";
    folder.write_private_file("credentials.json", contents);
    auto server = start_server([&](int port) {
        return std::vector<std::string>{"--port", std::to_string(port), "--no-web", "--credentials",
                                        table};
    });
    ASSERT_TRUE(server);

    Outcome removed = run({"--credentials", table, "--remove-protection", "cam-1"});
    EXPECT_EQ(removed.code, 1);
    EXPECT_EQ(removed.errors, "a server is running on this credential table (it holds " + table +
                                  ".lock); stop it first: " + table + "\n");
    EXPECT_EQ(read_bytes(table), contents);
    // Looking is harmless, so the list works all the same.
    EXPECT_EQ(run({"--credentials", table, "--list-protections"}).out, "cam-1\t10.0.0.7\n");

    stop_server(*server, SIGTERM);
    removed = run({"--credentials", table, "--remove-protection", "cam-1"});
    EXPECT_EQ(removed.code, 0) << removed.errors;
    EXPECT_EQ(run({"--credentials", table, "--list-protections"}).out, "");
}

}  // namespace
}  // namespace process_test
