/*
 * Answers a plain HTTP request from its fields alone, testing Upgrade first, then Host, then the
 * target; every answer is built by make_plain_response, and no state is kept between calls.
 */
#include "net/tls_only_response.h"

#include <string_view>

#include "net/plain_response.h"

namespace pairhub {

namespace http = boost::beast::http;

namespace {

// A host name or IPv4 address with an optional port, or a bracketed IPv6 address with one:
// nothing that could end the authority and send the browser elsewhere.
bool is_plain_host(std::string_view host) {
    if (host.empty() || host.size() > 261) {
        return false;
    }
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                             c == '[' || c == ']';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

}  // namespace

http::response<http::string_body> make_tls_only_response(
    const http::request<http::string_body>& request) {
    if (request.count(http::field::upgrade) > 0) {
        return make_plain_response(
            http::status::forbidden,
            "403 Forbidden (this server takes encrypted connections only: use wss://)\n");
    }
    // A missing Host field reads as an empty view, which is_plain_host refuses, so it ends in the
    // 400 below.
    const std::string_view host = request[http::field::host];
    if (!is_plain_host(host)) {
        return make_plain_response(
            http::status::bad_request,
            "400 Bad Request (this server takes encrypted connections only: use https://)\n");
    }
    const std::string_view target = request.target();
    const std::string location =
        "https://" + std::string(host) +
        (target.empty() || target.front() != '/' ? std::string("/") : std::string(target));
    auto response = make_plain_response(http::status::temporary_redirect,
                                        "307 Temporary Redirect (use " + location + ")\n");
    response.set(http::field::location, location);
    return response;
}

}  // namespace pairhub
