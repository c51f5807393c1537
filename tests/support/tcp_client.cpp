/*
 * Gives tests a blocking TCP client with timeouts, built on asynchronous Asio operations. An
 * operation starts with a handler that sets a local flag, and run_until() drives the io_context on
 * the calling thread until the flag is set or time runs out. Once start_tls() has been called,
 * reads and writes go through the TLS stream instead of the bare socket. Received bytes collect in
 * one buffer; the read methods take their part from it and leave the rest for the next call.
 */
#include "support/tcp_client.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace pairhub::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Runs the io_context until `done` or the timeout; on timeout cancels the socket's operations and
// lets their handlers finish, so nothing refers to the caller's state afterwards.
bool run_until(net::io_context& io, tcp::socket& socket, const bool& done,
               std::chrono::milliseconds timeout) {
    // An io_context that has run out of work stays stopped, and without this the next operation
    // would never be driven.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_one_until(deadline);
    }
    if (!done) {
        boost::system::error_code ignored;
        // Cancelling completes the pending handler with operation_aborted, and run() returns only
        // after it has run. That handler sets `done` too, so this function can return true after a
        // timeout; callers have to look at the error code as well.
        socket.cancel(ignored);
        io.restart();
        io.run();
    }
    return done;
}

}  // namespace

TcpClient::TcpClient() : socket_(io_) {}

TcpClient::~TcpClient() {
    close();
}

bool TcpClient::connect(unsigned short port, std::chrono::milliseconds timeout,
                        int receive_buffer_bytes, std::string_view source_address) {
    boost::system::error_code ec;
    // Opened explicitly because the source address and the buffer size have to be set before
    // connecting.
    socket_.open(tcp::v4(), ec);
    if (ec) {
        return false;
    }
    if (!source_address.empty()) {
        const auto address = net::ip::make_address_v4(std::string(source_address), ec);
        if (!ec) {
            // Port 0 lets the system pick one. A malformed address and a failed bind both end in
            // the check below.
            socket_.bind(tcp::endpoint(address, 0), ec);
        }
        if (ec) {
            return false;
        }
    }
    if (receive_buffer_bytes > 0) {
        // Set before the connect because TCP settles its window scaling during the handshake.
        socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer_bytes), ec);
    }
    bool done = false;
    boost::system::error_code result;
    socket_.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                          [&](boost::system::error_code connect_ec) {
                              result = connect_ec;
                              done = true;
                          });
    return run_until(io_, socket_, done, timeout) && !result;
}

bool TcpClient::start_tls(std::chrono::milliseconds timeout,
                          const std::function<void(net::ssl::context&)>& configure) {
    tls_context_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    tls_context_->set_verify_mode(net::ssl::verify_none);
    // Called after the defaults, so it can override them, and before the stream exists, because
    // OpenSSL copies the context's settings into a connection when that is created.
    if (configure) {
        configure(*tls_context_);
    }
    // Wraps the socket by reference, so cancelling the socket in run_until() also ends TLS
    // operations.
    tls_ = std::make_unique<net::ssl::stream<tcp::socket&>>(socket_, *tls_context_);
    bool done = false;
    boost::system::error_code result;
    tls_->async_handshake(net::ssl::stream_base::client, [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    });
    return run_until(io_, socket_, done, timeout) && !result;
}

std::string TcpClient::peer_certificate_pem() {
    if (tls_ == nullptr) {
        return {};
    }
    // This call adds a reference, which X509_free() below gives back.
    X509* certificate = SSL_get1_peer_certificate(tls_->native_handle());
    if (certificate == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(certificate);
    return pem;
}

// The caller's bytes are not copied; they need to live only until this returns, since the handler
// has finished by then. False does not mean that nothing was sent: part of the data may have gone
// out before the timeout.
bool TcpClient::write(std::string_view data, std::chrono::milliseconds timeout) {
    bool done = false;
    boost::system::error_code result;
    auto handler = [&](boost::system::error_code ec, std::size_t) {
        result = ec;
        done = true;
    };
    if (tls_ != nullptr) {
        net::async_write(*tls_, net::buffer(data.data(), data.size()), handler);
    } else {
        net::async_write(socket_, net::buffer(data.data(), data.size()), handler);
    }
    return run_until(io_, socket_, done, timeout) && !result;
}

// Does a single read of up to 65536 bytes into the buffer. False means that no bytes were added;
// `ended_` tells a finished connection from a timeout.
bool TcpClient::fill(std::chrono::milliseconds timeout) {
    if (ended_) {
        return false;
    }
    char chunk[65536];
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    auto handler = [&](boost::system::error_code ec, std::size_t n) {
        result = ec;
        got = n;
        done = true;
    };
    if (tls_ != nullptr) {
        tls_->async_read_some(net::buffer(chunk), handler);
    } else {
        socket_.async_read_some(net::buffer(chunk), handler);
    }
    if (!run_until(io_, socket_, done, timeout)) {
        return false;
    }
    // A read cut short by the timeout leaves the connection as it was: a later read may still
    // get what arrives.
    if (result == net::error::operation_aborted) {
        return false;
    }
    buffer_.append(chunk, got);
    if (result) {
        ended_ = true;
        end_reason_ = result;
        // Bytes that came along with the end still count as a success; the next call then reports
        // the end.
        return got > 0;
    }
    return true;
}

std::optional<std::string> TcpClient::read_exact(std::size_t size,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes already buffered are used first, so this succeeds even with a zero timeout when there
    // are enough. On failure nothing is taken from the buffer.
    while (buffer_.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !fill(left)) {
            return std::nullopt;
        }
    }
    std::string result = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return result;
}

std::optional<std::string> TcpClient::read_until(std::string_view delimiter,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searches from the start each time, so a delimiter split across two reads is still found.
        const std::size_t at = buffer_.find(delimiter);
        if (at != std::string::npos) {
            // The bytes are already here, so no time is needed. With "ab\r\ncd" buffered and
            // "\r\n" as the delimiter, `at` is 2, four bytes are returned, delimiter included, and
            // "cd" stays.
            return read_exact(at + delimiter.size(), 0ms);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !fill(left)) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> TcpClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        // A false from fill() is also how the end shows itself, so only one without `ended_`
        // counts as a timeout. The bytes read so far then stay buffered.
        if (!fill(left) && !ended_) {
            return std::nullopt;
        }
    }
    std::string result;
    result.swap(buffer_);
    return result;
}

// Any read error other than a cancelled read counts as the end, a reset included. Whatever was
// received is discarded, even on a timeout.
bool TcpClient::wait_closed(std::chrono::milliseconds timeout) {
    const bool ended = read_to_end(timeout).has_value();
    buffer_.clear();
    return ended;
}

// Ends only the sending direction, so the server's remaining data can still be read. It acts on
// the TCP socket directly and sends no TLS closing message.
void TcpClient::shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// Leaves the receive buffer alone, so bytes that arrived earlier can still be read. Closing twice
// is harmless, which the destructor relies on.
void TcpClient::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    tls_.reset();
}

}  // namespace pairhub::test
