#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "conn/client_addresses.h"
#include "conn/client_transport.h"

namespace pairhub {

class ClientConnection;
class SignalingServer;

// The first moments of every accepted connection, on its own strand: read one HTTP request, then
// either answer it (a console request) or complete the WebSocket handshake and register the
// client with the server. With TLS on, the first bytes tell whether the client begins a TLS
// handshake, which then comes first (and counts against its address's rate of handshakes). Each
// phase has a deadline, so a client that sends nothing, stalls in its TLS handshake, dribbles its
// request or does not read the answer is dropped in silence without holding anyone else up.
class IntakeSession : public std::enable_shared_from_this<IntakeSession> {
  public:
    IntakeSession(SignalingServer& server, boost::asio::ip::tcp::socket socket,
                  AddressSlot address);

    // On the session's strand.
    void start();
    // From any thread: end the session now (server stop).
    void abort();

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void arm_deadline();
    void on_deadline(boost::system::error_code ec);
    void on_detected(boost::system::error_code ec, bool tls);
    void on_tls_handshake(boost::system::error_code ec);
    void read_request();
    void on_request(boost::system::error_code ec);
    void answer(Response response);
    void write_answer();
    void on_answer_written(boost::system::error_code ec, std::size_t written);
    void end_answered();
    void upgrade();
    void on_handshake(boost::system::error_code ec);
    void close_now();
    void finish();
    // Ends the session without a word: closes the connection and finishes.
    void drop();

    SignalingServer& server_;
    const std::uint64_t id_;
    const boost::asio::any_io_executor strand_;
    ClientTransport transport_;
    // The connection's place among its address's; goes to the WebSocket connection it becomes.
    AddressSlot address_;
    boost::asio::steady_timer deadline_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Request request_;
    std::optional<Response> response_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
        serializer_;
    std::shared_ptr<ClientConnection> connection_;  // during the handshake
    bool finished_ = false;
};

}  // namespace pairhub
