#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <string>
#include <utility>

#include "conn/client_transport.h"
#include "conn/websocket_frame.h"

namespace pairhub {

// The layer under a client's WebSocket stream: its transport (plain TCP or TLS), with the
// library's writes taken into the connection's frame queue once the handshake is done.
//
// Every frame the library writes after the handshake (a pong, a close frame) is copied into the
// connection's queue, behind the messages queued before it, and reported written at once. Only
// whole frames enter the queue: bytes that end part way through a frame wait here for the rest
// (the library writes each of these frames in one call today, but nothing obliges it to). The
// queue is then the one way bytes reach the socket, so a frame is never split by another and
// nothing follows a close frame. The handshake's response goes to the socket directly: nothing
// else is written before it.
//
// The teardown after a close frame shuts our side once the queue has gone out, then waits for
// the client's end of the connection only for a bounded time, where the library's default waits
// forever.
//
// The connection that owns this stream hears of all of it through the functions below.
class ClientConnection;
bool stream_frames(ClientConnection& connection);
void stream_reading(ClientConnection& connection);
bool stream_queue_control(ClientConnection& connection, std::string bytes);
void stream_teardown_started(ClientConnection& connection);
void stream_teardown_finished(ClientConnection& connection);

class ClientStream {
  public:
    using executor_type = ClientTransport::executor_type;
    using next_layer_type = ClientTransport;

    ClientStream(ClientTransport transport, ClientConnection& owner)
        : transport_(std::move(transport)), owner_(owner) {}

    executor_type get_executor() noexcept { return transport_.get_executor(); }
    next_layer_type& next_layer() noexcept { return transport_; }
    ClientConnection& owner() noexcept { return owner_; }

    // The library asks for more bytes only once what it has read holds no whole frame: the
    // messages of the last read have all been taken by then.
    template <class MutableBuffers, class ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        stream_reading(owner_);
        transport_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBuffers, class WriteHandler>
    void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        if (!stream_frames(owner_)) {
            transport_.async_write_some(buffers, std::forward<WriteHandler>(handler));
            return;
        }
        const std::size_t size = boost::asio::buffer_size(buffers);
        const std::size_t at = partial_.size();
        partial_.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(partial_.data() + at, size), buffers);
        bool queued = true;
        while (queued) {
            const std::size_t whole = whole_frame_size(partial_);
            if (whole == 0) {
                break;
            }
            queued = stream_queue_control(owner_, partial_.substr(0, whole));
            partial_.erase(0, whole);
        }
        // Completed through the executor, never inside the call that started it.
        boost::asio::async_compose<WriteHandler, void(boost::system::error_code, std::size_t)>(
            [size, queued, posted = false](auto& self) mutable {
                if (!posted) {
                    posted = true;
                    boost::asio::post(std::move(self));
                    return;
                }
                if (queued) {
                    self.complete(boost::system::error_code{}, size);
                } else {
                    self.complete(boost::asio::error::broken_pipe, 0);
                }
            },
            handler, transport_.socket());
    }

  private:
    ClientTransport transport_;
    ClientConnection& owner_;
    // The start of a frame the library has not finished writing.
    std::string partial_;
};

// The steps of the teardown below, one call per completed operation.
struct TeardownDrain {
    ClientStream& stream;
    std::unique_ptr<std::array<char, 2048>> scratch;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        // Under TLS too the bytes are read raw: after the closing handshake nothing in them
        // matters, only the end of the connection.
        auto& socket = stream.next_layer().socket();
        if (!started) {
            started = true;
            stream_teardown_started(stream.owner());
            socket.async_read_some(boost::asio::buffer(*scratch), std::move(self));
            return;
        }
        if (!ec) {
            socket.async_read_some(boost::asio::buffer(*scratch), std::move(self));
            return;
        }
        stream_teardown_finished(stream.owner());
        self.complete(ec == boost::asio::error::eof ? boost::system::error_code{} : ec);
    }
};

// Found by argument-dependent lookup from the WebSocket stream's closing code. Our end of the
// connection is shut once the queue is out; then read and drop until the client ends its side;
// the connection closes the socket if that takes too long.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ClientStream& stream, TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
        TeardownDrain{stream, std::make_unique<std::array<char, 2048>>()}, handler,
        stream.next_layer().socket());
}

}  // namespace pairhub
