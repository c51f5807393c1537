#pragma once

#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <utility>

namespace pairhub {

// The layer under a client's WebSocket stream: the TCP socket, plus the two things the
// library's own socket layer lacks. Every write reports its start and end to the connection, so a
// client that stops taking bytes is noticed whoever is writing (a message, a pong, a close frame).
// And the teardown after a close frame waits for the client's end of the connection only for a
// bounded time, where the library's default waits forever.
//
// The connection that owns this stream hears of both through the three functions below.
class ClientConnection;
void transport_write_started(ClientConnection& connection);
void transport_write_finished(ClientConnection& connection);
void transport_teardown_started(ClientConnection& connection);

class ClientStream {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    ClientStream(boost::asio::ip::tcp::socket socket, ClientConnection& owner)
        : socket_(std::move(socket)), owner_(owner) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    ClientConnection& owner() noexcept { return owner_; }

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        return socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        return boost::asio::async_compose<WriteHandler,
                                          void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t transferred = 0) mutable {
                if (!started) {
                    started = true;
                    transport_write_started(owner_);
                    socket_.async_write_some(buffers, std::move(self));
                    return;
                }
                transport_write_finished(owner_);
                self.complete(ec, transferred);
            },
            handler, socket_);
    }

  private:
    boost::asio::ip::tcp::socket socket_;
    ClientConnection& owner_;
};

// The steps of the teardown below, one call per completed operation.
struct TeardownDrain {
    ClientStream& stream;
    std::unique_ptr<std::array<char, 2048>> scratch;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        auto& socket = stream.next_layer();
        if (!started) {
            started = true;
            transport_teardown_started(stream.owner());
            boost::system::error_code ignored;
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            socket.async_read_some(boost::asio::buffer(*scratch), std::move(self));
            return;
        }
        if (!ec) {
            socket.async_read_some(boost::asio::buffer(*scratch), std::move(self));
            return;
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        self.complete(ec == boost::asio::error::eof ? boost::system::error_code{} : ec);
    }
};

// Found by argument-dependent lookup from the WebSocket stream's closing code. Send our end of
// the connection, then read and drop until the client ends its side; the connection closes the
// socket if that takes too long.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ClientStream& stream, TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
        TeardownDrain{stream, std::make_unique<std::array<char, 2048>>()}, handler,
        stream.next_layer());
}

}  // namespace pairhub
