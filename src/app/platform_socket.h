#pragma once

// Writing to and reading from a connected client socket without waiting, behind the platform
// layer like every other system call. The connection's sending writes this way from whichever
// thread queues a message, so a message to a client that is keeping up leaves at once, without
// handing it to another thread first; TLS reads and writes this way below OpenSSL, which must
// never be made to wait inside a call.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace pairhub::platform {

using SocketHandle = boost::asio::ip::tcp::socket::native_handle_type;

// Called on a connected socket before the first send_now or receive_now; again does no harm.
void prepare_client_socket(boost::asio::ip::tcp::socket& socket);

struct SendBuffer {
    const void* data;
    std::size_t size;
};

enum class SendStatus {
    sent,         // `bytes` of the buffers, in order, went to the system (perhaps not all)
    would_block,  // the socket takes nothing now; nothing was sent
    failed,       // the connection is broken
};

struct SendResult {
    SendStatus status;
    std::size_t bytes;
};

// Sends as much of the buffers, in order, as the socket takes now, in one system call, and never
// waits. A peer that has gone is `failed`, never a signal.
SendResult send_now(SocketHandle socket, const SendBuffer* buffers, std::size_t count);

enum class ReceiveStatus {
    received,     // `bytes` (at least one) were read
    would_block,  // nothing has arrived; nothing was read
    closed,       // the peer has ended its side of the stream
    failed,       // the connection is broken
};

struct ReceiveResult {
    ReceiveStatus status;
    std::size_t bytes;
};

// Reads what has arrived, at most `size` (more than zero) bytes, in one system call, and never
// waits.
ReceiveResult receive_now(SocketHandle socket, void* data, std::size_t size);

}  // namespace pairhub::platform
