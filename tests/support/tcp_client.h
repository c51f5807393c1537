#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pairhub::test {

using namespace std::chrono_literals;

// A TCP client on 127.0.0.1 for seeing the exact bytes a server sends, plain or (after
// `start_tls`) under TLS. Every call waits at most its timeout.
class TcpClient {
  public:
    TcpClient();
    ~TcpClient();

    // A small receive buffer makes a client that does not read fill up quickly. A source address
    // (another 127.x.y.z) makes the client look like another machine to the server.
    bool connect(unsigned short port, std::chrono::milliseconds timeout = 2s,
                 int receive_buffer_bytes = 0, std::string_view source_address = {});
    // The TLS handshake, after which every read and write goes through TLS. The server's
    // certificate is not checked: tests that care compare its fingerprint.
    // `configure` may narrow the client's versions and ciphers first.
    bool start_tls(std::chrono::milliseconds timeout = 2s,
                   const std::function<void(boost::asio::ssl::context&)>& configure = {});
    // The certificate the server presented (PEM), or empty.
    std::string peer_certificate_pem();
    bool write(std::string_view data, std::chrono::milliseconds timeout = 2s);
    // Exactly `size` bytes, or nullopt when they do not arrive in time or the peer closes.
    std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds timeout);
    // Everything up to and including `delimiter`.
    std::optional<std::string> read_until(std::string_view delimiter,
                                          std::chrono::milliseconds timeout);
    // Everything that arrives until the peer ends the connection; nullopt if it does not end it
    // within the timeout.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout);
    // True when the peer has ended the connection (end of stream or reset) within the timeout;
    // what arrives meanwhile is discarded.
    bool wait_closed(std::chrono::milliseconds timeout);
    // Why the stream ended (eof: cleanly; under TLS, eof only after the server's close_notify).
    boost::system::error_code end_reason() const { return end_reason_; }
    void shutdown_send();
    void close();

    boost::asio::ip::tcp::socket& socket() { return socket_; }

  private:
    // Reads more bytes into the buffer; false on timeout, end of stream or error.
    bool fill(std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<boost::asio::ssl::context> tls_context_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    std::string buffer_;
    bool ended_ = false;
    boost::system::error_code end_reason_;
};

}  // namespace pairhub::test
