#pragma once

#include <string>
#include <vector>

namespace pairhub {

struct Options {
    int port = 9090;
    std::string credentials_path;  // empty: beside the executable
    std::string web_root;          // empty: the default console directory
    bool console_disabled = false;
    // TLS on the same port: with a certificate and key given, or (`tls` alone) with one the
    // server makes for itself; `tls_only` refuses plain connections and implies `tls`.
    bool tls = false;
    std::string tls_certificate;
    std::string tls_key;
    bool tls_only = false;
    // Per client address: connections open at once, new connections a second, TLS handshakes a
    // second; 0 keeps the server's default.
    long long max_connections_per_address = 0;
    long long max_connections_per_second = 0;
    long long max_tls_handshakes_per_second = 0;
    // Commands on the credential table of a stopped server, instead of running one.
    bool list_protections = false;
    bool remove_protection = false;
    std::string protection_to_remove;
};

enum class ParseOutcome {
    run,           // options are complete
    usage,         // --help or -h: print the usage text, exit 0
    bad_argument,  // print the error text, wait for a key, exit 2
};

struct ParsedCommandLine {
    ParseOutcome outcome = ParseOutcome::run;
    Options options;
    std::string error_text;  // for bad_argument, ready to print (ends with a line feed)
};

// Arguments without the program name.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

// Reads a decimal number the way the C library's atol does (leading white space, optional sign,
// digits up to the first other byte, 0 without digits), saturating instead of overflowing.
long long parse_decimal_like_atol(const std::string& text);

extern const char kUsageText[];

}  // namespace pairhub
