#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace pairhub {

// What a client's bytes travel over: its TCP socket, either plain or under TLS. The HTTP and
// WebSocket code above it reads and writes through it the same way for both, so there is one
// code path for ws:// and wss://, for http:// and https://.
//
// Owned by one strand at a time (the intake's, then the connection's); an encrypted stream's
// state must never be touched from another thread, so only a plain transport's socket may be
// written by others (see ClientConnection).
class ClientTransport {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    explicit ClientTransport(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}

    ClientTransport(ClientTransport&&) = default;
    ClientTransport& operator=(ClientTransport&&) = default;

    // Puts the socket under TLS with the server's context; the handshake comes next, through
    // `tls()`. Nothing may have been written to the socket before.
    void start_tls(boost::asio::ssl::context& context) {
        tls_ = std::make_unique<TlsStream>(std::move(*plain_), context);
        plain_.reset();
    }
    bool is_tls() const { return tls_ != nullptr; }
    TlsStream& tls() { return *tls_; }

    // The TCP socket under it all: for closing, shutting down, waiting and socket options.
    boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    const boost::asio::ip::tcp::socket& socket() const {
        return tls_ ? tls_->next_layer() : *plain_;
    }
    executor_type get_executor() noexcept { return socket().get_executor(); }

    template <class MutableBuffers, class ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        if (tls_) {
            tls_->async_read_some(buffers, std::forward<ReadHandler>(handler));
        } else {
            plain_->async_read_some(buffers, std::forward<ReadHandler>(handler));
        }
    }

    template <class ConstBuffers, class WriteHandler>
    void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        if (tls_) {
            tls_->async_write_some(buffers, std::forward<WriteHandler>(handler));
        } else {
            plain_->async_write_some(buffers, std::forward<WriteHandler>(handler));
        }
    }

  private:
    // Exactly one of the two is set. The TLS stream is held by pointer: it is not cheap to move,
    // and its engine must stay where the operations under way left it.
    std::optional<boost::asio::ip::tcp::socket> plain_;
    std::unique_ptr<TlsStream> tls_;
};

// Found by argument-dependent lookup from the library's code that closes a stream's lowest layer.
inline void beast_close_socket(ClientTransport& transport) {
    boost::system::error_code ignored;
    transport.socket().close(ignored);
}

}  // namespace pairhub
