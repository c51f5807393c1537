#include <boost/asio/post.hpp>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// How a connection ends while the server runs: the client closes (the read loop ends on its
// own), or the connection's watchdog or a bound drops it, or the hub releases it after its
// departure. All of it runs on the connection's strand.
//
// The watchdog is one timer for two deadlines: a write that makes no progress (the client stopped
// reading) and a closing handshake whose client never closes its side. It is armed only when a
// deadline starts and never re-armed for every write, so a busy connection pays nothing for it.

void transport_write_started(ClientConnection& connection) {
    const auto now = std::chrono::steady_clock::now();
    connection.write_started_ = now;
    connection.watch_until(now + connection.hub_.limits().write_stall_timeout);
}

void transport_write_finished(ClientConnection& connection) {
    connection.write_started_ = {};
}

void transport_teardown_started(ClientConnection& connection) {
    const auto now = std::chrono::steady_clock::now();
    connection.teardown_started_ = now;
    connection.watch_until(now + connection.hub_.limits().close_timeout);
}

void ClientConnection::watch_until(std::chrono::steady_clock::time_point deadline) {
    if (transport_closed_ || (watchdog_armed_ && watchdog_due_ <= deadline)) {
        return;
    }
    watchdog_armed_ = true;
    watchdog_due_ = deadline;
    watchdog_.expires_at(deadline);
    watchdog_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
            self->on_watchdog();
        }
    });
}

void ClientConnection::on_watchdog() {
    watchdog_armed_ = false;
    if (transport_closed_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto none = std::chrono::steady_clock::time_point{};
    auto next = std::chrono::steady_clock::time_point::max();
    if (write_started_ != none) {
        const auto due = write_started_ + hub_.limits().write_stall_timeout;
        if (due <= now) {
            drop("connection dropped: not reading its messages");
            return;
        }
        next = std::min(next, due);
    }
    if (teardown_started_ != none) {
        const auto due = teardown_started_ + hub_.limits().close_timeout;
        if (due <= now) {
            close_socket_now();
            return;
        }
        next = std::min(next, due);
    }
    if (next != std::chrono::steady_clock::time_point::max()) {
        watch_until(next);
    }
}

void ClientConnection::drop(const char* reason) {
    if (transport_closed_) {
        return;
    }
    log_line(reason);
    close_socket_now();
}

void ClientConnection::close_socket_now() {
    if (transport_closed_) {
        return;
    }
    transport_closed_ = true;
    auto& socket = ws.next_layer().next_layer();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog_.cancel();
    stop_sending();
}

void ClientConnection::close_transport() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->close_socket_now(); });
}

// How a connection ends at stop: the client is told that the server is going away, so that it
// can tell a stop from a failed network. Stop closes the socket after a short grace in any case,
// so a client that does not answer cannot hold it up.
void ClientConnection::say_going_away() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->start_going_away(); });
}

void ClientConnection::start_going_away() {
    // Closed, failed, or already in a closing handshake the client began: nothing to say.
    if (transport_closed_ || going_away_ || !ws.is_open()) {
        hub_.going_away_finished();
        return;
    }
    going_away_ = true;
    // The library writes the close frame after the write in flight; nothing may follow it, so
    // whatever is still queued is dropped.
    stop_sending();
    namespace websocket = boost::beast::websocket;
    ws.async_close(websocket::close_reason(websocket::close_code::going_away),
                   [self = shared_from_this()](boost::system::error_code) {
                       self->hub_.going_away_finished();
                   });
}

}  // namespace pairhub
