/*
 * Gives tests the exact JSON messages and log lines to send or expect, helpers for credential
 * files, and a fixture that runs a server on such a file. The text builders paste their values in
 * unchanged, so the caller does any escaping. In the fixture, start builds the server and then the
 * log reader on it, connect adds clients, and expect_reply checks one exchange in both the
 * client's messages and the log. stop takes these apart in the reverse order.
 */
#include "support/protection_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/credential_table.h"

namespace pairhub::test {

std::string join_with(std::string_view client, std::string_view stream, std::string_view role,
                      std::optional<std::string_view> password) {
    std::string text = join_text(client, stream, role);
    if (password) {
        // Goes in just before the last character, so the join text has to end with its closing
        // brace.
        text.insert(text.size() - 1, R"(,"password":")" + std::string(*password) + '"');
    }
    return text;
}

std::string set_password(std::string_view client, std::string_view stream,
                         std::optional<std::string_view> password) {
    std::string text = R"({"type":"set_password","client_id":")" + std::string(client) +
                       R"(","stream_id":")" + std::string(stream) + '"';
    // No password leaves the member out altogether, while an empty one is sent as "password":"",
    // so tests can tell the two requests apart.
    if (password) {
        text += R"(,"password":")" + std::string(*password) + '"';
    }
    return text + "}";
}

std::string ack(std::string_view client, std::string_view stream, std::string_view role,
                bool is_protected, bool publisher_online) {
    // ack_text takes the two flags in the opposite order. Both are bool, so a mix-up would compile
    // without a warning.
    return ack_text(client, stream, role, publisher_online, is_protected);
}

std::string auth_failed(std::string_view client, std::string_view stream, std::string_view role,
                        std::string_view reason) {
    return R"({"type":"auth_failed","client_id":")" + std::string(client) + R"(","stream_id":")" +
           std::string(stream) + R"(","role":")" + std::string(role) + R"(","reason":")" +
           std::string(reason) + R"("})";
}

std::string password_set(std::string_view client, std::string_view stream, bool is_protected) {
    return R"({"type":"password_set","client_id":")" + std::string(client) + R"(","stream_id":")" +
           std::string(stream) + R"(","protected":)" + (is_protected ? "true" : "false") + "}";
}

std::string password_failed(std::string_view client, std::string_view stream,
                            std::string_view reason) {
    return R"({"type":"password_failed","client_id":")" + std::string(client) +
           R"(","stream_id":")" + std::string(stream) + R"(","reason":")" + std::string(reason) +
           R"("})";
}

std::string failed_check(std::string_view who, std::string_view client, int count) {
    // A count of 3 for viewer v reads "viewer v failed password check 3 time(s) (within 60s)". The
    // 60s is fixed text, not taken from the server's limits.
    return std::string(who) + " " + std::string(client) + " failed password check " +
           std::to_string(count) + " time(s) (within 60s)";
}

std::string reject(std::string_view who, std::string_view client, std::string_view stream,
                   std::string_view reason) {
    return "reject " + std::string(who) + " " + std::string(client) + " joining " +
           std::string(stream) + ": " + std::string(reason);
}

std::string joined(std::string_view client, std::string_view stream, std::string_view role) {
    return "client " + std::string(client) + " joined stream " + std::string(stream) + " as " +
           std::string(role);
}

// The bytes of a regular file; nothing for anything else.
std::optional<std::string> file_bytes(const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    // An empty file yields an empty string, which stays distinct from the nullopt of a missing
    // one.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so a server started next reads
    // the whole file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A table protecting each of the streams with "secret".
std::string secret_table(std::initializer_list<std::string> streams) {
    CredentialTable table;
    for (const std::string& stream : streams) {
        table[stream] = CredentialEntry{kSalt, kSecretHash};
    }
    return format_credential_table(table);
}

bool is_lower_hex(const std::string& text, std::size_t length) {
    // Capitals fail: "0a2D" with length 4 is false.
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void Protection::start(TestServer::Config config) {
    // Ends any earlier server first, so the new one reads the table only after the old one is
    // gone.
    stop();
    if (config.credentials_path.empty()) {
        config.credentials_path = path;
    }
    if (!config.clock) {
        // Reads now at each call, so a test moves the server's time by storing a new value,
        // without a restart. The atomic lets it do so while the server runs.
        config.clock = [this] { return now.load(); };
    }
    // Aged failures and protection counts are forgotten soon after the clock passes them.
    config.limits.hub.housekeeping_interval = 20ms;
    server = std::make_unique<TestServer>(std::move(config));
    log.emplace(*server);
}

void Protection::stop() {
    // Clearing what is already empty does nothing, so this can run before the first start and
    // again from the destructor.
    clients.clear();
    log.reset();
    server.reset();
}

SignalingClient& Protection::connect(std::string_view source) {
    // Held by pointer so that references returned earlier stay valid as the vector grows. They end
    // with stop.
    clients.push_back(std::make_unique<SignalingClient>(*server, source));
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed connection is
    // recorded and the test goes on.
    EXPECT_TRUE(clients.back()->connected());
    return *clients.back();
}

void Protection::expect_reply(SignalingClient& via, const std::string& text,
                              const std::string& reply, const std::vector<std::string>& lines) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(via.send(text));
    // Without a reply in time, the comparison shows "(nothing)" and the log is still checked. A
    // failed send, by contrast, returns from this helper but not from the calling test.
    EXPECT_EQ(via.next(kReplyWait).value_or("(nothing)"), reply);
    EXPECT_EQ(without_receipts(log->through(via)), lines);
}

}  // namespace pairhub::test
