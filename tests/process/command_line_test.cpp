// The command line as an operator meets it: the usage text, rejected arguments and their exit
// codes, seen only through the binary's standard streams.

#include <gtest/gtest.h>

#include <thread>

#include "server_process.h"

namespace process_test {
namespace {

const std::string kUsageLine2 =
    "usage: pairhubd [--port 9090] [--credentials /path/credentials.json]\n";

// The lines after the second line their options up under those of the second; the table
// commands are a second form of the command; the notes on the added options come after the
// original ones, which stay as they were.
const std::string kIndent(kUsageLine2.find("[--port"), ' ');
const std::string kUsage =
    "Orvanta signaling server (LAN private deployment)\n" + kUsageLine2 + kIndent +
    "[--webroot DIR] [--no-web]\n" + kIndent +
    "[--tls | --tls-cert FILE --tls-key FILE] [--tls-only]\n" + kIndent +
    "[--max-connections-per-address 32] [--max-connections-per-second 32]\n" + kIndent +
    "[--max-tls-handshakes-per-second 16]\n" +
    "       pairhubd [--credentials FILE] --list-protections | --remove-protection STREAM\n"
    "  Same port serves both the WebSocket signaling and the console web UI\n"
    "  (default web root: <exe dir>/console; --no-web disables the web UI).\n"
    "  --tls also serves wss:// and https:// on that port, with a self-signed\n"
    "  certificate kept beside the credential table; --tls-cert and --tls-key\n"
    "  (PEM) use yours instead; --tls-only refuses unencrypted connections.\n"
    "  The --max- options bound what one client address may open, each second\n"
    "  for the rates. --list-protections and --remove-protection show or edit\n"
    "  the credential table of a stopped server, then exit.\n";

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += (text.empty() ? "'" : " '") + argument + "'";
    }
    return text.empty() ? "(none)" : text;
}

// "3_port_70000" for case 3 with the arguments --port 70000.
std::string case_name(std::size_t index, const std::vector<std::string>& arguments) {
    std::string name = std::to_string(index);
    for (const std::string& argument : arguments) {
        name += '_';
        for (char c : argument) {
            const bool plain =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (plain) {
                name += c;
            }
        }
    }
    return name;
}

class UsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageTest, PrintsUsageOnStandardErrorAndExitsWithoutWaitingForAKey) {
    ChildProcess process(server_binary(), GetParam());
    // Standard input stays open: a usage path that waited for a key would hang here.
    const auto status = process.wait_for_exit(kExitTimeout);
    ASSERT_TRUE(status) << "still running; standard error so far:\n" << process.stderr_text();
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
    EXPECT_EQ(process.stderr_text(), kUsage);
    EXPECT_EQ(process.stdout_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    HelpOptions, UsageTest,
    ::testing::Values(std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                      // Valid options before it do not matter, nor does anything after it.
                      std::vector<std::string>{"--port", "80", "--help"},
                      std::vector<std::string>{"--no-web", "--webroot", "/nonexistent", "-h"},
                      std::vector<std::string>{"--help", "--bogus"},
                      std::vector<std::string>{"-h", "--port", "70000"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        return case_name(info.index, info.param);
    });

enum class KeyPress { byte, end_of_input };

struct Rejection {
    std::vector<std::string> arguments;
    std::string expected_stderr_before_prompt;
    KeyPress key = KeyPress::byte;
};

void PrintTo(const Rejection& rejection, std::ostream* out) {
    *out << joined(rejection.arguments);
}

class RejectionTest : public ::testing::TestWithParam<Rejection> {};

TEST_P(RejectionTest, PrintsTheReasonWaitsForAKeyAndExitsWithCode2) {
    const Rejection& rejection = GetParam();
    ChildProcess process(server_binary(), rejection.arguments);

    ASSERT_TRUE(process.wait_for_stderr(kKeyPrompt, kExitTimeout))
        << "no key prompt; standard error so far:\n"
        << process.stderr_text();
    // The prompt must really hold the process until the operator answers it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(process.running()) << "ended before any key was pressed";

    if (rejection.key == KeyPress::byte) {
        process.write_stdin("x");
    } else {
        process.close_stdin();
    }
    const auto status = process.wait_for_exit(kExitTimeout);
    ASSERT_TRUE(status) << "still running after the key";
    EXPECT_TRUE(status->exited && status->code == 2) << status->describe();
    // Exactly the reason and the prompt: no usage text and no log line on this path.
    EXPECT_EQ(process.stderr_text(),
              rejection.expected_stderr_before_prompt + std::string(kKeyPrompt));
    EXPECT_EQ(process.stdout_text(), "");
}

std::string unknown(const std::string& argument) {
    return "unknown argument: " + argument + " (see --help)\n";
}

std::string invalid_port(const std::string& value) {
    return "invalid port: " + value + " (see --help)\n";
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, RejectionTest,
    ::testing::Values(
        // A value option as the last argument has no value.
        Rejection{{"--port"}, unknown("--port")},
        Rejection{{"--no-web", "--credentials"}, unknown("--credentials"), KeyPress::end_of_input},
        Rejection{{"--port", "9090", "--webroot"}, unknown("--webroot")},
        // Arguments are compared whole and case-sensitively.
        Rejection{{"--bogus"}, unknown("--bogus"), KeyPress::end_of_input},
        Rejection{{"--PORT", "9090"}, unknown("--PORT")},
        Rejection{{"--port=9090"}, unknown("--port=9090")}, Rejection{{"-H"}, unknown("-H")},
        Rejection{{""}, unknown("")},
        // Processing stops at the first bad argument, before a later --help is seen.
        Rejection{{"--bogus", "--help"}, unknown("--bogus")},
        Rejection{{"--no-web", "--bogus", "--also-bogus"}, unknown("--bogus")},
        // Ports outside 0..65535, including values that would wrap around in a narrower type.
        Rejection{{"--port", "70000"}, invalid_port("70000")},
        Rejection{{"--port", "65536"}, invalid_port("65536"), KeyPress::end_of_input},
        Rejection{{"--port", "-1"}, invalid_port("-1")},
        Rejection{{"--port", "4294967296"}, invalid_port("4294967296")},
        Rejection{{"--port", "99999999999999999999999"}, invalid_port("99999999999999999999999")},
        Rejection{{"--port", "70000", "--help"}, invalid_port("70000")}),
    [](const ::testing::TestParamInfo<Rejection>& info) {
        return case_name(info.index, info.param.arguments);
    });

}  // namespace
}  // namespace process_test
