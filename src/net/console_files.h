#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace pairhub {

// The Content-Type of a console file, chosen by the end of its path (case-sensitive).
const char* content_type_for(std::string_view path);

// The one answer to a console request: the file under `web_root` that the target names (links
// followed only as far as they stay inside it), or a plain-text 400, 404, 405 or 500. Targets are
// taken as they are (no decoding, no normalisation), so any ".." is refused outright rather than
// resolved. The caller writes the answer and closes the
// connection after it.
boost::beast::http::response<boost::beast::http::string_body> serve_console_file(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const std::string& web_root);

}  // namespace pairhub
