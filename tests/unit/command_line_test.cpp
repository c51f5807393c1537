/*
 * Runs parse_command_line over tables of argument lists and compares the outcome, the exact error
 * text and the resulting options with what each row expects. One table covers the general options
 * and the order of parsing, a second the TLS options, a third the numeric bounds and the two
 * protection commands. Every row is parsed on its own, so rows can be added or moved freely. Two
 * more tests pin parse_decimal_like_atol directly and check the column layout of kUsageText.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace pairhub {
namespace {

// Rows fill this by position, so a field added in the middle shifts the values after it in every
// row.
struct Case {
    std::vector<std::string> arguments;
    ParseOutcome outcome;
    // Rows without an accepted --port carry 9090, the default that the parser must leave in place.
    int port;
    std::string credentials;
    std::string web_root;
    bool console_disabled;
    // The whole message with its closing line feed. It is empty for run and usage, so a stray
    // message on success fails too.
    std::string error_text;
};

// Arguments are judged from left to right and the first verdict ends the parse: -h before --bogus
// gives usage, --bogus before --help gives bad_argument. What was taken before the verdict stays,
// so --port 80 --help asks for usage and still holds port 80.
TEST(CommandLine, ParsesArgumentsInOrderAndStopsAtTheFirstVerdict) {
    // Ports 0 and 65535 are accepted, 65536 and -1 refused. A value option at the very end has no
    // value to take and is reported as an unknown argument, not as one with a missing value. Names
    // must match exactly: --port=9090 and --PORT are both unknown.
    const Case cases[] = {
        {{}, ParseOutcome::run, 9090, "", "", false, ""},
        {{"--port", "8080", "--credentials", "/tmp/c.json", "--webroot", "/srv/ui"},
         ParseOutcome::run,
         8080,
         "/tmp/c.json",
         "/srv/ui",
         false,
         ""},
        // A value option takes the next argument whatever it is.
        {{"--port", "--no-web"}, ParseOutcome::run, 0, "", "", false, ""},
        {{"--webroot", "--port"}, ParseOutcome::run, 9090, "", "--port", false, ""},
        // Later occurrences win; --no-web keeps the web root value but disables the console.
        {{"--port", "1", "--port", "2", "--no-web", "--webroot", "/x"},
         ParseOutcome::run,
         2,
         "",
         "/x",
         true,
         ""},
        {{"--port", "0"}, ParseOutcome::run, 0, "", "", false, ""},
        {{"--port", "65535"}, ParseOutcome::run, 65535, "", "", false, ""},
        {{"--credentials", ""}, ParseOutcome::run, 9090, "", "", false, ""},
        {{"--help"}, ParseOutcome::usage, 9090, "", "", false, ""},
        {{"-h", "--bogus"}, ParseOutcome::usage, 9090, "", "", false, ""},
        {{"--port", "80", "--help"}, ParseOutcome::usage, 80, "", "", false, ""},
        {{"--bogus", "--help"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "unknown argument: --bogus (see --help)\n"},
        {{"--port"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "unknown argument: --port (see --help)\n"},
        {{"--webroot", "/a", "--credentials"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "/a",
         false,
         "unknown argument: --credentials (see --help)\n"},
        {{"--port=9090"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "unknown argument: --port=9090 (see --help)\n"},
        {{"--PORT", "1"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "unknown argument: --PORT (see --help)\n"},
        {{"--port", "65536"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "invalid port: 65536 (see --help)\n"},
        {{"--port", "-1", "--help"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "invalid port: -1 (see --help)\n"},
        {{"--port", "99999999999999999999999"},
         ParseOutcome::bad_argument,
         9090,
         "",
         "",
         false,
         "invalid port: 99999999999999999999999 (see --help)\n"},
    };
    for (const Case& c : cases) {
        // Brackets make an empty argument visible in a failure: the row with an empty credentials
        // path shows as [--credentials][].
        std::string joined;
        for (const auto& argument : c.arguments) {
            joined += "[" + argument + "]";
        }
        SCOPED_TRACE(joined);
        const ParsedCommandLine parsed = parse_command_line(c.arguments);
        EXPECT_EQ(parsed.outcome, c.outcome);
        EXPECT_EQ(parsed.error_text, c.error_text);
        // Usage rows have their options compared as well. For bad_argument the options are left
        // out of the comparison, so the /a in the row that ends in --credentials only shows what
        // had been read by then.
        if (c.outcome != ParseOutcome::bad_argument) {
            EXPECT_EQ(parsed.options.port, c.port);
            EXPECT_EQ(parsed.options.credentials_path, c.credentials);
            EXPECT_EQ(parsed.options.web_root, c.web_root);
            EXPECT_EQ(parsed.options.console_disabled, c.console_disabled);
        }
    }
}

// Leading white space is skipped, one sign is taken, then digits up to the first other character;
// no digits at all means 0. So 80abc gives 80, 0x10 stops at the x and gives 0, and a blank
// between sign and digit also gives 0.
TEST(CommandLine, ReadsPortsTheWayAtolDoes) {
    const std::pair<std::string, long long> cases[] = {
        {"8080", 8080}, {"  42", 42}, {"\t\n7", 7}, {"+12", 12}, {"-0", 0},
        {"80abc", 80},  {"abc", 0},   {"", 0},      {"-", 0},    {" - 5", 0},
        {"0x10", 0},    {"-17", -17}, {"007", 7},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_decimal_like_atol(text), value) << "[" << text << "]";
    }
    // For numbers too large for the type only the side is fixed, not the value. Landing above
    // 65535 or below 0 is enough for a port range check to refuse them, whereas a wrapped result
    // could look like a valid port.
    EXPECT_GT(parse_decimal_like_atol("999999999999999999999999999"), 65535);
    EXPECT_LT(parse_decimal_like_atol("-999999999999999999999999999"), 0);
}

// Both --tls-only and a complete certificate and key pair turn tls on without --tls. The pair may
// come in either order with other options between, so whether a half is missing can be decided
// only after the last argument.
TEST(CommandLine, EncryptionOptions) {
    struct TlsCase {
        std::vector<std::string> arguments;
        ParseOutcome outcome;
        bool tls;
        std::string certificate;
        std::string key;
        bool tls_only;
        std::string error_text;
    };
    // One text serves both cases, whichever half is missing.
    const std::string together = "--tls-cert and --tls-key go together (see --help)\n";
    const std::vector<TlsCase> cases = {
        {{}, ParseOutcome::run, false, "", "", false, ""},
        {{"--tls"}, ParseOutcome::run, true, "", "", false, ""},
        {{"--tls-only"}, ParseOutcome::run, true, "", "", true, ""},
        {{"--tls-cert", "c.pem", "--tls-key", "k.pem"},
         ParseOutcome::run,
         true,
         "c.pem",
         "k.pem",
         false,
         ""},
        {{"--tls-key", "k.pem", "--tls-only", "--tls-cert", "c.pem"},
         ParseOutcome::run,
         true,
         "c.pem",
         "k.pem",
         true,
         ""},
        {{"--tls-cert", "c.pem"}, ParseOutcome::bad_argument, true, "c.pem", "", false, together},
        {{"--tls", "--tls-key", "k.pem"},
         ParseOutcome::bad_argument,
         true,
         "",
         "k.pem",
         false,
         together},
        {{"--tls-cert"},
         ParseOutcome::bad_argument,
         false,
         "",
         "",
         false,
         "unknown argument: --tls-cert (see --help)\n"},
        {{"--tls=1"},
         ParseOutcome::bad_argument,
         false,
         "",
         "",
         false,
         "unknown argument: --tls=1 (see --help)\n"},
    };
    for (const TlsCase& c : cases) {
        const ParsedCommandLine parsed = parse_command_line(c.arguments);
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(parsed.outcome, c.outcome);
        EXPECT_EQ(parsed.error_text, c.error_text);
        // Option values count only for run. In the rejected rows they show the state reached but
        // are not compared.
        if (c.outcome == ParseOutcome::run) {
            EXPECT_EQ(parsed.options.tls, c.tls);
            EXPECT_EQ(parsed.options.tls_certificate, c.certificate);
            EXPECT_EQ(parsed.options.tls_key, c.key);
            EXPECT_EQ(parsed.options.tls_only, c.tls_only);
        }
    }
}

// The accepted limits run from 1 to 1000000: that upper value passes, while 0 and 1000001 are
// refused with the option's name in the message. As 0 cannot be typed, a 0 in the options means
// that the limit was not given.
TEST(CommandLine, PerAddressBoundsAndTableCommands) {
    // The defaults let a row stop early: the one for 1000000 names only its connections and
    // expects 0 for the other two limits.
    const struct {
        std::vector<std::string> arguments;
        long long connections = 0;
        long long per_second = 0;
        long long handshakes = 0;
        bool list = false;
        std::string remove = {};
        std::string error_text = {};
    } cases[] = {
        {{"--max-connections-per-address", "500", "--max-connections-per-second", "1000",
          "--max-tls-handshakes-per-second", "64"},
         500,
         1000,
         64},
        {{"--max-connections-per-address", "1000000"}, 1'000'000},
        {{"--max-connections-per-address", "0"},
         0,
         0,
         0,
         false,
         "",
         "invalid value for --max-connections-per-address: 0 (see --help)\n"},
        {{"--max-tls-handshakes-per-second", "1000001"},
         0,
         0,
         0,
         false,
         "",
         "invalid value for --max-tls-handshakes-per-second: 1000001 (see --help)\n"},
        {{"--max-connections-per-second"},
         0,
         0,
         0,
         false,
         "",
         "unknown argument: --max-connections-per-second (see --help)\n"},
        {{"--list-protections"}, 0, 0, 0, true},
        {{"--credentials", "t.json", "--remove-protection", "cam"}, 0, 0, 0, false, "cam"},
        {{"--remove-protection", "--port"}, 0, 0, 0, false, "--port"},
        {{"--list-protections", "--remove-protection", "cam"},
         0,
         0,
         0,
         true,
         "cam",
         "--list-protections and --remove-protection go one at a time (see --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = parse_command_line(c.arguments);
        EXPECT_EQ(parsed.error_text, c.error_text);
        // The expected outcome follows from the text, so this table can hold run and bad_argument
        // rows but none that expects usage.
        EXPECT_EQ(parsed.outcome,
                  c.error_text.empty() ? ParseOutcome::run : ParseOutcome::bad_argument);
        if (c.error_text.empty()) {
            EXPECT_EQ(parsed.options.max_connections_per_address, c.connections);
            EXPECT_EQ(parsed.options.max_connections_per_second, c.per_second);
            EXPECT_EQ(parsed.options.max_tls_handshakes_per_second, c.handshakes);
            EXPECT_EQ(parsed.options.list_protections, c.list);
            // The flag is expected exactly when the row names an id to remove. A row for an empty
            // id would need a field of its own, since it could not be told from no removal.
            EXPECT_EQ(parsed.options.remove_protection, !c.remove.empty());
            EXPECT_EQ(parsed.options.protection_to_remove, c.remove);
        }
    }
}

TEST(CommandLine, UsageTextAlignsTheSecondOptionLineUnderTheFirst) {
    const std::string usage = kUsageText;
    // The offsets below all count from the start of this line within the whole text.
    const std::size_t line2 = usage.find("usage: pairhubd ");
    const std::size_t line3 = usage.find('\n', line2) + 1;
    // Width of everything before the first option. If [--port follows the program name at once,
    // this is 16, the length of the text searched for above.
    const std::size_t column = usage.find("[--port", line2) - line2;
    EXPECT_EQ(usage.substr(line3, column), std::string(column, ' '));
    // 26 is the length of the expected text, so the line may go on with further options after it.
    EXPECT_EQ(usage.compare(line3 + column, 26, "[--webroot DIR] [--no-web]"), 0);
}

}  // namespace
}  // namespace pairhub
