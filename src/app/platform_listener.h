#pragma once

// The one socket option that means different things on different systems, behind the platform
// layer like every other system call.

#include <boost/asio/ip/tcp.hpp>

namespace pairhub::platform {

// Called between open and bind. The port must be this server's alone while it listens, yet free
// for a restarted server at once, while connections of the previous run still linger. The result
// is ignored: without the option the server still runs.
void prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace pairhub::platform
