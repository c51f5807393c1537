#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "net/console_files.h"
#include "support/tcp_client.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace pairhub::test {
namespace {

namespace fs = std::filesystem;

// Connects as the server's clients speak: plain or TLS.
bool connect(TcpClient& client, const TestServer& server, int receive_buffer_bytes = 0) {
    return client.connect(server.port(), 2s, receive_buffer_bytes) &&
           (!server.tls() || client.start_tls());
}

std::string ask(const TestServer& server, const std::string& request) {
    TcpClient client;
    if (!connect(client, server)) {
        return "<no connection>";
    }
    client.write(request);
    // The server ends every connection after its one answer.
    return client.read_to_end(5s).value_or("<not closed>");
}

std::string file_answer(const std::string& version, const std::string& type,
                        const std::string& cache, const std::string& body, bool with_body = true) {
    std::string answer = "HTTP/" + version + " 200 OK\r\nServer: orvanta-pairhubd\r\n" +
                         "Content-Type: " + type + "\r\nX-Content-Type-Options: nosniff\r\n" +
                         "Cache-Control: " + cache + "\r\n";
    if (version == "1.1") {
        answer += "Connection: close\r\n";
    }
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return with_body ? answer + body : answer;
}

std::string plain_answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nServer: orvanta-pairhubd\r\n" +
           "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

const std::string kPage = "<!doctype html><title>console</title>\n";
const std::string kScript = "export const answer = 42;\n";
const std::string kHtml = "text/html; charset=utf-8";
const std::string kBinary = "application/octet-stream";

class ConsoleFiles : public ::testing::TestWithParam<Transport> {
  protected:
    // A server of the console in `root`, its clients speaking the test's transport.
    TestServer::Config config(std::string web_root, ServerLimits limits = {}) {
        TestServer::Config config;
        config.web_root = std::move(web_root);
        config.limits = limits;
        config.tls = GetParam() == Transport::tls;
        return config;
    }

    ConsoleFiles() {
        root.write_file("index.html", kPage);
        root.write_file("app.js", kScript);
        root.write_file("page.htm", "htm");
        root.write_file("Index.HTML", "upper");
        root.write_file("a.html.map", "{}");
        root.write_file("x.htmlfoo", "x");
        root.write_file("empty.txt", "");
        root.write_file("docs/index.html", "docs");
        root.write_file("%2e%2e/x", "literal");
        root.write_file("bytes.bin", std::string("\0\r\n\x1a\xff", 5));
    }

    TemporaryDirectory root;
};

TEST_P(ConsoleFiles, AnswersEveryRequestWithItsExactResponse) {
    TestServer server(config(root.path()));
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::string get = "GET ";
    const std::string v11 = " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string day = "max-age=86400";
    const Case cases[] = {
        {get + "/" + v11, file_answer("1.1", kHtml, "no-cache", kPage)},
        {get + "/?v=2" + v11, file_answer("1.1", kHtml, "no-cache", kPage)},
        {get + "/index.html#top" + v11, file_answer("1.1", kHtml, "no-cache", kPage)},
        // The query is cut before the path is checked.
        {get + "/?up=/../../etc" + v11, file_answer("1.1", kHtml, "no-cache", kPage)},
        {get + "/app.js?v=2" + v11,
         file_answer("1.1", "application/javascript; charset=utf-8", day, kScript)},
        {get + "/page.htm" + v11, file_answer("1.1", kHtml, day, "htm")},
        // Suffixes and the page test compare bytes exactly.
        {get + "/Index.HTML" + v11, file_answer("1.1", kBinary, day, "upper")},
        {get + "/a.html.map" + v11, file_answer("1.1", "application/json", "no-cache", "{}")},
        {get + "/x.htmlfoo" + v11, file_answer("1.1", kBinary, "no-cache", "x")},
        {get + "/empty.txt" + v11, file_answer("1.1", kBinary, day, "")},
        {get + "/bytes.bin" + v11,
         file_answer("1.1", kBinary, day, std::string("\0\r\n\x1a\xff", 5))},
        // Not decoded: a directory literally named %2e%2e.
        {get + "/%2e%2e/x" + v11, file_answer("1.1", kBinary, day, "literal")},
        {"HEAD /index.html" + v11, file_answer("1.1", kHtml, "no-cache", kPage, false)},
        {"GET /app.js HTTP/1.0\r\n\r\n",
         file_answer("1.0", "application/javascript; charset=utf-8", day, kScript)},
        // Asking to keep the connection changes nothing.
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
         file_answer("1.1", kHtml, "no-cache", kPage)},
        // Directories are never served, not even with an index.html inside.
        {get + "/docs/" + v11, plain_answer("404 Not Found", "404 Not Found: /docs/\n")},
        {get + "/docs" + v11, plain_answer("404 Not Found", "404 Not Found: /docs\n")},
        {get + "/missing.js?v=1" + v11,
         plain_answer("404 Not Found", "404 Not Found: /missing.js\n")},
        {"GET /missing HTTP/1.0\r\n\r\n",
         plain_answer("404 Not Found", "404 Not Found: /missing\n")},
        {get + "/a/../b" + v11, plain_answer("400 Bad Request", "400 Bad Request\n")},
        {get + "/file..name.css" + v11, plain_answer("400 Bad Request", "400 Bad Request\n")},
        {get + "/.." + v11, plain_answer("400 Bad Request", "400 Bad Request\n")},
        {get + "index.html" + v11, plain_answer("400 Bad Request", "400 Bad Request\n")},
        {get + "http://x/index.html" + v11, plain_answer("400 Bad Request", "400 Bad Request\n")},
        {"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi",
         plain_answer("405 Method Not Allowed", "405 Method Not Allowed\n")},
        {"OPTIONS /app.js" + v11,
         plain_answer("405 Method Not Allowed", "405 Method Not Allowed\n")},
        // The path is checked before the method.
        {"POST /a/../b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         plain_answer("400 Bad Request", "400 Bad Request\n")},
        // Only the first of two pipelined requests is answered.
        {get + "/app.js" + v11 + get + "/" + v11,
         file_answer("1.1", "application/javascript; charset=utf-8", day, kScript)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(server, c.request), c.answer);
    }
    EXPECT_TRUE(server.log().messages().empty());
}

TEST_P(ConsoleFiles, AWebRootEndingInASlashIsJoinedWithOne) {
    TestServer server(config(root.path() + "/"));
    EXPECT_EQ(
        ask(server, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n"),
        file_answer("1.1", "application/javascript; charset=utf-8", "max-age=86400", kScript));
    EXPECT_EQ(ask(server, "GET /docs/index.html HTTP/1.1\r\nHost: x\r\n\r\n"),
              file_answer("1.1", kHtml, "no-cache", "docs"));
}

TEST_P(ConsoleFiles, WhatIsNotARegularFileIsNotFoundWithoutHangingTheServer) {
    ASSERT_EQ(mkfifo((root.path() + "/pipe.js").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", root.path() + "/zero.bin");
    fs::create_symlink(root.path() + "/app.js", root.path() + "/link.js");
    TestServer server(config(root.path()));
    EXPECT_EQ(ask(server, "GET /pipe.js HTTP/1.1\r\nHost: x\r\n\r\n"),
              plain_answer("404 Not Found", "404 Not Found: /pipe.js\n"));
    EXPECT_EQ(ask(server, "GET /zero.bin HTTP/1.1\r\nHost: x\r\n\r\n"),
              plain_answer("404 Not Found", "404 Not Found: /zero.bin\n"));
    // A link to a regular file is followed, as the operator who placed it intends.
    EXPECT_EQ(
        ask(server, "GET /link.js HTTP/1.1\r\nHost: x\r\n\r\n"),
        file_answer("1.1", "application/javascript; charset=utf-8", "max-age=86400", kScript));
}

// Links are followed, as the operator who placed them intends, but only as far as the web root:
// a file that lies outside it once every link is resolved is not there, even when the name that
// leads to it is inside. The same holds when the web root is itself reached through a link.
TEST_P(ConsoleFiles, LinksAreFollowedOnlyWhileTheyStayInsideTheWebRoot) {
    TemporaryDirectory tree;
    const std::string www = tree.path() + "/www";
    tree.write_file("www/app.js", kScript);
    tree.write_file("www/docs/index.html", "docs");
    tree.write_file("outside/secret.js", "secret");
    tree.write_file("outside/dir/secret.js", "secret");
    // A folder whose name begins with the web root's, beside it.
    tree.write_file("www-private/secret.js", "secret");
    const std::pair<std::string, std::string> links[] = {
        {"www/same.js", "app.js"},
        {"www/absolute.js", www + "/app.js"},
        {"www/docs/up.js", "../app.js"},
        {"www/manual", "docs"},
        {"www/chain.js", "same.js"},
        // Out and back in: the file read is inside.
        {"outside/back.js", www + "/app.js"},
        {"www/round-trip.js", "../outside/back.js"},
        {"www/secret.js", tree.path() + "/outside/secret.js"},
        {"www/relative-secret.js", "../outside/secret.js"},
        {"www/outside", tree.path() + "/outside"},
        {"www/private", "../www-private"},
        {"www/via-outside.js", "outside/secret.js"},
        {"www/passwd", "/etc/passwd"},
        {"www/root", "/"},
        {"www/dangling.js", "../outside/missing.js"},
        {"www-link", "www"},
    };
    for (const auto& [name, target] : links) {
        fs::create_symlink(target, tree.path() + "/" + name);
    }

    const std::string js = "application/javascript; charset=utf-8";
    const std::string day = "max-age=86400";
    const std::pair<std::string, std::string> cases[] = {
        {"/app.js", file_answer("1.1", js, day, kScript)},
        {"/same.js", file_answer("1.1", js, day, kScript)},
        {"/absolute.js", file_answer("1.1", js, day, kScript)},
        {"/docs/up.js", file_answer("1.1", js, day, kScript)},
        {"/manual/index.html", file_answer("1.1", kHtml, "no-cache", "docs")},
        {"/chain.js", file_answer("1.1", js, day, kScript)},
        {"/round-trip.js", file_answer("1.1", js, day, kScript)},
        {"/secret.js", plain_answer("404 Not Found", "404 Not Found: /secret.js\n")},
        {"/relative-secret.js",
         plain_answer("404 Not Found", "404 Not Found: /relative-secret.js\n")},
        {"/outside/secret.js",
         plain_answer("404 Not Found", "404 Not Found: /outside/secret.js\n")},
        {"/outside/dir/secret.js",
         plain_answer("404 Not Found", "404 Not Found: /outside/dir/secret.js\n")},
        {"/private/secret.js",
         plain_answer("404 Not Found", "404 Not Found: /private/secret.js\n")},
        {"/via-outside.js", plain_answer("404 Not Found", "404 Not Found: /via-outside.js\n")},
        {"/passwd", plain_answer("404 Not Found", "404 Not Found: /passwd\n")},
        {"/root/etc/passwd", plain_answer("404 Not Found", "404 Not Found: /root/etc/passwd\n")},
        {"/dangling.js", plain_answer("404 Not Found", "404 Not Found: /dangling.js\n")},
    };
    for (const std::string& web_root : {www, tree.path() + "/www-link", www + "/"}) {
        SCOPED_TRACE(web_root);
        TestServer server(config(web_root));
        for (const auto& [path, answer] : cases) {
            SCOPED_TRACE(path);
            EXPECT_EQ(ask(server, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"), answer);
        }
        EXPECT_TRUE(server.log().messages().empty());
    }
}

// A file that opens but cannot be read to its end is not answered 200: part of it would be kept
// by browsers for a day as if it were the whole. (Reading this process's own memory at offset 0
// fails at once, though it opens as a regular file; the web root is reached through the link
// /proc/self.)
TEST_P(ConsoleFiles, AFileThatCannotBeReadWholeIsAServerError) {
    TestServer server(config("/proc/self"));
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(ask(server, std::string(method) + " /mem HTTP/1.1\r\n\r\n"),
                  plain_answer("500 Internal Server Error", "500 Internal Server Error\n"));
    }
}

TEST_P(ConsoleFiles, FilesAreReadAnewForEveryRequest) {
    TestServer server(config(root.path()));
    const std::string request = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string js = "application/javascript; charset=utf-8";
    EXPECT_EQ(ask(server, request), file_answer("1.1", js, "max-age=86400", kScript));
    root.write_file("app.js", "changed");
    EXPECT_EQ(ask(server, request), file_answer("1.1", js, "max-age=86400", "changed"));
    fs::remove(root.path() + "/app.js");
    EXPECT_EQ(ask(server, request), plain_answer("404 Not Found", "404 Not Found: /app.js\n"));
}

// A file far larger than the socket buffers of both ends, so the server has to wait for the
// client to take it.
TEST_P(ConsoleFiles, AClientThatStopsReadingIsDroppedOneThatKeepsReadingGetsTheWholeFile) {
    const std::string big(24u << 20, 'z');
    root.write_file("big.bin", big);
    // Long enough for the other client's request to be taken in (a TLS handshake among it) while
    // the server makes both big answers, in a build with a sanitizer on a busy machine too.
    ServerLimits limits;
    limits.intake_timeout = 1500ms;
    TestServer server(config(root.path(), limits));
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string head = file_answer("1.1", kBinary, "max-age=86400", big, false);

    TcpClient stalled;
    ASSERT_TRUE(connect(stalled, server, 4096));
    ASSERT_TRUE(stalled.write(request));
    TcpClient slow;
    ASSERT_TRUE(connect(slow, server, 64 * 1024));
    ASSERT_TRUE(slow.write(request));

    // Others are served meanwhile.
    EXPECT_EQ(
        ask(server, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n"),
        file_answer("1.1", "application/javascript; charset=utf-8", "max-age=86400", kScript));

    // The slow client takes the file in steps well inside the timeout, for longer in all than
    // the timeout: it is never cut off. The one that takes nothing is.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(slow.read_exact(head.size(), 2s), head);
    std::size_t received = 0;
    bool stalled_closed = false;
    while (received < big.size()) {
        const std::size_t step = std::min<std::size_t>(1u << 20, big.size() - received);
        const auto chunk = slow.read_exact(step, 2s);
        ASSERT_TRUE(chunk.has_value()) << "after " << received << " bytes";
        ASSERT_EQ(chunk->find_first_not_of('z'), std::string::npos);
        received += step;
        std::this_thread::sleep_for(100ms);
        if (!stalled_closed && std::chrono::steady_clock::now() - start > 3s) {
            stalled_closed = stalled.wait_closed(0ms);
        }
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(slow.read_to_end(2s), "");
    EXPECT_TRUE(stalled_closed || stalled.wait_closed(3s));
}

INSTANTIATE_TEST_SUITE_P(Transports, ConsoleFiles,
                         ::testing::Values(Transport::plain, Transport::tls), transport_name);

TEST(ContentType, FollowsTheEndOfThePathExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a.html", "text/html; charset=utf-8"},
        {"/a.htm", "text/html; charset=utf-8"},
        {"/a.js", "application/javascript; charset=utf-8"},
        {"/a.css", "text/css; charset=utf-8"},
        {"/a.json", "application/json; charset=utf-8"},
        {"/a.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.ico", "image/x-icon"},
        {"/a.woff2", "font/woff2"},
        {"/a.woff", "font/woff"},
        {"/a.ttf", "font/ttf"},
        {"/a.js.map", "application/json"},
        {"/a.mjs", "application/octet-stream"},
        {"/a.JS", "application/octet-stream"},
        {"/a.html/", "application/octet-stream"},
        {"/html", "application/octet-stream"},
        {"/", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

}  // namespace
}  // namespace pairhub::test
