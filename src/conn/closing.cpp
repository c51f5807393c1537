#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/log_writer.h"
#include "conn/client_connection.h"

namespace pairhub {

// How a connection ends while the server runs: the client closes (the read loop ends on its
// own), or the connection's watchdog or a bound drops it, or the hub releases it after its
// departure. All of it runs on the connection's strand.
//
// The watchdog is one timer for two deadlines: queued frames the socket takes no byte of (the
// client stopped reading) and a closing handshake whose client never closes its side. It is armed
// only when a deadline starts and never re-armed for every write, so a busy connection pays
// nothing for it.

void stream_teardown_started(ClientConnection& connection) {
    const auto now = std::chrono::steady_clock::now();
    connection.teardown_started_ = now;
    connection.watch_until(now + connection.limits_.close_timeout);
    connection.shut_down_send_when_sent();
}

void stream_teardown_finished(ClientConnection& connection) {
    connection.close_socket_now();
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
    bool stalled = false;
    std::chrono::steady_clock::time_point stalled_since;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        stalled = waiting_for_socket_;
        stalled_since = stalled_since_;
    }
    if (stalled) {
        const auto due = stalled_since + limits_.write_stall_timeout;
        if (due <= now) {
            drop("connection dropped: not reading its messages");
            return;
        }
        next = std::min(next, due);
    }
    if (teardown_started_ != none) {
        const auto due = teardown_started_ + limits_.close_timeout;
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
    {
        // From here on nobody sends: the socket's number may go to the next connection.
        std::lock_guard<std::mutex> lock(send_mutex_);
        socket_closed_ = true;
        sending_stopped_ = true;
        discard_queue();
    }
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    watchdog_.cancel();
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
    if (transport_closed_ || going_away_ || !ws_.is_open()) {
        events_.going_away_finished();
        return;
    }
    going_away_ = true;
    {
        // What is queued and not yet begun is not sent: the close frame follows at once, after
        // the rest of a frame already partly sent (or, under TLS, being written).
        std::lock_guard<std::mutex> lock(send_mutex_);
        std::size_t keep = queue_head_;
        for (std::size_t begun = head_sent_ + in_flight_bytes_; begun > 0 && keep < queue_.size();
             ++keep) {
            begun -= std::min(begun, queue_[keep]->size());
        }
        for (std::size_t i = keep; i < queue_.size(); ++i) {
            queued_bytes_ -= queue_[i]->size();
        }
        queue_.resize(keep);
    }
    namespace websocket = boost::beast::websocket;
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                    [self = shared_from_this()](boost::system::error_code) {
                        self->events_.going_away_finished();
                    });
}

}  // namespace pairhub
