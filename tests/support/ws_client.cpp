/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls with a time limit. Each
 * operation gets a handler that stores its error code in a local variable and sets a flag, while
 * run_until() drives the io_context on the calling thread. No other thread runs it, so between
 * calls the client does nothing, not even answer a control frame. One TCP socket and one read
 * buffer serve the whole connection, and connect() has to succeed before messages can pass.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace pairhub::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

WsClient::WsClient() : ws_(io_) {}

WsClient::~WsClient() {
    drop();
}

bool WsClient::run_until(const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that has run out of work stays stopped, and without a restart the next
    // operation's handlers would never run.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // One WebSocket operation can take several socket reads and writes, each with an internal
    // handler, so a single step is not enough. The flag is looked at again after each.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io_.run_one_until(deadline);
    }
    if (!done) {
        // Cancel the operation and let its handler run, so it never outlives the caller's state.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).cancel(ignored);
        // Cancelling only queues the handler. It holds references to the caller's locals, so run()
        // has to execute it before this frame returns.
        io_.restart();
        io_.run();
    }
    return done;
}

bool WsClient::connect(unsigned short port) {
    return connect(port, ConnectOptions{}, nullptr);
}

bool WsClient::connect(unsigned short port, const ConnectOptions& options,
                       beast::http::response<beast::http::string_body>* response) {
    auto& socket = beast::get_lowest_layer(ws_);
    bool done = false;
    boost::system::error_code result;
    socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                         [&](boost::system::error_code ec) {
                             result = ec;
                             done = true;
                         });
    // Connecting and the handshake each get the full timeout, so with the default 2s the whole
    // call can take about 4s.
    if (!run_until(done, options.timeout) || result) {
        return false;
    }
    // Extensions are offered in the upgrade request, so this option has to be set before the
    // handshake starts.
    if (options.offer_deflate) {
        websocket::permessage_deflate deflate;
        deflate.client_enable = true;
        ws_.set_option(deflate);
    }
    websocket::response_type handshake_response;
    // The flag is still true from the TCP connect; without the reset run_until() would return
    // before the handshake had run.
    done = false;
    ws_.async_handshake(handshake_response, "127.0.0.1", "/", [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    });
    if (!run_until(done, options.timeout)) {
        return false;
    }
    // The response is copied before the result is looked at, so a test can also see the status and
    // body of a refused upgrade. insert() keeps repeated fields, where set() would leave only the
    // last.
    if (response != nullptr) {
        response->result(handshake_response.result());
        for (const auto& field : handshake_response) {
            response->insert(field.name_string(), field.value());
        }
        response->body() = handshake_response.body();
    }
    return !result;
}

bool WsClient::write(std::string_view bytes, bool binary, std::chrono::milliseconds timeout) {
    // The text or binary choice stays with the stream, so it is set anew for each message.
    ws_.binary(binary);
    bool done = false;
    boost::system::error_code result;
    // The buffer only points at the caller's bytes, which stay valid because this call does not
    // return before the handler has run.
    ws_.async_write(net::buffer(bytes.data(), bytes.size()),
                    [&](boost::system::error_code ec, std::size_t) {
                        result = ec;
                        done = true;
                    });
    return run_until(done, timeout) && !result;
}

bool WsClient::send(std::string_view text, std::chrono::milliseconds timeout) {
    return write(text, false, timeout);
}

bool WsClient::send_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
    return write(bytes, true, timeout);
}

std::optional<boost::system::error_code> WsClient::read_message(std::chrono::milliseconds timeout) {
    // A read appends to the buffer, so the previous message has to go first.
    buffer_.clear();
    bool done = false;
    boost::system::error_code result;
    ws_.async_read(buffer_, [&](boost::system::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!run_until(done, timeout)) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    const auto result = read_message(timeout);
    if (!result || *result) {
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer_.data());
}

std::optional<std::string> WsClient::read_skipping_pings(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The limit covers the whole call, not each message: if a ping arrives after 500ms of 2s,
        // the next read gets about 1500ms. The cast drops fractions, so less than a millisecond
        // left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        auto message = read(left);
        if (!message || *message != kPing) {
            return message;
        }
    }
}

std::optional<int> WsClient::read_until_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        // Messages are read and dropped. Beast handles control frames inside a read, so it takes
        // these reads to notice the peer's close frame.
        const auto result = read_message(left);
        if (!result) {
            return std::nullopt;
        }
        if (*result) {
            return *result == websocket::error::closed ? static_cast<int>(ws_.reason().code) : 0;
        }
    }
}

bool WsClient::close(websocket::close_code code, std::chrono::milliseconds timeout) {
    bool done = false;
    boost::system::error_code result;
    ws_.async_close(code, [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    });
    return run_until(done, timeout) && !result;
}

void WsClient::drop() {
    boost::system::error_code ignored;
    // The error code overload lets this run on a socket that is already closed or was never
    // opened, as when the destructor follows an explicit drop().
    beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace pairhub::test
