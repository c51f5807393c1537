#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pairhub::test {

using namespace std::chrono_literals;

// A WebSocket client on 127.0.0.1 with a time limit on every wait.
class WsClient {
  public:
    WsClient();
    ~WsClient();

    struct ConnectOptions {
        bool offer_deflate = false;
        std::chrono::milliseconds timeout = 2s;
    };
    bool connect(unsigned short port);
    bool connect(unsigned short port, const ConnectOptions& options,
                 boost::beast::http::response<boost::beast::http::string_body>* response);

    bool send(std::string_view text, std::chrono::milliseconds timeout = 2s);
    bool send_binary(std::string_view bytes, std::chrono::milliseconds timeout = 2s);
    // The next message, or nullopt when none arrives in time or the connection ends.
    std::optional<std::string> read(std::chrono::milliseconds timeout = 2s);
    // The next message that is not the server's keep-alive ping.
    std::optional<std::string> read_skipping_pings(std::chrono::milliseconds timeout = 2s);
    // Reads until the connection ends; the close frame's status code, or nullopt when the
    // connection did not end in time. 0 when it ended without a close frame.
    std::optional<int> read_until_closed(std::chrono::milliseconds timeout = 2s);
    // Starts the closing handshake and waits for it to finish.
    bool close(
        boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal,
        std::chrono::milliseconds timeout = 2s);
    // Ends the TCP connection without a closing handshake.
    void drop();

  private:
    bool run_until(const bool& done, std::chrono::milliseconds timeout);
    bool write(std::string_view bytes, bool binary, std::chrono::milliseconds timeout);
    // One message into the buffer: the read's result, or nullopt when it did not end in time.
    std::optional<boost::system::error_code> read_message(std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
};

inline constexpr char kPing[] = R"({"type":"ping"})";

}  // namespace pairhub::test
