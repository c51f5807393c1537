#include <algorithm>
#include <optional>

#include "app/log_share.h"
#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "conn/connection_registry.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// The hub: the one place where decisions about clients and streams are taken, by one thread at
// a time. A network thread that brings input (a connection's new messages, or its end) while
// nobody holds the hub takes it and runs the passes for that input itself: a message is then
// read, decided on and written to its recipients' sockets by the thread the system woke for it,
// with no other thread woken on the way. Input that arrives while the hub is held waits for the
// thread that holds it, which looks again before giving it back. The hub thread takes the hub
// for what no network thread is there to run: results of work done on other threads, turns left
// after a borrowed hub's share of passes, the pings and the housekeeping.
//
// Fair turns: in a pass every connection with something to do gets one turn, a bounded share of
// messages, and one that has more goes to the back of the queue for the next pass. A burst from
// one client waits behind everyone else's turn instead of holding them. A connection whose
// message waits on another thread (a password check, a derivation, a save) gets no turn until
// the result is back: its later messages keep their order, and nobody else waits.

void SignalingHub::connection_ready(std::shared_ptr<ClientConnection> connection) {
    std::unique_lock<std::mutex> lock(hub_mutex_);
    ready_connections_.push_back(std::move(connection));
    // Held already, or the hub thread has been asked to take it next (for its timers, say): the
    // input waits for that thread, which cannot then be kept from the hub by a stream of input.
    if (hub_taken_ || hub_thread_wanted_ || stop_requested_.load()) {
        return;
    }
    hub_taken_ = true;
    work_as_hub(lock, limits_.borrowed_passes);
    let_go_of_hub(lock);
}

void SignalingHub::complete(Completions& completion) noexcept {
    std::lock_guard<std::mutex> lock(hub_mutex_);
    completions_.splice(completions_.end(), completion);
    // Whoever holds the hub takes it up before letting go.
    if (!hub_taken_) {
        hub_thread_wanted_ = true;
        hub_cv_.notify_all();
    }
}

void SignalingHub::work_as_hub(std::unique_lock<std::mutex>& lock, std::size_t passes) {
    for (; passes > 0 && !stop_requested_.load(); --passes) {
        if (ready_connections_.empty() && completions_.empty() && turns_.empty() &&
            waiting_.resumable.empty()) {
            return;
        }
        pass_ready_.swap(ready_connections_);
        pass_completed_.splice(pass_completed_.end(), completions_);
        lock.unlock();
        try {
            run_pass(pass_ready_, pass_completed_);
        } catch (const std::exception& error) {
            // Memory exhausted part way, say: the pass's other input is lost, the hub goes on.
            log_line(std::string("hub pass failed: ") + error.what());
        }
        // What the pass sent goes out even when it failed part way.
        flush_sent();
        pass_ready_.clear();
        pass_completed_.clear();
        lock.lock();
    }
}

void SignalingHub::let_go_of_hub(std::unique_lock<std::mutex>& lock) {
    hub_taken_ = false;
    if (!ready_connections_.empty() || !completions_.empty() || !turns_.empty() ||
        !waiting_.resumable.empty()) {
        hub_thread_wanted_ = true;
    }
    if (hub_thread_wanted_ || stop_requested_.load()) {
        hub_cv_.notify_all();
    }
    (void)lock;
}

void SignalingHub::hub_thread_main() {
    using Clock = std::chrono::steady_clock;
    auto next_ping_round = Clock::now() + limits_.ping_interval;
    auto next_ping_slice = next_ping_round;
    // A keep-alive round under way: the serial of the last connection it looked at.
    std::optional<std::uint64_t> ping_cursor;
    auto next_housekeeping = Clock::now() + limits_.housekeeping_interval;
    std::unique_lock<std::mutex> lock(hub_mutex_);
    for (;;) {
        const auto ping_due = ping_cursor ? next_ping_slice : next_ping_round;
        const auto due = std::min(ping_due, next_housekeeping);
        hub_cv_.wait_until(lock, due, [this] {
            return stop_requested_.load() || (hub_thread_wanted_ && !hub_taken_);
        });
        if (stop_requested_.load()) {
            return;
        }
        if (hub_taken_) {
            // The timers are due while another thread holds the hub: it wakes this one when it
            // lets go.
            hub_thread_wanted_ = true;
            hub_cv_.wait(lock, [this] { return stop_requested_.load() || !hub_taken_; });
            if (stop_requested_.load()) {
                return;
            }
        }
        hub_taken_ = true;
        hub_thread_wanted_ = false;
        work_as_hub(lock, kHubThreadPasses);
        const auto now = Clock::now();
        if (now >= ping_due || now >= next_housekeeping) {
            lock.unlock();
            try {
                if (now >= ping_due) {
                    if (!ping_cursor) {
                        ping_cursor = 0;
                        next_ping_round = now + limits_.ping_interval;
                    }
                    if (ping_some(*ping_cursor)) {
                        next_ping_slice = now + kPingSliceGap;
                    } else {
                        ping_cursor.reset();
                    }
                }
                if (now >= next_housekeeping) {
                    next_housekeeping = now + limits_.housekeeping_interval;
                    housekeeping();
                }
            } catch (const std::exception& error) {
                ping_cursor.reset();
                log_line(std::string("keep-alive or housekeeping failed: ") + error.what());
            }
            flush_sent();
            lock.lock();
        }
        let_go_of_hub(lock);
    }
}

// One pass: first the results that came back, each taking its connection's work further; then
// the connections that reported something join the queue of turns, in registration order; then
// every connection in the queue at that point gets one turn.
void SignalingHub::run_pass(std::vector<std::shared_ptr<ClientConnection>>& ready,
                            Completions& completed) {
    for (Completion& done : completed) {
        take_up(done);
    }
    resume_paused();
    flush_sent();

    std::sort(ready.begin(), ready.end(),
              [](const auto& a, const auto& b) { return a->serial < b->serial; });
    for (const auto& connection : ready) {
        queue_turn(connection);
    }
    for (std::size_t turns = turns_.size(); turns > 0 && !stopping(); --turns) {
        std::shared_ptr<ClientConnection> connection = std::move(turns_.front());
        turns_.pop_front();
        connection->hub.queued = false;
        const bool more = take_turn(connection);
        flush_sent();
        if (more) {
            queue_turn(connection);
        }
    }
}

void SignalingHub::queue_turn(const std::shared_ptr<ClientConnection>& connection) {
    if (connection->hub.queued || connection->hub.departed) {
        return;
    }
    turns_.push_back(connection);
    connection->hub.queued = true;
}

// A turn ends after its share of messages or bytes (at least one message), when a message
// leaves the connection waiting on another thread, or when the inbox is empty. A connection that
// has closed departs once everything it sent before closing has been handled.
bool SignalingHub::take_turn(const std::shared_ptr<ClientConnection>& connection) {
    if (connection->hub.waiting || connection->hub.departed) {
        return false;
    }
    const LogSource source(connection->remote_address);
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::string message;
    for (;;) {
        if (messages >= limits_.turn_messages || bytes >= limits_.turn_bytes) {
            return true;
        }
        const ClientConnection::Take take = connection->take_message(message);
        if (take == ClientConnection::Take::empty) {
            return false;
        }
        if (take == ClientConnection::Take::ended) {
            break;
        }
        ++messages;
        bytes += message.size();
        dispatch_guarded(*connection, message);
        if (connection->hub.waiting) {
            return false;
        }
    }
    if (!depart_some(*connection)) {
        return true;
    }
    connection->hub.departed = true;
    log_line("connection closed");
    release_connection(connection);
    return false;
}

// The connection waits no more: its work goes on where it stopped, and it gets its turn again
// for what it sent meanwhile. A failure part way costs that one message, as in dispatch.
void SignalingHub::take_up(Completion& done) {
    const LogSource source(done.connection->remote_address);
    done.connection->hub.waiting = false;
    try {
        done.resume(done);
    } catch (const std::exception& error) {
        log_line(std::string("message handling failed: ") + error.what());
    }
    queue_turn(done.connection);
}

void SignalingHub::resume_paused() {
    // Work resumed may have to wait again, and join a list anew.
    std::vector<Paused> resumable;
    resumable.swap(waiting_.resumable);
    for (Paused& paused : resumable) {
        ClientConnection& connection = *paused.connection;
        const LogSource source(connection.remote_address);
        connection.hub.waiting = false;
        if (auto* join = std::get_if<JoinAttempt>(&paused.work)) {
            run_join(connection, std::move(*join));
        } else {
            run_set_password(connection, std::move(std::get<PasswordRequest>(paused.work)));
        }
        queue_turn(paused.connection);
    }
}

// A message whose handling fails unexpectedly (memory exhausted, say) is lost; the hub thread and
// every other client go on.
void SignalingHub::dispatch_guarded(ClientConnection& connection, std::string& message) {
    try {
        dispatch_message(connection, std::move(message));
    } catch (const std::exception& error) {
        log_line(std::string("message handling failed: ") + error.what());
    }
}

// Every client bound to the connection departs, in the order of its first join on it, a turn's
// share of messages at a time; the rest wait for the connection's next turn, and stay members
// meanwhile (notices for them go nowhere: the connection has ended). A departure that fails part
// way costs its notices, not the hub's consistency: whatever still points at the connection for
// that client is erased. True once every client has departed.
bool SignalingHub::depart_some(ClientConnection& connection) {
    std::vector<std::string>& client_ids = connection.hub.client_ids;
    for (std::size_t departed = 0; !client_ids.empty(); ++departed) {
        if (departed >= limits_.turn_messages) {
            return false;
        }
        const std::string client = std::move(client_ids.front());
        client_ids.erase(client_ids.begin());
        try {
            depart(connection, client);
        } catch (const std::exception& error) {
            forget_connection(connection, {client});
            try {
                log_line("departure of " + client + " failed: " + error.what());
            } catch (const std::exception&) {
            }
        }
    }
    return true;
}

// Failures and protection counts are looked at again only when the same stream or address
// comes back; those that never do are forgotten here once they have aged out.
void SignalingHub::housekeeping() {
    const double now = now_seconds();
    protection_.prune(now);
    log_suppressed_summaries();
}

// A connection whose departure has been handled is finished with: it leaves the registry and its
// socket is closed. The object itself goes once its last pending operation has completed.
void SignalingHub::release_connection(const std::shared_ptr<ClientConnection>& connection) {
    registry_.remove(connection->serial);
    try {
        connection->close_transport();
    } catch (const std::exception& error) {
        // The socket closes when the client goes; the hub has let go of the connection.
        log_line(std::string("closing a released connection failed: ") + error.what());
    }
}

// One slice of the keep-alive round: the open connections among the next few registered after
// `cursor`, which moves on. True while the round has connections left.
bool SignalingHub::ping_some(std::uint64_t& cursor) {
    static const Frame ping = make_text_frame(R"({"type":"ping"})");
    std::vector<std::shared_ptr<ClientConnection>> open;
    const bool more = registry_.open_connections_after(cursor, kPingSliceConnections, open);
    for (const auto& connection : open) {
        send_to_client(connection.get(), ping);
    }
    return more;
}

}  // namespace pairhub
