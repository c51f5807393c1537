#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace pairhub {

// The server's short plain-text answer: HTTP/1.1 whatever the request's version, fields Server,
// Content-Type, X-Content-Type-Options (nosniff), Connection and Content-Length in that order,
// the text as body. The connection is closed after it.
boost::beast::http::response<boost::beast::http::string_body> make_plain_response(
    boost::beast::http::status status, std::string text);

inline constexpr char kServerName[] = "orvanta-pairhubd";

}  // namespace pairhub
