#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <string>
#include <utility>

namespace pairhub {

// The layer under a client's WebSocket stream: the TCP socket, plus the two things the
// library's own socket layer lacks. Every write reports its start and end to the connection, so a
// client that stops taking bytes is noticed whoever is writing (a message, a pong, a close frame).
// And the teardown after a close frame waits for the client's end of the connection only for a
// bounded time, where the library's default waits forever.
//
// The connection that owns this stream hears of both through the three functions below.
//
// Writes can also be held back and sent together: when the connection has several messages
// queued for a client, it marks the write of each but the last as held (`hold_write_of`). A
// held write is copied into the holding buffer and reported done at once; the next write that is
// not held sends the holding buffer first, in the same system call. A burst of messages to one
// client thus costs one system call, not one per message. Every write that is not held sends
// what is held before its own bytes, so the order on the wire is always the order of the writes,
// whoever makes them. A write is held only when it carries the marked message's bytes: the
// library's own frames (a pong, the answer to a close frame) may come first and are never held,
// since nothing may follow them.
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

    // The write that carries the message starting at `payload` is held back (see above), if
    // the holding buffer has room for it.
    void hold_write_of(const void* payload) noexcept { hold_payload_ = payload; }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        bool hold = false;
        if (hold_payload_ != nullptr) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                if (boost::asio::const_buffer(*it).data() == hold_payload_) {
                    hold = true;
                    hold_payload_ = nullptr;
                    break;
                }
            }
        }
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (hold && held_.size() + size <= kMaxHeldBytes) {
            const std::size_t at = held_.size();
            held_.resize(at + size);
            boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, size), buffers);
            return boost::asio::async_compose<WriteHandler,
                                              void(boost::system::error_code, std::size_t)>(
                [size, posted = false](auto& self) mutable {
                    if (!posted) {
                        posted = true;
                        boost::asio::post(std::move(self));
                        return;
                    }
                    self.complete(boost::system::error_code{}, size);
                },
                handler, socket_);
        }
        return boost::asio::async_compose<WriteHandler,
                                          void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t transferred = 0) mutable {
                if (!started) {
                    started = true;
                    transport_write_started(owner_);
                } else {
                    // Held bytes go first; only what follows them counts for this write.
                    const std::size_t held_sent = std::min(transferred, held_.size() - held_sent_);
                    held_sent_ += held_sent;
                    transferred -= held_sent;
                    if (held_sent_ == held_.size()) {
                        release_held();
                    }
                    if (ec || transferred != 0) {
                        transport_write_finished(owner_);
                        self.complete(ec, transferred);
                        return;
                    }
                }
                if (held_.empty()) {
                    socket_.async_write_some(buffers, std::move(self));
                } else {
                    socket_.async_write_some(
                        boost::beast::buffers_cat(boost::asio::buffer(held_.data() + held_sent_,
                                                                      held_.size() - held_sent_),
                                                  buffers),
                        std::move(self));
                }
            },
            handler, socket_);
    }

  private:
    // Most bytes held back at once; a longer burst is sent in several writes.
    static constexpr std::size_t kMaxHeldBytes = 64 * 1024;

    void release_held() {
        held_sent_ = 0;
        // An idle client keeps no buffer.
        std::string().swap(held_);
    }

    boost::asio::ip::tcp::socket socket_;
    ClientConnection& owner_;
    const void* hold_payload_ = nullptr;
    std::string held_;
    std::size_t held_sent_ = 0;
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
