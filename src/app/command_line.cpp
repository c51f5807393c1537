/*
 * Turns the argument list into an Options value and an outcome that tells the caller whether to
 * run, print the usage or print an error. One pass from left to right fills the options, stopping
 * at the first help request or bad argument; rules that involve two options are checked after the
 * pass, so their order on the line does not matter. Nothing is printed and no file is touched
 * here. When an option that takes a value is repeated, the last one wins.
 */
#include "app/command_line.h"

#include <limits>

namespace pairhub {

// The defaults quoted here are plain text and have to be kept in step by hand: 9090 repeats
// Options::port, while the three bounds describe what the server uses when their options stay 0.
const char kUsageText[] =
    "Orvanta signaling server (LAN private deployment)\n"
    "usage: pairhubd [--port 9090] [--credentials /path/credentials.json]\n"
    "                [--webroot DIR] [--no-web]\n"
    "                [--tls | --tls-cert FILE --tls-key FILE] [--tls-only]\n"
    "                [--max-connections-per-address 32] [--max-connections-per-second 32]\n"
    "                [--max-tls-handshakes-per-second 16]\n"
    "       pairhubd [--credentials FILE] --list-protections | --remove-protection STREAM\n"
    "  Same port serves both the WebSocket signaling and the console web UI\n"
    "  (default web root: <exe dir>/console; --no-web disables the web UI).\n"
    "  --tls also serves wss:// and https:// on that port, with a self-signed\n"
    "  certificate kept beside the credential table; --tls-cert and --tls-key\n"
    "  (PEM) use yours instead; --tls-only refuses unencrypted connections.\n"
    "  The --max- options bound what one client address may open, each second\n"
    "  for the rates. --list-protections and --remove-protection show or edit\n"
    "  the credential table of a stopped server, then exit.\n";

long long parse_decimal_like_atol(const std::string& text) {
    std::size_t at = 0;
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return, the white space that atol skips besides the blank.
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // One less than a tenth of the maximum, so a value below it can take any further digit: at
    // most 922337203685477578 * 10 + 9, which still fits. Once the limit is reached, the remaining
    // digits are read but dropped, so the result is a very large number, not exactly the maximum,
    // and negating it cannot overflow.
    constexpr long long kLimit = std::numeric_limits<long long>::max() / 10 - 1;
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value < kLimit) {
            value = value * 10 + (text[at] - '0');
        }
    }
    return negative ? -value : value;
}

namespace {

// The most any of the per-address bounds may be set to: more than any machine can open.
constexpr long long kMaxAddressBound = 1'000'000;

// The option a per-address bound is set with, or null.
long long* address_bound(Options& options, const std::string& argument) {
    if (argument == "--max-connections-per-address") {
        return &options.max_connections_per_address;
    }
    if (argument == "--max-connections-per-second") {
        return &options.max_connections_per_second;
    }
    if (argument == "--max-tls-handshakes-per-second") {
        return &options.max_tls_handshakes_per_second;
    }
    return nullptr;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
    ParsedCommandLine result;
    // Returns a copy of the result, with the options gathered so far still in it; callers go by
    // the outcome.
    auto reject = [&](const std::string& text) {
        result.outcome = ParseOutcome::bad_argument;
        result.error_text = text;
        return result;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An option that needs a value but stands last fails its branch and ends up as an unknown
        // argument. Otherwise the next argument is taken as it is, even if it looks like an
        // option: "--credentials --tls" sets the path to "--tls".
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--help" || argument == "-h") {
            result.outcome = ParseOutcome::usage;
            return result;
        }
        if (argument == "--no-web") {
            result.options.console_disabled = true;
        } else if (argument == "--port" && has_value) {
            const std::string& value = arguments[++i];
            const long long port = parse_decimal_like_atol(value);
            // Checked as long long before narrowing to int. As the parser saturates, an overlong
            // number stays far above 65535 instead of wrapping round into the range.
            if (port < 0 || port > 65535) {
                return reject("invalid port: " + value + " (see --help)\n");
            }
            result.options.port = static_cast<int>(port);
        } else if (argument == "--credentials" && has_value) {
            result.options.credentials_path = arguments[++i];
        } else if (argument == "--webroot" && has_value) {
            result.options.web_root = arguments[++i];
        } else if (argument == "--tls") {
            result.options.tls = true;
        } else if (argument == "--tls-only") {
            result.options.tls = true;
            result.options.tls_only = true;
        } else if (argument == "--tls-cert" && has_value) {
            result.options.tls = true;
            result.options.tls_certificate = arguments[++i];
        } else if (argument == "--tls-key" && has_value) {
            result.options.tls = true;
            result.options.tls_key = arguments[++i];
        } else if (long long* bound = address_bound(result.options, argument); bound && has_value) {
            const std::string& value = arguments[++i];
            const long long number = parse_decimal_like_atol(value);
            // 0 is refused because in Options it means that the bound was not given. Text without
            // digits also reads as 0 and is refused with it; 1 and 1000000 pass, 1000001 does not.
            if (number < 1 || number > kMaxAddressBound) {
                return reject("invalid value for " + argument + ": " + value + " (see --help)\n");
            }
            *bound = number;
        } else if (argument == "--list-protections") {
            result.options.list_protections = true;
        } else if (argument == "--remove-protection" && has_value) {
            result.options.remove_protection = true;
            result.options.protection_to_remove = arguments[++i];
        } else {
            return reject("unknown argument: " + argument + " (see --help)\n");
        }
    }
    // True when exactly one of the two is empty. set_up_tls relies on this: it looks at the
    // certificate path alone to decide whether both files were given.
    if (result.options.tls_certificate.empty() != result.options.tls_key.empty()) {
        return reject("--tls-cert and --tls-key go together (see --help)\n");
    }
    // run_server_process tests for the listing first and returns, so without this check a removal
    // asked for along with it would be dropped silently.
    if (result.options.list_protections && result.options.remove_protection) {
        return reject("--list-protections and --remove-protection go one at a time (see --help)\n");
    }
    return result;
}

}  // namespace pairhub
