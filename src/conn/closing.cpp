#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/log_share.h"
#include "app/log_writer.h"
#include "conn/client_connection.h"

namespace pairhub {

// How a connection ends while the server runs: the client closes (the read loop ends on its
// own), or the connection's watchdog or a bound drops it, or the hub releases it after its
// departure. All of it runs on the connection's strand.
//
// The watchdog is one timer for every deadline: queued frames the socket takes no byte of (the
// client stopped reading), a message that does not finish at the minimum pace, a closing
// handshake whose client never closes its side, and the keep-alive (a ping after a silence, and
// the drop when it goes unanswered). It is armed for the earliest deadline and looks at all of
// them when it fires; it is never re-armed for a write or a read, so a busy connection pays one
// wake per keep-alive interval for it.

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
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto none = Clock::time_point{};
    auto next = Clock::time_point::max();
    bool stalled = false;
    Clock::time_point stalled_since;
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
    if (teardown_started_ != none || closing_) {
        const auto since = teardown_started_ != none ? teardown_started_ : closing_since_;
        const auto due = since + limits_.close_timeout;
        if (due <= now) {
            close_socket_now();
            return;
        }
        next = std::min(next, due);
    } else if (!going_away_) {
        if (message_started_ != none) {
            const auto due = message_deadline();
            if (due <= now) {
                close_with(boost::beast::websocket::close_code::policy_error,
                           "connection from " + remote_address + " closed: a message of " +
                               std::to_string(input_held_) +
                               " bytes so far did not finish in time");
                return;
            }
            next = std::min(next, due);
        }
        if (ping_sent_at_ != none && last_received_ > ping_sent_at_) {
            ping_sent_at_ = none;
        }
        if (ping_sent_at_ != none) {
            const auto due = ping_sent_at_ + limits_.ping_timeout;
            if (due <= now) {
                drop("connection from " + remote_address + " dropped: did not answer pings");
                return;
            }
            next = std::min(next, due);
        } else {
            const auto due = last_received_ + limits_.idle_ping_after;
            if (due <= now) {
                send_keep_alive_ping();
                next = std::min(next, now + limits_.ping_timeout);
            } else {
                next = std::min(next, due);
            }
        }
    }
    if (next != Clock::time_point::max()) {
        watch_until(next);
    }
}

// A message has message_timeout, and a second more for each message_min_bytes_per_second of it
// that has arrived.
std::chrono::steady_clock::time_point ClientConnection::message_deadline() const {
    const auto allowance = std::chrono::milliseconds(
        limits_.message_min_bytes_per_second == 0
            ? 0
            : static_cast<long long>(input_held_ * 1000 / limits_.message_min_bytes_per_second));
    return message_started_ + limits_.message_timeout + allowance;
}

// Every client library answers a ping by itself; the answer (or anything else the client sends)
// is what the watchdog looks for.
void ClientConnection::send_keep_alive_ping() {
    ping_sent_at_ = std::chrono::steady_clock::now();
    if (ping_under_way_ || !ws_.is_open()) {
        return;
    }
    ping_under_way_ = true;
    ws_.async_ping({}, [self = shared_from_this()](boost::system::error_code) {
        self->ping_under_way_ = false;
    });
}

void ClientConnection::close_with(boost::beast::websocket::close_code code,
                                  const std::string& why) {
    if (transport_closed_ || closing_ || going_away_) {
        return;
    }
    // What arrived whole before the reason to close is still the client's to have handled.
    hand_inbox_to_hub();
    closing_ = true;
    closing_since_ = std::chrono::steady_clock::now();
    give_back_partial_input();
    const LogSource source(remote_address);
    log_line(why);
    if (!ws_.is_open()) {
        close_socket_now();
        return;
    }
    ws_.async_close(
        boost::beast::websocket::close_reason(code),
        [self = shared_from_this()](boost::system::error_code) { self->finish_reading(); });
    watch_until(closing_since_ + limits_.close_timeout);
}

void ClientConnection::drop(std::string_view reason) {
    if (transport_closed_) {
        return;
    }
    const LogSource source(remote_address);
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
    // Closed, failed, or already in a closing handshake the client or the server began: nothing
    // to say.
    if (transport_closed_ || going_away_ || closing_ || !ws_.is_open()) {
        events_.going_away_finished();
        return;
    }
    going_away_ = true;
    {
        // What is queued and not yet begun is not sent: the close frame follows at once, after
        // the rest of a frame already partly sent (under TLS, partly encrypted).
        std::lock_guard<std::mutex> lock(send_mutex_);
        std::size_t keep = queue_head_;
        for (std::size_t begun = head_sent_; begun > 0 && keep < queue_.size(); ++keep) {
            begun -= std::min(begun, queue_[keep].bytes->size());
        }
        for (std::size_t i = keep; i < queue_.size(); ++i) {
            queued_bytes_ -= queue_[i].bytes->size();
            if (queue_[i].sender != 0) {
                sender_bytes(queue_[i].sender) -= queue_[i].bytes->size();
            }
        }
        queue_.resize(keep);
    }
    namespace websocket = boost::beast::websocket;
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                    [self = shared_from_this()](boost::system::error_code) {
                        self->events_.going_away_finished();
                    });
}

// After the closing handshake, once the queue is out: the close_notify alert that TLS asks before
// a side closes, then the end of our side of the TCP stream. The client's alert is not waited
// for: the teardown reads (and drops) whatever the client still sends, up to the end of its
// stream.
void ClientConnection::send_close_notify() {
    if (transport_closed_) {
        return;
    }
    ws_.next_layer().next_layer().async_shutdown(
        [self = shared_from_this()](boost::system::error_code) {
            if (!self->transport_closed_) {
                boost::system::error_code ignored;
                self->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            }
        });
}

}  // namespace pairhub
