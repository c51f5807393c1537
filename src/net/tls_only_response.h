#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace pairhub {

// The answer to a plain request when the server takes encrypted connections only.
//
// A WebSocket upgrade is refused with 403: a device that still speaks ws:// gets a status it can
// log and show, where a redirect would be followed by no WebSocket client and a silent close
// would look like a network fault. A console request is sent to the same host and path over
// https:// with 307 (a redirect a browser does not keep, so turning the option off later takes
// effect at once); a request whose Host field cannot be trusted to build that address is
// refused with 400.
boost::beast::http::response<boost::beast::http::string_body> make_tls_only_response(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

}  // namespace pairhub
