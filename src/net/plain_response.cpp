#include "net/plain_response.h"

namespace pairhub {

namespace http = boost::beast::http;

http::response<http::string_body> make_plain_response(http::status status, std::string text) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // Some answers echo the request's path: a browser that guessed HTML from the bytes would run
    // whatever markup a link put there.
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::connection, "close");
    response.set(http::field::content_length, std::to_string(text.size()));
    response.body() = std::move(text);
    return response;
}

}  // namespace pairhub
