// What the server announces while it starts: the order of its log lines, the credential table
// path, the console's web root and the addresses it can be reached under.

#include <signal.h>

#include <gtest/gtest.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "server_process.h"

namespace process_test {
namespace {

namespace fs = std::filesystem;

const std::string kBanner = "=== Orvanta signaling server starting ===";

// canonical resolves symbolic links and throws if the binary does not exist. The tests expect the
// server's default paths to start with exactly this directory.
std::string binary_dir() {
    return fs::canonical(server_binary()).parent_path();
}

// What the log should say about the console. An empty optional of this type means that no console
// lines are expected at all.
struct ExpectedConsole {
    std::string web_root;
    bool warned = false;  // a --webroot without index.html
};

// Builds the complete message sequence: banner, table path, an optional warning, the web root, the
// listening line, the console address and last the local addresses. The result is compared as a
// whole, so the order of the push_back calls is part of the expectation. Reports of the table
// loader are left out, as the comparison filters them from the actual log.
std::vector<std::string> expected_startup(const std::string& credentials, int port,
                                          const std::optional<ExpectedConsole>& console) {
    std::vector<std::string> messages{kBanner, "credential table: " + credentials};
    if (console && console->warned) {
        messages.push_back("warning: --webroot " + console->web_root + " has no index.html");
    }
    if (console) {
        messages.push_back("console web root: " + console->web_root);
    }
    messages.push_back(listening_message(port));
    if (console) {
        messages.push_back(console_served_message(port, console->web_root));
    }
    for (const std::string& address : expected_local_ipv4_messages()) {
        messages.push_back(address);
    }
    return messages;
}

// Checks the whole start-up log against `expected`, then stops the server.
void expect_startup_log(RunningServer& server, const std::vector<std::string>& expected) {
    const std::string& text = server.startup_stderr;
    ASSERT_FALSE(text.empty());
    // A final line feed shows that the captured text does not end in the middle of a line.
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : split_lines(text)) {
        EXPECT_TRUE(has_log_prefix(line)) << "not a log line: " << line;
    }
    const std::vector<std::string> messages = log_messages(text);
    // The banner and the table path come before anything the table loader may report.
    ASSERT_GE(messages.size(), 2u) << text;
    // The first two messages are compared unfiltered. In the filtered comparison below, a loader
    // report that came too early would be removed and go unnoticed.
    EXPECT_EQ(messages[0], expected[0]);
    EXPECT_EQ(messages[1], expected[1]);
    EXPECT_EQ(without_credential_loader_lines(messages), expected) << text;

    std::set<std::string> addresses;
    for (const std::string& message : messages) {
        if (message.rfind("  Local IPv4: ", 0) == 0) {
            EXPECT_NE(message.rfind("  Local IPv4: 127.", 0), 0u) << message;
            // insert reports false in `second` when the message is already in the set. This check
            // does not rely on expected_local_ipv4_messages, so a mistake shared by helper and
            // server would still show.
            EXPECT_TRUE(addresses.insert(message).second) << "repeated: " << message;
        }
    }
    // The stop is part of the check: the server must also end in order with code 0 under the
    // settings of each case.
    stop_server(server, SIGINT);
}

// The list is taken by value, so the caller's arguments stay as they are. The port goes last,
// behind the options under test.
std::vector<std::string> with_port(std::vector<std::string> arguments, int port) {
    arguments.push_back("--port");
    arguments.push_back(std::to_string(port));
    return arguments;
}

// Paths handed to the functions of a case. They differ for each test, because they lie in that
// test's temporary directory.
struct Directories {
    std::string credentials;  // a table file that does not exist
    std::string with_index;
    std::string without_index;
};

// Arguments and expectations are functions rather than values, since the cases are built when the
// suite is instantiated, before any fixture has created its directories. The test calls them with
// the real paths.
struct StartupCase {
    std::string name;
    std::function<std::vector<std::string>(const Directories&)> arguments;
    std::function<std::string(const Directories&)> expected_credentials;
    std::function<std::optional<ExpectedConsole>(const Directories&)> expected_console;
};

void PrintTo(const StartupCase& startup_case, std::ostream* out) {
    *out << startup_case.name;
}

// GoogleTest constructs a new fixture for each case, so no case sees files left by another.
class StartupLogTest : public ::testing::TestWithParam<StartupCase> {
  protected:
    StartupLogTest() {
        // Neither this file nor its parent directory is created here, so the start-up has to cope
        // with a missing table.
        directories_.credentials = temp_.path() + "/table/credentials.json";
        directories_.with_index = temp_.path() + "/ui";
        directories_.without_index = temp_.path() + "/empty-ui";
        temp_.write_file("ui/index.html", "<!doctype html><title>console</title>\n");
        fs::create_directories(directories_.without_index);
    }

    TemporaryDirectory temp_;
    Directories directories_;
};

// The expectation needs the port, which is known only after the start, so it is built from
// server->port. The arguments are built inside the callback because a retry may ask for them with
// a different port.
TEST_P(StartupLogTest, AnnouncesItsSettingsInOrder) {
    const StartupCase& startup_case = GetParam();
    auto server = start_server(
        [&](int port) { return with_port(startup_case.arguments(directories_), port); });
    ASSERT_TRUE(server);
    expect_startup_log(
        *server, expected_startup(startup_case.expected_credentials(directories_), server->port,
                                  startup_case.expected_console(directories_)));
}

// For cases that pass --credentials: the path must appear in the log exactly as given.
std::string given_credentials(const Directories& d) {
    return d.credentials;
}

std::string default_credentials(const Directories&) {
    return binary_dir() + "/credentials.json";
}

std::optional<ExpectedConsole> no_console(const Directories&) {
    return std::nullopt;
}

// The build tree's own console directory decides whether the default web root is taken.
std::optional<ExpectedConsole> default_console(const Directories&) {
    const std::string root = binary_dir() + "/console";
    // The same condition the server is expected to apply: a directory without index.html does not
    // count as a console. No warning is expected either way, since nobody asked for this
    // directory.
    if (fs::is_regular_file(root + "/index.html")) {
        return ExpectedConsole{root, false};
    }
    return std::nullopt;
}

INSTANTIATE_TEST_SUITE_P(
    Options, StartupLogTest,
    ::testing::Values(
        StartupCase{"WebrootWithoutIndexIsServedAfterAWarning",
                    [](const Directories& d) {
                        return std::vector<std::string>{"--credentials", d.credentials, "--webroot",
                                                        d.without_index};
                    },
                    given_credentials,
                    [](const Directories& d) {
                        return std::optional<ExpectedConsole>({d.without_index, true});
                    }},
        StartupCase{"WebrootMissingAltogetherIsServedAfterAWarning",
                    [](const Directories& d) {
                        // The directory does not exist at all. The expected warning is the same as
                        // for a directory that merely lacks an index, and the server still has to
                        // start.
                        return std::vector<std::string>{"--webroot", d.without_index + "/none",
                                                        "--credentials", d.credentials};
                    },
                    given_credentials,
                    [](const Directories& d) {
                        return std::optional<ExpectedConsole>({d.without_index + "/none", true});
                    }},
        StartupCase{"WebrootWithIndexIsServedQuietly",
                    [](const Directories& d) {
                        return std::vector<std::string>{"--webroot", d.with_index, "--credentials",
                                                        d.credentials};
                    },
                    given_credentials,
                    [](const Directories& d) {
                        return std::optional<ExpectedConsole>({d.with_index, false});
                    }},
        // The value is used as given, trailing separator included.
        StartupCase{"WebrootKeepsItsTrailingSlash",
                    [](const Directories& d) {
                        // "/ui/" has to show up as "/ui/" in both console lines; a server that
                        // normalised the path would fail here.
                        return std::vector<std::string>{"--credentials", d.credentials, "--webroot",
                                                        d.with_index + "/"};
                    },
                    given_credentials,
                    [](const Directories& d) {
                        return std::optional<ExpectedConsole>({d.with_index + "/", false});
                    }},
        StartupCase{"NoWebIgnoresWebroot",
                    [](const Directories& d) {
                        // The web root is valid and has an index, so the missing console lines can
                        // only come from --no-web. The next case puts the options in the other
                        // order.
                        return std::vector<std::string>{"--no-web", "--webroot", d.with_index,
                                                        "--credentials", d.credentials};
                    },
                    given_credentials, no_console},
        StartupCase{"NoWebAfterWebrootStillDisablesTheConsole",
                    [](const Directories& d) {
                        return std::vector<std::string>{"--webroot", d.without_index,
                                                        "--credentials", d.credentials, "--no-web"};
                    },
                    given_credentials, no_console},
        StartupCase{"LaterOccurrencesWin",
                    [](const Directories& d) {
                        // Both options appear twice. If the first value won, the table path would
                        // end in ".old" and the log would hold a warning for the directory without
                        // an index, so either mistake shows.
                        return std::vector<std::string>{
                            "--credentials", d.credentials + ".old", "--webroot", d.without_index,
                            "--credentials", d.credentials,          "--webroot", d.with_index};
                    },
                    given_credentials,
                    [](const Directories& d) {
                        return std::optional<ExpectedConsole>({d.with_index, false});
                    }},
        // Empty values count as not given: both fall back to the binary's directory.
        StartupCase{"EmptyValuesMeanTheDefaults",
                    [](const Directories&) {
                        // The option is present with an empty string behind it. The expected
                        // result is the same as in the next case, which passes neither option.
                        return std::vector<std::string>{"--credentials", "", "--webroot", ""};
                    },
                    default_credentials, default_console},
        StartupCase{"NoOptionsButThePort",
                    [](const Directories&) { return std::vector<std::string>{}; },
                    default_credentials, default_console}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

// Without --webroot the console beside the binary is taken when it holds an index.html, else the
// installed one, <prefix>/share/pairhubd/console for a binary in <prefix>/bin. The build tree's
// own copy may lack an index, so the binary runs from a copy in such a layout here, and each
// index.html names its folder, so the page served shows which one was taken.
struct DefaultWebRootCase {
    std::string name;
    // Files to create before the start. A style.css stands for a console directory that exists but
    // has no index.
    std::vector<std::string> files;  // under the prefix
    std::function<std::vector<std::string>(const std::string& prefix)> arguments;
    // Relative like the file names, because the temporary prefix is not known yet when the cases
    // are built. The same text is also the title of the page expected from that directory.
    std::optional<std::string> expected_root;  // under the prefix; nothing for no console
};

void PrintTo(const DefaultWebRootCase& root_case, std::ostream* out) {
    *out << root_case.name;
}

class DefaultWebRootTest : public ::testing::TestWithParam<DefaultWebRootCase> {};

std::vector<std::string> no_arguments(const std::string&) {
    return {};
}

// The two places the server looks in by default, relative to the prefix. The binary is copied to
// bin/, so the first lies beside it and the second is reached through the parent directory.
const std::string kBeside = "bin/console";
const std::string kInstalled = "share/pairhubd/console";

// Each case is checked twice: through the page the server returns and through the paths it logs. A
// server that logs one directory and serves another fails.
TEST_P(DefaultWebRootTest, TakesTheFirstConsoleWithAnIndex) {
    const DefaultWebRootCase& root_case = GetParam();
    TemporaryDirectory prefix;
    const std::string binary = prefix.path() + "/bin/pairhubd";
    fs::create_directories(prefix.path() + "/bin");
    // A real copy is needed. A symbolic link could be resolved back to the build tree, and the
    // defaults would then be looked up there.
    fs::copy_file(server_binary(), binary);
    // Sets the mode outright instead of relying on the copied one, so the owner can execute the
    // file.
    fs::permissions(binary, fs::perms::owner_all);
    for (const std::string& file : root_case.files) {
        // The title is the folder relative to the prefix, for example "bin/console" for
        // "bin/console/index.html". That is the same form as expected_root, so the two can be
        // compared directly.
        prefix.write_file(
            file, "<!doctype html><title>" + fs::path(file).parent_path().string() + "</title>\n");
    }
    std::optional<ExpectedConsole> console;
    if (root_case.expected_root) {
        // The flag is false in all cases, because each expected root has an index.html and so
        // gives no reason for a warning.
        console = ExpectedConsole{prefix.path() + "/" + *root_case.expected_root, false};
    }

    auto server = start_server(
        [&](int port) { return with_port(root_case.arguments(prefix.path()), port); }, binary);
    ASSERT_TRUE(server);
    {
        LoopbackClient client(server->port);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        if (root_case.expected_root) {
            const std::string title = "<title>" + *root_case.expected_root + "</title>";
            // Reads up to the title rather than the end of the headers, as the body may arrive in
            // a later segment. If a different page is served, the wait runs into its timeout and
            // the answer is printed.
            const std::string answer = client.read_until(title, kReplyTimeout);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
            EXPECT_NE(answer.find(title), std::string::npos) << answer;
        } else {
            // Without a console the root path has nothing to serve, but the port still speaks
            // HTTP: a complete 404 is expected, not a dropped connection.
            const std::string answer = client.read_until("\r\n\r\n", kReplyTimeout);
            EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
        }
    }
    // The default table path follows the copied binary as well, so it lies in the temporary bin
    // directory. This call also stops the server, which is why the request comes first.
    expect_startup_log(
        *server, expected_startup(prefix.path() + "/bin/credentials.json", server->port, console));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DefaultWebRootTest,
    ::testing::Values(
        DefaultWebRootCase{"BesideTheBinary", {kBeside + "/index.html"}, no_arguments, kBeside},
        DefaultWebRootCase{"NoWebServesNeither",
                           {kBeside + "/index.html", kInstalled + "/index.html"},
                           [](const std::string&) { return std::vector<std::string>{"--no-web"}; },
                           std::nullopt},
        DefaultWebRootCase{
            "InstalledWhenNoneIsBeside", {kInstalled + "/index.html"}, no_arguments, kInstalled},
        DefaultWebRootCase{"BesideBeforeInstalled",
                           {kBeside + "/index.html", kInstalled + "/index.html"},
                           no_arguments,
                           kBeside},
        DefaultWebRootCase{"InstalledWhenBesideHasNoIndex",
                           {kBeside + "/style.css", kInstalled + "/index.html"},
                           no_arguments,
                           kInstalled},
        DefaultWebRootCase{"InstalledWithoutIndexIsNotTaken",
                           {kInstalled + "/style.css"},
                           no_arguments,
                           std::nullopt},
        DefaultWebRootCase{"WebrootBeforeInstalled",
                           {"ui/index.html", kInstalled + "/index.html"},
                           [](const std::string& prefix) {
                               // An explicit web root has to win even though an installed console
                               // with an index is present.
                               return std::vector<std::string>{"--webroot", prefix + "/ui"};
                           },
                           "ui"}),
    [](const ::testing::TestParamInfo<DefaultWebRootCase>& info) { return info.param.name; });

// Without any argument the server takes port 9090. That port may be in use on a developer's
// machine or by a parallel test run, and then there is nothing to learn here.
TEST(DefaultPort, NoArgumentsListensOn9090) {
    // A successful connection means that somebody is already listening. The probe lives until the
    // end of the if statement and is closed before the server starts.
    if (LoopbackClient probe(9090); probe.connected()) {
        GTEST_SKIP() << "port 9090 is in use";
    }
    // start_server cannot be used, because its callers are given a free port to pass on, while
    // this test is about passing none. The structure is filled by hand so that stop_server accepts
    // it.
    RunningServer server{
        std::make_unique<ChildProcess>(server_binary(), std::vector<std::string>{}), 9090, {}, {}};
    ChildProcess& process = *server.process;
    std::optional<std::string> listening;
    // The timeout applies to each line separately. The loop ends at the first line that settles
    // the outcome, or when no further line comes.
    while (auto line = process.next_stderr_line(kStartTimeout)) {
        const auto message = log_message(*line);
        if (message &&
            (message->rfind("signaling hub listening", 0) == 0 || *message == "startup failed")) {
            listening = message;
            break;
        }
    }
    // The port can still be taken between the probe and the server's bind, so this is a skip and
    // not a failure. If no deciding line came, `listening` is empty and the assertion below fails.
    if (listening == "startup failed") {
        GTEST_SKIP() << "port 9090 is taken:\n" << process.stderr_text();
    }
    ASSERT_EQ(listening, listening_message(9090)) << process.stderr_text();
    // The same steps as in start_server, in the same order: handlers first, then the rest of the
    // pipe, then the copy. A signal sent before the handlers are in place would kill the server.
    ASSERT_TRUE(wait_for_interrupt_handlers(process.pid(), kStartTimeout));
    process.collect_available();
    server.startup_stderr = process.stderr_text();
    const std::vector<std::string> messages = log_messages(server.startup_stderr);
    ASSERT_GE(messages.size(), 2u);
    // With no arguments at all the table path has to be the default beside the binary.
    EXPECT_EQ(messages[1], "credential table: " + binary_dir() + "/credentials.json");
    {
        LoopbackClient client(9090);
        EXPECT_TRUE(client.connected());
    }
    stop_server(server, SIGTERM);
}

// The port value is read the way atol reads a number: leading blanks and a sign, then digits up
// to the first other character, and 0 when there are none.
struct PortValueCase {
    std::string name;
    // Receives the free port and an empty directory that can serve as web root. Cases that read as
    // zero ignore the port.
    std::function<std::vector<std::string>(int port, const std::string& web_root)> arguments;
    // True when the text yields no usable number, so the server ends up on a port other than the
    // one start_server picked.
    bool reads_as_zero = false;
    // Set only where --no-web is swallowed as the port value and therefore does not switch the
    // console off.
    bool console_expected = false;
};

void PrintTo(const PortValueCase& port_case, std::ostream* out) {
    *out << port_case.name;
}

class PortValueTest : public ::testing::TestWithParam<PortValueCase> {};

// The port the listening line names; 0 when there is no such line or it names no number.
int announced_port(const std::vector<std::string>& messages) {
    const std::string prefix = "signaling hub listening on ws://0.0.0.0:";
    for (const std::string& message : messages) {
        if (message.rfind(prefix, 0) == 0) {
            const std::string rest = message.substr(prefix.size());
            // For "8080 (all local interfaces)" the first non-digit is at index 4, so "8080" is
            // converted. Index 0 means there is no number, and stoi would throw on the empty
            // string.
            const std::size_t digits = rest.find_first_not_of("0123456789");
            return digits == 0 ? 0 : std::stoi(rest.substr(0, digits));
        }
    }
    return 0;
}

// True when the server answers an HTTP request on the port (404: no such file, or no console).
bool answers_http(int port) {
    // The conditions run in order and stop at the first failure, so an unconnected client neither
    // sends nor waits. The path does not exist anywhere, which makes 404 the right answer with and
    // without a console.
    LoopbackClient client(port);
    return client.connected() &&
           client.send("GET /no-such-file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
           client.read_until("\r\n\r\n", kReplyTimeout).rfind("HTTP/1.1 404 ", 0) == 0;
}

TEST_P(PortValueTest, ListensOnThePortTheValueReadsAs) {
    const PortValueCase& port_case = GetParam();
    TemporaryDirectory web_root;
    auto server =
        start_server([&](int port) { return port_case.arguments(port, web_root.path()); });
    ASSERT_TRUE(server);
    const std::vector<std::string> messages = log_messages(server->startup_stderr);
    // A value that reads as 0 lets the system choose; the log names the port it chose.
    const int port = port_case.reads_as_zero ? announced_port(messages) : server->port;
    // Catches a listening line that still says port 0 or is missing, before that value is used to
    // build the expected messages.
    ASSERT_GT(port, 0) << server->startup_stderr;
    // Compares the entire line, so a port that was read correctly but printed with other text
    // around it fails.
    EXPECT_NE(std::find(messages.begin(), messages.end(), listening_message(port)), messages.end())
        << server->startup_stderr;
    const bool console = std::find(messages.begin(), messages.end(),
                                   "console web root: " + web_root.path()) != messages.end();
    // Compared in both directions: a console that is missing fails, and so does one that appears
    // although --no-web was given.
    EXPECT_EQ(console, port_case.console_expected) << server->startup_stderr;
    if (console) {
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            console_served_message(port, web_root.path())),
                  messages.end())
            << server->startup_stderr;
    }
    // The log alone does not prove that the socket is bound to the announced port, so a request is
    // sent to it.
    EXPECT_TRUE(answers_http(port)) << "no answer on 127.0.0.1:" << port;
    // With port 0 the system chose the port; the stop must still find the listener.
    stop_server(*server, SIGINT);
}

INSTANTIATE_TEST_SUITE_P(
    AtolRules, PortValueTest,
    ::testing::Values(PortValueCase{"Zero",
                                    [](int, const std::string&) -> std::vector<std::string> {
                                        return {"--port", "0", "--no-web"};
                                    },
                                    true},
                      PortValueCase{"Letters",
                                    [](int, const std::string&) -> std::vector<std::string> {
                                        // No digit at the start reads as 0, which is a request for
                                        // a free port and not an error. The server has to start
                                        // normally.
                                        return {"--port", "abc", "--no-web"};
                                    },
                                    true},
                      PortValueCase{"Empty",
                                    [](int, const std::string&) -> std::vector<std::string> {
                                        return {"--no-web", "--port", ""};
                                    },
                                    true},
                      // A value option takes the next argument whatever it is.
                      PortValueCase{"AnOptionTakenAsTheValue",
                                    [](int, const std::string& root) -> std::vector<std::string> {
                                        // --port consumes "--no-web", which reads as 0. The switch
                                        // is thereby lost, so the console is expected on the given
                                        // root even though the text appears on the command line.
                                        return {"--webroot", root, "--port", "--no-web"};
                                    },
                                    true, true},
                      PortValueCase{"HelpTakenAsTheValue",
                                    [](int, const std::string&) -> std::vector<std::string> {
                                        // The help text must not be printed here: "--help" is the
                                        // value of --port, and the server has to run.
                                        return {"--no-web", "--port", "--help"};
                                    },
                                    true},
                      PortValueCase{
                          "BlanksAndSign",
                          [](int port, const std::string&) -> std::vector<std::string> {
                              // A blank, a tab and a plus sign precede the digits, so port 8080 is
                              // passed as " \t+8080" and still has to be read as 8080.
                              return {"--no-web", "--port", " \t+" + std::to_string(port)};
                          }},
                      PortValueCase{"LeadingZeroIsStillDecimal",
                                    [](int port, const std::string&) -> std::vector<std::string> {
                                        // Port 8080 becomes "008080". A parser that takes a
                                        // leading zero as octal would stop at the first 8 and read
                                        // 0.
                                        return {"--no-web", "--port", "00" + std::to_string(port)};
                                    }},
                      PortValueCase{"TrailingGarbage",
                                    [](int port, const std::string&) -> std::vector<std::string> {
                                        // Reading stops at the "x", so "8080x9" means 8080. The 9
                                        // behind it must not be added to the number.
                                        return {"--no-web", "--port", std::to_string(port) + "x9"};
                                    }}),
    [](const ::testing::TestParamInfo<PortValueCase>& info) { return info.param.name; });

// Time stamps are local time with whole seconds. The child runs five hours east of UTC, so a
// stamp in UTC (or in the test machine's zone, when that is UTC) cannot pass.
TEST(LogPrefix, IsTheLocalTimeOfTheLine) {
    // Shifts the time by five hours and formats it as UTC. This gives the child's local time
    // without changing the time zone of the test process.
    auto utc_plus_five = [](std::time_t seconds) {
        seconds += 5 * 3600;
        std::tm calendar{};
        gmtime_r(&seconds, &calendar);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &calendar);
        return std::string(text);
    };
    // The precise wall clock for the upper bound, as the stamp cannot be later; a second of slack
    // below, as a coarser clock (time() is one) may still show the previous second.
    auto now_seconds = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    // Taken before the process starts, while `after` is taken once the start-up is complete. The
    // first log line was written somewhere in between.
    const std::string before = utc_plus_five(now_seconds() - 1);
    // In a POSIX TZ value the offset counts westward, so "XYZ-5" is five hours east of UTC. The
    // override applies to the child alone.
    auto server = start_server([](int port) { return with_port({"--no-web"}, port); },
                               server_binary(), {"TZ=XYZ-5"});
    ASSERT_TRUE(server);
    const std::string after = utc_plus_five(now_seconds());

    const std::vector<std::string> lines = split_lines(server->startup_stderr);
    ASSERT_FALSE(lines.empty());
    const std::string& first = lines.front();
    ASSERT_TRUE(has_log_prefix(first)) << first;
    // The first line is used because it is the banner, whose text is known in full and can be
    // compared behind the prefix.
    const std::string stamp = first.substr(0, kStampLength);
    // Comparing as strings is enough: the fields have fixed widths and run from year to second, so
    // text order is time order. "09:59:59" sorts before "10:00:00".
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(first.substr(kStampLength, 3), " - ");
    // Checks that the message starts right after the 19 characters of the stamp and the 3 of the
    // separator, with no extra blank in front.
    EXPECT_EQ(first.substr(kLogPrefixLength), kBanner);
    stop_server(*server, SIGINT);
}

}  // namespace
}  // namespace process_test
