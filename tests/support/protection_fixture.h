#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/signaling_client.h"
#include "support/temporary_directory.h"

namespace pairhub::test {

// "secret" under this salt, computed independently of this code base: tables written by the
// tests cost no derivation.
inline constexpr char kSalt[] = "00112233445566778899aabbccddeeff";
inline constexpr char kSecretHash[] =
    "0a2d8bfa7f0274de0c3c4d55596b732e305db806fc9497cb836ef4d0892592ce";

// A password check takes a derivation of 120000 rounds, slow under the sanitizers: replies to
// joins get this long.
inline constexpr auto kReplyWait = 10s;

// Messages and log lines with the values written as given: plain, or escaped exactly as the
// server escapes.
std::string join_with(std::string_view client, std::string_view stream, std::string_view role,
                      std::optional<std::string_view> password);
std::string set_password(std::string_view client, std::string_view stream,
                         std::optional<std::string_view> password);
std::string ack(std::string_view client, std::string_view stream, std::string_view role,
                bool is_protected, bool publisher_online);
std::string auth_failed(std::string_view client, std::string_view stream, std::string_view role,
                        std::string_view reason);
std::string password_set(std::string_view client, std::string_view stream, bool is_protected);
std::string password_failed(std::string_view client, std::string_view stream,
                            std::string_view reason);
std::string failed_check(std::string_view who, std::string_view client, int count);
std::string reject(std::string_view who, std::string_view client, std::string_view stream,
                   std::string_view reason);
std::string joined(std::string_view client, std::string_view stream, std::string_view role);

// The bytes of a regular file; nothing for anything else.
std::optional<std::string> file_bytes(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// A table protecting each of the streams with "secret".
std::string secret_table(std::initializer_list<std::string> streams);
bool is_lower_hex(const std::string& text, std::size_t length);

// A server on a credential table in a directory of the test's own, with a clock the test moves
// (it starts at 1000 s). Started by each test, so the table can be prepared first; started
// again, it loads the table anew, as after a restart.
class Protection : public ::testing::Test {
  protected:
    ~Protection() override { stop(); }

    void start(TestServer::Config config = {});
    // Clients first: they name the server they were connected to.
    void stop();
    // `source`: another 127.x.y.z address, for a client on another machine.
    SignalingClient& connect(std::string_view source = {});
    // Sends `text` through `via`: the reply must be the next message there, and the log must show
    // `lines` (receipts left out).
    void expect_reply(SignalingClient& via, const std::string& text, const std::string& reply,
                      const std::vector<std::string>& lines);

    TemporaryDirectory temp;
    const std::string dir = temp.path();
    const std::string path = dir + "/credentials.json";
    std::atomic<double> now{1000};
    std::unique_ptr<TestServer> server;
    std::optional<HubLog> log;
    std::vector<std::unique_ptr<SignalingClient>> clients;
};

}  // namespace pairhub::test
