#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/platform_socket.h"
#include "conn/tls_session.h"

namespace pairhub {

// The asynchronous face of a TlsSession: one session call after another, with a wait on the
// socket whenever the session asks for one, until the call is done. Completes through the
// executor, never inside the call that started it, like the library's own operations.
template <class Step, bool WithBytes>
class TlsOperation {
  public:
    TlsOperation(TlsSession& session, boost::asio::ip::tcp::socket& socket, Step step)
        : session_(session), socket_(socket), step_(std::move(step)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (posted_) {
            complete(self);
            return;
        }
        if (ec) {
            // The socket was closed under the wait, or the wait failed.
            ec_ = ec;
            finish(self);
            return;
        }
        const TlsSession::Result result = step_(session_);
        switch (result.status) {
            case TlsSession::Status::want_read:
            case TlsSession::Status::want_write:
                waited_ = true;
                socket_.async_wait(result.status == TlsSession::Status::want_read
                                       ? boost::asio::socket_base::wait_read
                                       : boost::asio::socket_base::wait_write,
                                   std::move(self));
                return;
            case TlsSession::Status::done:
                bytes_ = result.bytes;
                break;
            case TlsSession::Status::closed:
                ec_ = boost::asio::error::eof;
                break;
            case TlsSession::Status::failed: {
                const unsigned long code = session_.failure_code();
                ec_ = code != 0 ? boost::system::error_code(static_cast<int>(code),
                                                            boost::asio::error::get_ssl_category())
                                : boost::system::error_code(boost::asio::error::connection_reset);
                break;
            }
        }
        finish(self);
    }

  private:
    template <class Self>
    void finish(Self& self) {
        if (!waited_) {
            posted_ = true;
            boost::asio::post(std::move(self));
            return;
        }
        complete(self);
    }

    template <class Self>
    void complete(Self& self) {
        if constexpr (WithBytes) {
            self.complete(ec_, ec_ ? 0 : bytes_);
        } else {
            self.complete(ec_);
        }
    }

    TlsSession& session_;
    boost::asio::ip::tcp::socket& socket_;
    Step step_;
    boost::system::error_code ec_;
    std::size_t bytes_ = 0;
    bool waited_ = false;
    bool posted_ = false;
};

// What a client's bytes travel over: its TCP socket, either plain or under TLS. The HTTP and
// WebSocket code above it reads and writes through it the same way for both, so there is one
// code path for ws:// and wss://, for http:// and https://.
//
// Owned by one strand at a time (the intake's, then the connection's), which runs its
// asynchronous operations. The TLS session guards itself, so a writer may also call it directly
// from another thread (see TlsSession).
class ClientTransport {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit ClientTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    ClientTransport(ClientTransport&&) = default;
    ClientTransport& operator=(ClientTransport&&) = default;

    // Puts the socket under TLS with the server's context; the handshake comes next
    // (async_handshake). `received` are the bytes already read from the socket, the start of the
    // client's hello. Nothing may have been written to the socket before.
    void start_tls(boost::asio::ssl::context& context, std::string_view received) {
        platform::prepare_client_socket(socket_);
        tls_ = std::make_unique<TlsSession>(context.native_handle(), socket_.native_handle(),
                                            received);
    }
    bool is_tls() const { return tls_ != nullptr; }
    // The TLS session, or null on a plain transport.
    TlsSession* tls_session() { return tls_.get(); }

    // The TCP socket under it all: for closing, shutting down, waiting and socket options.
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    const boost::asio::ip::tcp::socket& socket() const { return socket_; }
    executor_type get_executor() noexcept { return socket_.get_executor(); }

    // The server's TLS handshake, with the bytes given to start_tls first.
    template <class HandshakeHandler>
    void async_handshake(HandshakeHandler&& handler) {
        start<false>([](TlsSession& session) { return session.handshake(); },
                     std::forward<HandshakeHandler>(handler));
    }

    // Sends close_notify and completes once it is out; the client's own is not waited for.
    template <class ShutdownHandler>
    void async_shutdown(ShutdownHandler&& handler) {
        start<false>([](TlsSession& session) { return session.shutdown(); },
                     std::forward<ShutdownHandler>(handler));
    }

    // A read started now would complete without waiting for the socket: bytes wait in the
    // socket, or under TLS, decrypted bytes of a record the last read did not take whole.
    bool input_waiting() {
        if (tls_) {
            return tls_->has_decrypted_input();
        }
        boost::system::error_code ec;
        return socket_.available(ec) > 0 && !ec;
    }

    // Under TLS: decrypted bytes into the first buffer that has room. The end of the client's
    // stream, with or without its close_notify, is `eof`, as over plain TCP.
    template <class MutableBuffers, class ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        if (!tls_) {
            socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
            return;
        }
        boost::asio::mutable_buffer first;
        for (auto i = boost::asio::buffer_sequence_begin(buffers);
             i != boost::asio::buffer_sequence_end(buffers); ++i) {
            if (boost::asio::mutable_buffer(*i).size() > 0) {
                first = *i;
                break;
            }
        }
        start<true>(
            [first](TlsSession& session) { return session.read(first.data(), first.size()); },
            std::forward<ReadHandler>(handler));
    }

    // Under TLS: completes once everything the session took of the buffers has been sent.
    template <class ConstBuffers, class WriteHandler>
    void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        if (!tls_) {
            socket_.async_write_some(buffers, std::forward<WriteHandler>(handler));
            return;
        }
        WriteStep step;
        std::size_t total = 0;
        for (auto i = boost::asio::buffer_sequence_begin(buffers);
             i != boost::asio::buffer_sequence_end(buffers) && step.count < step.buffers.size() &&
             total < TlsSession::kMaxWriteBytes;
             ++i) {
            const boost::asio::const_buffer buffer(*i);
            if (buffer.size() > 0) {
                step.buffers[step.count++] = {buffer.data(), buffer.size()};
                total += buffer.size();
            }
        }
        start<true>(step, std::forward<WriteHandler>(handler));
    }

  private:
    // A write: the plaintext taken first, then what is left of its ciphertext until none is.
    struct WriteStep {
        std::array<platform::SendBuffer, 16> buffers{};
        std::size_t count = 0;
        std::size_t taken = 0;
        bool sending_rest = false;

        TlsSession::Result operator()(TlsSession& session) {
            if (sending_rest) {
                const TlsSession::Result result = session.send_pending_output();
                return {result.status, taken};
            }
            const TlsSession::Result result = session.write(buffers.data(), count);
            if (result.status == TlsSession::Status::want_write && result.bytes > 0) {
                sending_rest = true;
                taken = result.bytes;
            }
            return result;
        }
    };

    template <bool WithBytes, class Step, class Handler>
    auto start(Step step, Handler&& handler) {
        using Signature =
            std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                               void(boost::system::error_code)>;
        return boost::asio::async_compose<Handler, Signature>(
            TlsOperation<Step, WithBytes>(*tls_, socket_, std::move(step)), handler, socket_);
    }

    boost::asio::ip::tcp::socket socket_;
    // Set under TLS. Held by pointer: OpenSSL keeps the session's address.
    std::unique_ptr<TlsSession> tls_;
};

// Found by argument-dependent lookup from the library's code that closes a stream's lowest layer.
inline void beast_close_socket(ClientTransport& transport) {
    boost::system::error_code ignored;
    transport.socket().close(ignored);
}

}  // namespace pairhub
