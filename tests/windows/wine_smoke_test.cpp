// The Windows build, run under Wine from its unpacked package: it starts, serves the console and
// relays signaling between clients on this machine, keeps a stream's password across a restart
// in a folder whose name is not ASCII, refuses device names, data streams and files outside the
// web root as console files, and stops in order on Ctrl-C.
//
// PAIRHUBD_WINE_EXE names pairhubd.exe inside the unpacked package; WINE names the launcher
// (default /usr/bin/wine). The test expects Wine's default drive Z: for the root of this file
// system.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/command_line.h"
#include "auth/credential_table.h"
#include "auth/protection.h"
#include "server_process.h"
#include "support/tcp_client.h"
#include "support/temporary_directory.h"
#include "support/test_certificate.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace process_test {
namespace {

using pairhub::test::client_frame;
using pairhub::test::fingerprint_of;
using pairhub::test::kOpText;
using pairhub::test::raw_handshake;
using pairhub::test::read_bytes;
using pairhub::test::read_frame;
using pairhub::test::TcpClient;
using pairhub::test::TemporaryDirectory;
using pairhub::test::WsClient;

// Wine starts a program in a second or two; a fresh prefix on a loaded machine takes longer.
constexpr milliseconds kWineStartTimeout = 60s;

std::string environment(const char* name, const std::string& fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string without_cr(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

// The name a Windows program under Wine gives a path of this file system.
std::string windows_path(const std::string& unix_path) {
    std::string path = "Z:" + unix_path;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

// A path as a log line shows it: every backslash in a log line is doubled, so that none can be
// taken for the start of one of the log's own escapes.
std::string as_logged(const std::string& path) {
    std::string shown;
    for (const char c : path) {
        shown += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return shown;
}

struct Package {
    std::string exe;          // as this file system names it
    std::string unix_dir;     // the folder that holds it
    std::string windows_dir;  // the same folder as the program sees it
};

Package the_package() {
    Package package;
    package.exe = environment("PAIRHUBD_WINE_EXE");
    package.unix_dir = std::filesystem::path(package.exe).parent_path().string();
    package.windows_dir = windows_path(package.unix_dir);
    return package;
}

// A running pairhubd.exe: its process and what it has written, CR removed.
class WineServer {
  public:
    WineServer(const Package& package, int port, std::vector<std::string> extra_arguments = {}) {
        std::vector<std::string> arguments = {package.exe, "--port", std::to_string(port)};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        process_ = std::make_unique<ChildProcess>(environment("WINE", "/usr/bin/wine"), arguments);
    }

    ChildProcess& process() { return *process_; }
    std::string log() const { return without_cr(process_->stderr_text()); }
    std::vector<std::string> messages() const { return log_messages(log()); }

    // Waits for the start-up log to end: the listening line and what follows it in the same
    // burst, or "startup failed".
    bool wait_started() {
        const auto deadline = std::chrono::steady_clock::now() + kWineStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (process_->wait_for_stderr("startup failed", 100ms)) {
                return false;
            }
            if (process_->stderr_text().find("signaling hub listening on ") != std::string::npos) {
                // The address lines follow at once; the handler is installed right after them.
                std::this_thread::sleep_for(500ms);
                process_->collect_available();
                return true;
            }
        }
        return false;
    }

    // Ctrl-C as Wine delivers it, then the key the prompt waits for. Returns the exit status.
    std::optional<ExitStatus> interrupt_and_press_key() {
        EXPECT_TRUE(process_->send_signal(SIGINT));
        EXPECT_TRUE(process_->wait_for_stderr("Press any key to close the window...", kExitTimeout))
            << log();
        process_->write_stdin("\n");
        return process_->wait_for_exit(kExitTimeout);
    }

  private:
    std::unique_ptr<ChildProcess> process_;
};

std::string join(const std::string& client, const std::string& stream, const std::string& role,
                 const std::string& password) {
    return R"({"type":"join","client_id":")" + client + R"(","stream_id":")" + stream +
           R"(","role":")" + role + R"(","password":")" + password + R"("})";
}

std::string ack(const std::string& client, const std::string& stream, const std::string& role,
                bool publisher_online) {
    return R"({"type":"ack","client_id":")" + client + R"(","message":"joined stream )" + stream +
           R"(","stream_id":")" + stream + R"(","role":")" + role +
           R"(","protected":true,"publisher_online":)" + (publisher_online ? "true" : "false") +
           "}";
}

std::string wrong_password(const std::string& client, const std::string& stream) {
    return R"({"type":"auth_failed","client_id":")" + client + R"(","stream_id":")" + stream +
           R"(","role":"viewer","reason":"wrong_password"})";
}

// The whole answer to one console request.
std::optional<std::string> http_get(int port, const std::string& target) {
    TcpClient client;
    if (!client.connect(static_cast<unsigned short>(port), 5s)) {
        return std::nullopt;
    }
    client.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.read_to_end(10s);
}

class WineSmokeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (package_.exe.empty()) {
            GTEST_SKIP() << "PAIRHUBD_WINE_EXE is not set";
        }
        ASSERT_TRUE(std::filesystem::exists(package_.exe)) << package_.exe;
        std::filesystem::remove(package_.unix_dir + "/credentials.json");
        std::filesystem::remove(package_.unix_dir + "/credentials.json.tmp");
        std::filesystem::remove(package_.unix_dir + "/tls-certificate.pem");
        std::filesystem::remove(package_.unix_dir + "/tls-key.pem");
    }

    Package package_ = the_package();
};

TEST_F(WineSmokeTest, ServesRelaysKeepsPasswordsAndStopsOnCtrlC) {
    const int port = pick_free_port();
    const std::string table = package_.windows_dir + "/credentials.json";
    const std::string web_root = package_.windows_dir + "/console";
    {
        WineServer server(package_, port);
        ASSERT_TRUE(server.wait_started()) << server.log();

        // The start-up log names the folders as the program found them, non-ASCII letters intact.
        std::vector<std::string> messages = server.messages();
        const std::vector<std::string> expected = {
            "=== Orvanta signaling server starting ===",
            "credential table: " + as_logged(table),
            "credential table not found, starting with empty table: " + as_logged(table),
            "console web root: " + as_logged(web_root),
            listening_message(port),
            console_served_message(port, as_logged(web_root)),
        };
        ASSERT_GE(messages.size(), expected.size()) << server.log();
        EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + expected.size()),
                  expected);
        for (std::size_t i = expected.size(); i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].rfind("  Local IPv4: ", 0), 0u) << messages[i];
            EXPECT_EQ(messages[i].find("127."), std::string::npos) << messages[i];
        }

        // The console's start page, byte for byte.
        const std::string index = read_bytes(package_.unix_dir + "/console/index.html");
        const auto page = http_get(port, "/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->substr(0, page->find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(page->find("\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "X-Content-Type-Options: nosniff\r\n"),
                  std::string::npos)
            << *page;
        EXPECT_EQ(page->substr(page->find("\r\n\r\n") + 4), index);

        // Names that would open a device or another data stream of a file are not console files.
        for (const std::string target :
             {"/CON", "/nul.txt", "/aux.html", "/com1", "/index.html::$DATA", "/index.html:x"}) {
            const auto answer = http_get(port, target);
            ASSERT_TRUE(answer) << target << " was not answered";
            EXPECT_EQ(answer->substr(0, answer->find("\r\n")), "HTTP/1.1 404 Not Found") << target;
            EXPECT_NE(answer->find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
                << target;
        }

        // A publisher protects its open stream by joining with a password; a viewer with a
        // wrong one is refused, with the right one admitted, and signaling flows both ways.
        WsClient publisher;
        WsClient viewer;
        ASSERT_TRUE(publisher.connect(static_cast<unsigned short>(port)));
        ASSERT_TRUE(viewer.connect(static_cast<unsigned short>(port)));
        publisher.send(join("pub", "desk-1", "publisher", "s3cret"));
        EXPECT_EQ(publisher.read_skipping_pings(10s), ack("pub", "desk-1", "publisher", true));
        viewer.send(join("view", "desk-1", "viewer", "guess"));
        EXPECT_EQ(viewer.read_skipping_pings(10s), wrong_password("view", "desk-1"));
        viewer.send(join("view", "desk-1", "viewer", "s3cret"));
        EXPECT_EQ(viewer.read_skipping_pings(10s), ack("view", "desk-1", "viewer", true));
        const std::string offer =
            R"({"type":"offer","client_id":"view","stream_id":"desk-1","sdp":"v=0\r\nö"})";
        viewer.send(offer);
        EXPECT_EQ(publisher.read_skipping_pings(10s), offer);
        const std::string answer =
            R"({"type":"answer","client_id":"pub","stream_id":"desk-1","sdp":"v=0"})";
        publisher.send(answer);
        EXPECT_EQ(viewer.read_skipping_pings(10s), answer);

        // Saved beside the program, with a fresh salt and CR LF line ends.
        EXPECT_TRUE(
            server.process().wait_for_stderr("credential table saved: " + as_logged(table), 10s))
            << server.log();
        const std::string saved = read_bytes(package_.unix_dir + "/credentials.json");
        EXPECT_EQ(saved.rfind("{\r\n  \"desk-1\": {\r\n    \"hash\": \"", 0), 0u) << saved;
        // Seven lines: the entry names the address that protected it.
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 7) << saved;
        EXPECT_EQ(without_cr(saved).size(), saved.size() - 7) << saved;
        const pairhub::ParsedCredentialTable parsed = pairhub::parse_credential_table(saved);
        ASSERT_EQ(parsed.table.count("desk-1"), 1u) << saved;
        EXPECT_EQ(parsed.table.at("desk-1").salt.size(), 32u);
        EXPECT_EQ(parsed.table.at("desk-1").origin, "127.0.0.1");
        // The same hash as the Linux build derives: a table moves between the two.
        EXPECT_EQ(parsed.table.at("desk-1").hash,
                  pairhub::hash_password("s3cret", parsed.table.at("desk-1").salt));
        EXPECT_FALSE(std::filesystem::exists(package_.unix_dir + "/credentials.json.tmp"));

        const auto status = server.interrupt_and_press_key();
        ASSERT_TRUE(status) << server.log();
        EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
        messages = server.messages();
        const auto stop = std::find(messages.begin(), messages.end(), "shutting down...");
        EXPECT_EQ(
            std::vector<std::string>(stop, messages.end()),
            (std::vector<std::string>{"shutting down...", "=== signaling server stopped ==="}))
            << server.log();
        const std::string after = server.log();
        EXPECT_EQ(after.substr(after.size() - kKeyPrompt.size()), kKeyPrompt);
        EXPECT_EQ(server.process().stdout_text(), "");
    }

    // The next run finds the password; this time the table is named on the command line, so
    // the argument has to reach the program with its letters intact too.
    WineServer server(package_, port, {"--credentials", table});
    ASSERT_TRUE(server.wait_started()) << server.log();
    const std::vector<std::string> messages = server.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "credential table loaded: " + as_logged(table) + " (1 protected devices)"),
              messages.end())
        << server.log();
    WsClient viewer;
    ASSERT_TRUE(viewer.connect(static_cast<unsigned short>(port)));
    viewer.send(join("view", "desk-1", "viewer", "other"));
    EXPECT_EQ(viewer.read_skipping_pings(10s), wrong_password("view", "desk-1"));
    viewer.send(join("view", "desk-1", "viewer", "s3cret"));
    EXPECT_EQ(viewer.read_skipping_pings(10s), ack("view", "desk-1", "viewer", false));

    const auto status = server.interrupt_and_press_key();
    ASSERT_TRUE(status) << server.log();
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

// The next text message on a raw WebSocket connection, past the server's pings.
std::optional<std::string> next_text(TcpClient& client) {
    for (int frames = 0; frames < 8; ++frames) {
        const auto frame = read_frame(client, 10s);
        if (!frame) {
            return std::nullopt;
        }
        if (frame->opcode == kOpText) {
            return frame->payload;
        }
    }
    return std::nullopt;
}

// With --tls the program makes its certificate beside itself, and one port serves https:// and
// wss:// beside plain clients.
TEST_F(WineSmokeTest, ServesHttpsAndWssWithTheCertificateItMade) {
    const int port = pick_free_port();
    WineServer server(package_, port, {"--tls"});
    ASSERT_TRUE(server.wait_started()) << server.log();
    std::string fingerprint;
    for (const std::string& message : server.messages()) {
        if (message.rfind("TLS certificate SHA-256 fingerprint: ", 0) == 0) {
            fingerprint = message.substr(37);
        }
    }
    EXPECT_FALSE(fingerprint.empty()) << server.log();
    EXPECT_TRUE(std::filesystem::exists(package_.unix_dir + "/tls-key.pem"));

    TcpClient page;
    ASSERT_TRUE(page.connect(static_cast<unsigned short>(port), 5s));
    ASSERT_TRUE(page.start_tls(10s));
    EXPECT_EQ(fingerprint_of(page.peer_certificate_pem()), fingerprint);
    page.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answer = page.read_to_end(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->substr(0, answer->find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->substr(answer->find("\r\n\r\n") + 4),
              read_bytes(package_.unix_dir + "/console/index.html"));

    // An encrypted publisher and a plain viewer in one stream.
    TcpClient publisher;
    ASSERT_TRUE(publisher.connect(static_cast<unsigned short>(port), 5s));
    ASSERT_TRUE(publisher.start_tls(10s));
    ASSERT_TRUE(raw_handshake(publisher));
    WsClient viewer;
    ASSERT_TRUE(viewer.connect(static_cast<unsigned short>(port)));
    publisher.write(client_frame(kOpText, join("pub", "desk-2", "publisher", "pw")));
    EXPECT_EQ(next_text(publisher), ack("pub", "desk-2", "publisher", true));
    viewer.send(join("view", "desk-2", "viewer", "pw"));
    EXPECT_EQ(viewer.read_skipping_pings(10s), ack("view", "desk-2", "viewer", true));
    const std::string offer = R"({"type":"offer","client_id":"view","stream_id":"desk-2"})";
    viewer.send(offer);
    EXPECT_EQ(next_text(publisher), offer);
    const std::string reply = R"({"type":"answer","client_id":"pub","stream_id":"desk-2"})";
    publisher.write(client_frame(kOpText, reply));
    EXPECT_EQ(viewer.read_skipping_pings(10s), reply);

    const auto status = server.interrupt_and_press_key();
    ASSERT_TRUE(status) << server.log();
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

// What the program prints before it starts, with the bytes the Linux build prints.
struct EarlyEndCase {
    std::vector<std::string> arguments;
    std::string standard_error;  // CR removed
    bool waits_for_key;
    int exit_code;
};

TEST_F(WineSmokeTest, UsageAndUnknownArgumentsEndBeforeStarting) {
    const EarlyEndCase cases[] = {
        {{"--help"}, pairhub::kUsageText, false, 0},
        {{"--port", "9090", "-h", "--bogus"}, pairhub::kUsageText, false, 0},
        // The argument arrives through the wide command line with its letters intact.
        {{"--bögus-検証", "--help"},
         "unknown argument: --bögus-検証 (see --help)\n" + std::string(kKeyPrompt),
         true,
         2},
        {{"--credentials"},
         "unknown argument: --credentials (see --help)\n" + std::string(kKeyPrompt),
         true,
         2},
    };
    for (const EarlyEndCase& early : cases) {
        SCOPED_TRACE(early.arguments.front());
        std::vector<std::string> arguments = {package_.exe};
        arguments.insert(arguments.end(), early.arguments.begin(), early.arguments.end());
        ChildProcess process(environment("WINE", "/usr/bin/wine"), arguments);
        if (early.waits_for_key) {
            EXPECT_TRUE(process.wait_for_stderr("close the window...", kWineStartTimeout));
            process.write_stdin("\n");
        }
        const auto status = process.wait_for_exit(kWineStartTimeout);
        ASSERT_TRUE(status) << process.stderr_text();
        EXPECT_TRUE(status->exited && status->code == early.exit_code) << status->describe();
        EXPECT_EQ(without_cr(process.stderr_text()), early.standard_error);
        EXPECT_EQ(process.stdout_text(), "");
    }
}

// Console files are served only from inside the web root, whether or not the root is itself
// reached through a link. Wine shows this file system's symbolic links to the program as what
// they lead to, and gives the final path of an open file with its links resolved, as Windows does
// for its own links and junctions.
TEST_F(WineSmokeTest, ConsoleFilesStayInsideTheWebRoot) {
    TemporaryDirectory tree;
    tree.write_file("www/index.html", "inside");
    tree.write_file("outside/secret.txt", "kept outside");
    std::filesystem::create_symlink("index.html", tree.path() + "/www/same.html");
    std::filesystem::create_symlink(tree.path() + "/outside/secret.txt",
                                    tree.path() + "/www/secret.txt");
    std::filesystem::create_symlink(tree.path() + "/outside", tree.path() + "/www/out");
    std::filesystem::create_symlink("www", tree.path() + "/www-link");
    const std::pair<std::string, std::string> cases[] = {
        {"/index.html", "HTTP/1.1 200 OK"},
        {"/same.html", "HTTP/1.1 200 OK"},
        {"/secret.txt", "HTTP/1.1 404 Not Found"},
        {"/out/secret.txt", "HTTP/1.1 404 Not Found"},
    };
    const int port = pick_free_port();
    for (const std::string root : {"/www", "/www-link"}) {
        SCOPED_TRACE(root);
        WineServer server(package_, port, {"--webroot", windows_path(tree.path() + root)});
        ASSERT_TRUE(server.wait_started()) << server.log();
        for (const auto& [target, status] : cases) {
            const auto answer = http_get(port, target);
            ASSERT_TRUE(answer) << target << " was not answered";
            EXPECT_EQ(answer->substr(0, answer->find("\r\n")), status) << target;
            EXPECT_EQ(answer->find("kept outside"), std::string::npos) << target;
        }
        const auto stopped = server.interrupt_and_press_key();
        ASSERT_TRUE(stopped) << server.log();
        EXPECT_TRUE(stopped->exited && stopped->code == 0) << stopped->describe();
    }
}

TEST_F(WineSmokeTest, ASecondServerOnTheSamePortFailsToStart) {
    const int port = pick_free_port();
    WineServer first(package_, port, {"--no-web"});
    ASSERT_TRUE(first.wait_started()) << first.log();

    WineServer second(package_, port, {"--no-web"});
    EXPECT_FALSE(second.wait_started());
    EXPECT_TRUE(
        second.process().wait_for_stderr("Press any key to close the window...", kExitTimeout));
    const std::vector<std::string> messages = second.messages();
    ASSERT_GE(messages.size(), 2u) << second.log();
    EXPECT_EQ(messages[messages.size() - 2].rfind(
                  "bind 0.0.0.0:" + std::to_string(port) + " failed: ", 0),
              0u)
        << second.log();
    EXPECT_EQ(messages.back(), "startup failed");
    second.process().write_stdin("\n");
    const auto second_status = second.process().wait_for_exit(kExitTimeout);
    ASSERT_TRUE(second_status);
    EXPECT_TRUE(second_status->exited && second_status->code == 1) << second_status->describe();

    const auto status = first.interrupt_and_press_key();
    ASSERT_TRUE(status) << first.log();
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

}  // namespace
}  // namespace process_test
