// TLS as an operator turns it on: a certificate that cannot serve stops the start with a line
// saying why, and --tls alone makes a certificate once, keeps it private and uses it again.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/platform.h"
#include "app/platform_file_lock.h"
#include "net/self_signed_certificate.h"
#include "net/tls_context.h"
#include "server_process.h"
#include "support/tcp_client.h"
#include "support/test_certificate.h"

namespace process_test {
namespace {

namespace fs = std::filesystem;
using pairhub::make_self_signed_certificate;
using pairhub::test::fingerprint_of;
using pairhub::test::names_of;
using pairhub::test::read_bytes;
using pairhub::test::TcpClient;

constexpr long kDay = 24 * 3600;

// Holes in an expected log line; the paths written into a line are taken literally, whatever
// characters a temporary folder's name has.
constexpr char kDigit = '\x01';  // one digit
constexpr char kWords = '\x02';  // one or more characters, none of them ')'

bool has_shape(std::string_view text, std::string_view shape) {
    if (shape.empty()) {
        return text.empty();
    }
    if (shape.front() == kWords) {
        for (std::size_t n = 1; n <= text.size() && text[n - 1] != ')'; ++n) {
            if (has_shape(text.substr(n), shape.substr(1))) {
                return true;
            }
        }
        return false;
    }
    const bool first_fits =
        !text.empty() &&
        (shape.front() == kDigit ? std::isdigit(static_cast<unsigned char>(text[0])) != 0
                                 : text[0] == shape.front());
    return first_fits && has_shape(text.substr(1), shape.substr(1));
}

// YYYY-MM-DD
std::string date_shape() {
    return std::string(4, kDigit) + "-" + std::string(2, kDigit) + "-" + std::string(2, kDigit);
}

struct Pem {
    std::string certificate;
    std::string key;
};

Pem made(long shift_seconds = 0) {
    Pem pem;
    EXPECT_TRUE(make_self_signed_certificate({"localhost", "127.0.0.1"}, pem.certificate, pem.key,
                                             shift_seconds));
    return pem;
}

std::vector<std::string> tls_arguments(const TemporaryDirectory& temp, int port,
                                       std::vector<std::string> tls) {
    std::vector<std::string> arguments{"--port", std::to_string(port), "--no-web", "--credentials",
                                       temp.path() + "/credentials.json"};
    arguments.insert(arguments.end(), tls.begin(), tls.end());
    return arguments;
}

// Each way a certificate or key can be unfit: the start fails with exit code 1 after a line that
// names the problem and the file, and nothing listens.
TEST(TlsStartup, AnUnfitCertificateOrKeyStopsTheStartWithItsReason) {
    const Pem good = made();
    const Pem other = made();
    const Pem expired = made(-900 * kDay);
    const Pem early = made(2 * kDay);
    struct Case {
        std::string name;
        std::function<void(const TemporaryDirectory&)> prepare;
        // The line before "startup failed", as a shape (see has_shape); {C} and {K} stand for
        // the two paths.
        std::string reason;
    };
    const std::string day = date_shape();
    const std::vector<Case> cases = {
        {"certificate missing", [&](auto& t) { t.write_private_file("k.pem", good.key); },
         "TLS certificate not found: {C}"},
        {"key missing", [&](auto& t) { t.write_file("c.pem", good.certificate); },
         "TLS key not found: {K}"},
        {"certificate unreadable",
         [&](auto& t) {
             fs::create_symlink("/proc/self/mem", t.path() + "/c.pem");
             t.write_private_file("k.pem", good.key);
         },
         "TLS certificate cannot be read: {C}"},
        {"certificate not PEM",
         [&](auto& t) {
             t.write_file("c.pem", "not a certificate\n");
             t.write_private_file("k.pem", good.key);
         },
         "TLS certificate unusable (" + std::string(1, kWords) + "): {C}"},
        {"key not PEM",
         [&](auto& t) {
             t.write_file("c.pem", good.certificate);
             t.write_private_file("k.pem", good.certificate);
         },
         "TLS key unusable (" + std::string(1, kWords) + "): {K}"},
        {"key of another certificate",
         [&](auto& t) {
             t.write_file("c.pem", good.certificate);
             t.write_private_file("k.pem", other.key);
         },
         "TLS key does not match the certificate: {K} and {C}"},
        {"expired",
         [&](auto& t) {
             t.write_file("c.pem", expired.certificate);
             t.write_private_file("k.pem", expired.key);
         },
         "TLS certificate expired on " + day + ": {C}"},
        {"not yet valid",
         [&](auto& t) {
             t.write_file("c.pem", early.certificate);
             t.write_private_file("k.pem", early.key);
         },
         "TLS certificate not valid before " + day + ": {C}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temp;
        c.prepare(temp);
        const std::string certificate = temp.path() + "/c.pem";
        const std::string key = temp.path() + "/k.pem";
        const int port = pick_free_port();
        ChildProcess server(
            server_binary(),
            tls_arguments(temp, port, {"--tls-cert", certificate, "--tls-key", key}));
        ASSERT_TRUE(server.wait_for_stderr(kKeyPrompt, kStartTimeout)) << server.stderr_text();
        const std::vector<std::string> messages =
            without_credential_loader_lines(log_messages(server.stderr_text()));
        ASSERT_EQ(messages.size(), 4u) << server.stderr_text();
        EXPECT_EQ(messages[1], "credential table: " + temp.path() + "/credentials.json");
        std::string reason = c.reason;
        for (const auto& [mark, path] : {std::pair{"{C}", certificate}, std::pair{"{K}", key}}) {
            for (std::size_t at; (at = reason.find(mark)) != std::string::npos;) {
                reason.replace(at, 3, path);
            }
        }
        EXPECT_TRUE(has_shape(messages[2], reason)) << messages[2];
        EXPECT_EQ(messages[3], "startup failed");
        EXPECT_FALSE(LoopbackClient(port).connected());
        press_key_and_expect_exit(server, 1);
    }
}

// The TLS lines of a start-up log: the certificate with its origin, its fingerprint.
struct TlsLines {
    std::string certificate;
    std::string fingerprint;
};

TlsLines tls_lines(const std::string& startup_stderr) {
    TlsLines lines;
    for (const std::string& message : log_messages(startup_stderr)) {
        if (message.rfind("TLS certificate: ", 0) == 0) {
            lines.certificate = message;
        } else if (message.rfind("TLS certificate SHA-256 fingerprint: ", 0) == 0) {
            lines.fingerprint = message.substr(37);
        }
    }
    return lines;
}

// The certificate the server presents to a client.
std::string served_certificate(int port) {
    TcpClient client;
    if (!client.connect(static_cast<unsigned short>(port)) || !client.start_tls()) {
        return {};
    }
    return client.peer_certificate_pem();
}

// What a start leaves in the folder of its self-signed certificate.
struct SelfSignedFolder {
    std::string certificate;
    std::string key;
    std::string lock;
};

SelfSignedFolder self_signed_folder(const TemporaryDirectory& temp) {
    return {temp.path() + "/tls-certificate.pem", temp.path() + "/tls-key.pem",
            temp.path() + "/tls-certificate.pem.lock"};
}

// The log line of a start that made its certificate, or that kept one made before.
std::string made_now_shape(const std::string& certificate_path) {
    return "TLS certificate: " + certificate_path + " (self-signed, made now; valid until " +
           date_shape() + ")";
}
std::string kept_shape(const std::string& certificate_path) {
    return "TLS certificate: " + certificate_path +
           " (self-signed, made on an earlier start; valid until " + date_shape() + ")";
}

// True when the two files load as the server loads them: the key belongs to the certificate.
::testing::AssertionResult pair_loads(const SelfSignedFolder& files) {
    std::string error;
    if (pairhub::load_tls_certificate(files.certificate, files.key, error).context == nullptr) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

TEST(TlsStartup, TheSelfSignedCertificateIsMadeOnceKeptPrivateAndUsedAgain) {
    TemporaryDirectory temp;
    const std::string certificate_path = temp.path() + "/tls-certificate.pem";
    const std::string key_path = temp.path() + "/tls-key.pem";
    const std::string made_now = made_now_shape(certificate_path);
    const std::string kept = kept_shape(certificate_path);

    auto first = start_server([&](int port) { return tls_arguments(temp, port, {"--tls"}); });
    ASSERT_TRUE(first);
    const TlsLines lines = tls_lines(first->startup_stderr);
    EXPECT_TRUE(has_shape(lines.certificate, made_now)) << lines.certificate;
    const std::vector<std::string> messages = log_messages(first->startup_stderr);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "TLS on the same port: wss://0.0.0.0:" + std::to_string(first->port)),
              messages.end())
        << first->startup_stderr;

    // What the log says is what a client is shown.
    const std::string served = served_certificate(first->port);
    EXPECT_EQ(served, read_bytes(certificate_path));
    EXPECT_EQ(fingerprint_of(served), lines.fingerprint);
    std::vector<std::string> expected_names{"DNS:localhost"};
    if (const std::string host = pairhub::platform::host_name(); !host.empty()) {
        expected_names.push_back("DNS:" + host);
    }
    for (const std::string& address : pairhub::platform::local_ipv4_addresses()) {
        expected_names.push_back("IP:" + address);
    }
    std::vector<std::string> names = names_of(served);
    for (const std::string& name : expected_names) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    struct stat key_status {};
    ASSERT_EQ(stat(key_path.c_str(), &key_status), 0);
    EXPECT_EQ(key_status.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(key_path + ".tmp"));
    stop_server(*first, SIGTERM);

    // The next start uses the same files.
    const std::string key_bytes = read_bytes(key_path);
    auto second = start_server([&](int port) { return tls_arguments(temp, port, {"--tls"}); });
    ASSERT_TRUE(second);
    EXPECT_TRUE(has_shape(tls_lines(second->startup_stderr).certificate, kept));
    EXPECT_EQ(tls_lines(second->startup_stderr).fingerprint, lines.fingerprint);
    EXPECT_EQ(fingerprint_of(served_certificate(second->port)), lines.fingerprint);
    EXPECT_EQ(read_bytes(key_path), key_bytes);
    stop_server(*second, SIGTERM);
}

// A pair left behind that could not serve (by an older build, a crash between the two writes, a
// clock far ahead) is the server's own to replace: the start makes a new one and runs.
TEST(TlsStartup, ASelfSignedPairThatCannotServeIsMadeAnew) {
    const Pem good = made();
    const Pem other = made();
    const Pem ending = made(-815 * kDay);
    struct Case {
        std::string name;
        std::string certificate;  // empty: no file
        std::string key;          // empty: no file
    };
    const std::vector<Case> cases = {
        {"near its end", ending.certificate, ending.key},
        {"key of another certificate", good.certificate, other.key},
        {"key not a key", good.certificate, good.certificate},
        {"key missing", good.certificate, ""},
        {"certificate not a certificate", "not a certificate\n", good.key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temp;
        const SelfSignedFolder files = self_signed_folder(temp);
        if (!c.certificate.empty()) {
            temp.write_file("tls-certificate.pem", c.certificate);
        }
        if (!c.key.empty()) {
            temp.write_private_file("tls-key.pem", c.key);
        }
        auto server = start_server([&](int port) { return tls_arguments(temp, port, {"--tls"}); });
        ASSERT_TRUE(server);
        const TlsLines lines = tls_lines(server->startup_stderr);
        EXPECT_TRUE(has_shape(lines.certificate, made_now_shape(files.certificate)))
            << lines.certificate;
        EXPECT_NE(lines.fingerprint, fingerprint_of(c.certificate));
        EXPECT_EQ(fingerprint_of(served_certificate(server->port)), lines.fingerprint);
        EXPECT_EQ(fingerprint_of(read_bytes(files.certificate)), lines.fingerprint);
        EXPECT_TRUE(pair_loads(files));
        stop_server(*server, SIGTERM);
    }
}

// Where the certificate cannot be made, the start fails and says where and why.
TEST(TlsStartup, ASelfSignedCertificateThatCannotBeWrittenStopsTheStart) {
    struct Case {
        std::string name;
        std::string folder;  // below the temporary folder
        std::function<void(const TemporaryDirectory&)> prepare;
        std::string reason;  // {F}: the folder
    };
    const std::vector<Case> cases = {
        {"folder missing", "missing", [](auto&) {},
         "cannot lock the TLS files (No such file or directory): {F}/tls-certificate.pem.lock"},
        {"the key's temporary file cannot be opened", "here",
         [](auto& t) { fs::create_directories(t.path() + "/here/tls-key.pem.tmp"); },
         "cannot write the TLS files (cannot open temp file): {F}/tls-key.pem.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temp;
        c.prepare(temp);
        const std::string folder = temp.path() + "/" + c.folder;
        const int port = pick_free_port();
        ChildProcess server(server_binary(),
                            {"--port", std::to_string(port), "--no-web", "--credentials",
                             folder + "/credentials.json", "--tls"});
        ASSERT_TRUE(server.wait_for_stderr(kKeyPrompt, kStartTimeout)) << server.stderr_text();
        std::string reason = c.reason;
        reason.replace(reason.find("{F}"), 3, folder);
        const std::vector<std::string> messages =
            without_credential_loader_lines(log_messages(server.stderr_text()));
        const std::vector<std::string> expected{"=== Orvanta signaling server starting ===",
                                                "credential table: " + folder + "/credentials.json",
                                                reason, "startup failed"};
        EXPECT_EQ(messages, expected) << server.stderr_text();
        press_key_and_expect_exit(server, 1);
    }
}

// A start finds the lock taken (another start making the pair) and waits for it: it neither
// writes a pair of its own meanwhile nor gives up.
TEST(TlsStartup, AStartWaitsWhileAnotherHoldsTheLockOfTheCertificateFiles) {
    TemporaryDirectory temp;
    const SelfSignedFolder files = self_signed_folder(temp);
    pairhub::platform::FileLock lock(files.lock);
    ASSERT_EQ(lock.try_acquire().outcome, pairhub::platform::LockOutcome::acquired);

    ChildProcess server(server_binary(), {"--port", "0", "--no-web", "--credentials",
                                          temp.path() + "/credentials.json", "--tls"});
    EXPECT_FALSE(server.wait_for_stderr("TLS", 1500ms)) << server.stderr_text();
    EXPECT_TRUE(server.running());
    EXPECT_FALSE(fs::exists(files.key));
    EXPECT_FALSE(fs::exists(files.certificate));

    lock.release();
    ASSERT_TRUE(server.wait_for_stderr("signaling hub listening on ", kStartTimeout))
        << server.stderr_text();
    const std::vector<std::string> messages = log_messages(server.stderr_text());
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [&](const std::string& message) {
                               return has_shape(message, made_now_shape(files.certificate));
                           }),
              messages.end())
        << server.stderr_text();
    EXPECT_TRUE(pair_loads(files));
}

// Whether a server started with --port 0 got as far as listening; its log says which when not.
::testing::AssertionResult reaches_listening(ChildProcess& server) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = server.next_stderr_line(
            std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) {
            break;
        }
        const auto message = log_message(*line);
        if (message && message->rfind("signaling hub listening on ", 0) == 0) {
            return ::testing::AssertionSuccess();
        }
        if (message == "startup failed") {
            break;
        }
    }
    return ::testing::AssertionFailure() << "did not start; its standard error:\n"
                                         << server.stderr_text();
}

// Two starts at the same moment on a folder without certificate: one makes the pair, the other
// waits and takes it, and the pair left behind serves every later start. Without the lock both
// wrote, and about every other round left the key of one beside the certificate of the other.
// Without it now, a start that reads the other's half-written pair fails, or both say they made
// one, in the first round already: a few rounds are enough (each is two starts, slow under the
// sanitizers).
TEST(TlsStartup, TwoStartsAtOnceMakeOnePairThatBothServeAndALaterStartKeeps) {
    constexpr int kRounds = 8;
    std::optional<TemporaryDirectory> last;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        last.emplace();
        const SelfSignedFolder files = self_signed_folder(*last);
        const std::vector<std::string> arguments{
            "--port", "0", "--no-web", "--credentials", last->path() + "/credentials.json",
            "--tls"};
        ChildProcess first(server_binary(), arguments);
        ChildProcess second(server_binary(), arguments);
        ASSERT_TRUE(reaches_listening(first));
        ASSERT_TRUE(reaches_listening(second));

        const std::string fingerprint = fingerprint_of(read_bytes(files.certificate));
        int makers = 0;
        for (ChildProcess* server : {&first, &second}) {
            const TlsLines lines = tls_lines(server->stderr_text());
            EXPECT_EQ(lines.fingerprint, fingerprint) << server->stderr_text();
            makers += has_shape(lines.certificate, made_now_shape(files.certificate)) ? 1 : 0;
        }
        EXPECT_EQ(makers, 1) << first.stderr_text() << second.stderr_text();
        ASSERT_TRUE(pair_loads(files));
        // Both are killed with their objects; neither holds the lock once it listens.
    }

    const SelfSignedFolder files = self_signed_folder(*last);
    const std::string fingerprint = fingerprint_of(read_bytes(files.certificate));
    auto later = start_server([&](int port) { return tls_arguments(*last, port, {"--tls"}); });
    ASSERT_TRUE(later);
    EXPECT_TRUE(
        has_shape(tls_lines(later->startup_stderr).certificate, kept_shape(files.certificate)));
    EXPECT_EQ(tls_lines(later->startup_stderr).fingerprint, fingerprint);
    stop_server(*later, SIGTERM);
}

// How a key file may be kept, the server's own as much as one given to it: a key that others
// than the server's user could read stops the start, as ssh refuses such a key, and is left as
// it is for the operator to mend. A key that root keeps and lets the server's group read is the
// service's documented way.
struct KeyAccessCase {
    std::string name;
    bool self_signed;  // the key beside the table (--tls), or given with --tls-key
    bool fitting;      // the key belongs to the certificate
    fs::perms mode;
    bool another_owner;   // owned by uid 65534 rather than the server's user
    std::string refusal;  // the line before "startup failed", {K} the key; empty: it starts
};

void check_key_access(const std::vector<KeyAccessCase>& cases) {
    const Pem good = made();
    const Pem other = made();
    for (const KeyAccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temp;
        const std::string certificate_name = c.self_signed ? "tls-certificate.pem" : "c.pem";
        const std::string key_name = c.self_signed ? "tls-key.pem" : "k.pem";
        const std::string certificate = temp.path() + "/" + certificate_name;
        const std::string key = temp.path() + "/" + key_name;
        temp.write_file(certificate_name, good.certificate);
        temp.write_file(key_name, c.fitting ? good.key : other.key);
        fs::permissions(key, c.mode);
        if (c.another_owner) {
            ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
        }
        const std::vector<std::string> tls =
            c.self_signed ? std::vector<std::string>{"--tls"}
                          : std::vector<std::string>{"--tls-cert", certificate, "--tls-key", key};

        if (c.refusal.empty()) {
            auto server = start_server([&](int port) { return tls_arguments(temp, port, tls); });
            ASSERT_TRUE(server);
            EXPECT_EQ(tls_lines(server->startup_stderr).fingerprint,
                      fingerprint_of(good.certificate));
            stop_server(*server, SIGTERM);
            continue;
        }
        const std::string key_bytes = read_bytes(key);
        const int port = pick_free_port();
        ChildProcess server(server_binary(), tls_arguments(temp, port, tls));
        ASSERT_TRUE(server.wait_for_stderr(kKeyPrompt, kStartTimeout)) << server.stderr_text();
        std::string refusal = c.refusal;
        for (std::size_t at; (at = refusal.find("{K}")) != std::string::npos;) {
            refusal.replace(at, 3, key);
        }
        const std::vector<std::string> messages =
            without_credential_loader_lines(log_messages(server.stderr_text()));
        ASSERT_EQ(messages.size(), 4u) << server.stderr_text();
        EXPECT_EQ(messages[2], refusal);
        EXPECT_EQ(messages[3], "startup failed");
        press_key_and_expect_exit(server, 1);
        // Neither made private nor replaced behind the operator's back.
        EXPECT_EQ(read_bytes(key), key_bytes);
        EXPECT_EQ(fs::status(key).permissions(), c.mode);
    }
}

const std::string kSharedOwnKey =
    "TLS key readable by group or others: {K} (allow its owner only: chmod 600 {K})";

TEST(TlsStartup, AKeyOfTheServersUserIsForItAlone) {
    using enum fs::perms;
    const fs::perms private_key = owner_read | owner_write;
    check_key_access({
        {"given, 0600", false, true, private_key, false, ""},
        {"given, 0644", false, true, private_key | group_read | others_read, false, kSharedOwnKey},
        {"given, 0640", false, true, private_key | group_read, false, kSharedOwnKey},
        {"given, 0602", false, true, private_key | others_write, false, kSharedOwnKey},
        {"self-signed, 0600", true, true, private_key, false, ""},
        {"self-signed, opened to all later (0644)", true, true,
         private_key | group_read | others_read, false, kSharedOwnKey},
        // A pair that would be made anew, were its key not open to others.
        {"self-signed and of another certificate, 0640", true, false, private_key | group_read,
         false, kSharedOwnKey},
    });
}

TEST(TlsStartup, AKeyOfAnotherUserMayLetAGroupReadButNotEveryone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    using enum fs::perms;
    const fs::perms private_key = owner_read | owner_write;
    check_key_access({
        {"root's way, 0640", false, true, private_key | group_read, true, ""},
        {"0604", false, true, private_key | others_read, true,
         "TLS key readable by others: {K} (keep others out: chmod o-rwx {K})"},
    });
}

}  // namespace
}  // namespace process_test
