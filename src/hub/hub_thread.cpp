#include <algorithm>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// The hub thread: the one place where decisions about clients and streams are taken. It sleeps
// until a connection has something for it (new messages, or its end) and then runs a pass at
// once; without input it still wakes every kHubPassInterval, which keeps the pings on time.

bool SignalingHub::register_connection(const std::shared_ptr<ClientConnection>& connection) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (stopping()) {
        return false;
    }
    connection->serial = next_connection_serial_++;
    connections_.emplace(connection->serial, connection);
    return true;
}

void SignalingHub::connection_ready(std::shared_ptr<ClientConnection> connection) {
    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        ready_connections_.push_back(std::move(connection));
    }
    hub_cv_.notify_one();
}

void SignalingHub::hub_thread_main() {
    using Clock = std::chrono::steady_clock;
    auto last_ping = Clock::now();
    auto last_housekeeping = last_ping;
    std::vector<std::shared_ptr<ClientConnection>> ready;
    std::unique_lock<std::mutex> lock(hub_mutex_);
    for (;;) {
        hub_cv_.wait_until(lock, Clock::now() + kHubPassInterval, [this] {
            return stop_requested_.load() || !ready_connections_.empty();
        });
        if (stop_requested_.load()) {
            return;
        }
        ready.swap(ready_connections_);
        lock.unlock();

        run_pass(ready);
        ready.clear();
        const auto now = Clock::now();
        try {
            if (now - last_ping >= limits_.ping_interval) {
                last_ping = now;
                ping_all();
            }
            if (now - last_housekeeping >= limits_.housekeeping_interval) {
                last_housekeeping = now;
                housekeeping();
            }
        } catch (const std::exception& error) {
            log_line(std::string("keep-alive or housekeeping failed: ") + error.what());
        }

        lock.lock();
    }
}

// One pass over the connections that reported something. Connections are taken in registration
// order. First every connection that has closed: the messages it sent before closing, then its
// departure. Then the messages of the open connections, each connection's in arrival order.
void SignalingHub::run_pass(std::vector<std::shared_ptr<ClientConnection>>& ready) {
    if (ready.empty()) {
        return;
    }
    std::sort(ready.begin(), ready.end(),
              [](const auto& a, const auto& b) { return a->serial < b->serial; });

    struct Taken {
        ClientConnection* connection;
        std::vector<std::string> messages;
        bool closed;
    };
    std::vector<Taken> taken;
    taken.reserve(ready.size());
    for (const auto& connection : ready) {
        Taken entry{connection.get(), {}, false};
        entry.closed = connection->take_inbox(entry.messages);
        taken.push_back(std::move(entry));
    }

    for (std::size_t i = 0; i < taken.size(); ++i) {
        Taken& entry = taken[i];
        if (!entry.closed) {
            continue;
        }
        for (std::string& message : entry.messages) {
            dispatch_guarded(*entry.connection, message);
        }
        if (!entry.connection->close_handled.exchange(true)) {
            try {
                handle_closed_connection(*entry.connection);
            } catch (const std::exception& error) {
                log_line(std::string("connection departure failed: ") + error.what());
            }
            release_connection(ready[i]);
        }
    }
    for (Taken& entry : taken) {
        if (entry.closed) {
            continue;
        }
        for (std::string& message : entry.messages) {
            dispatch_guarded(*entry.connection, message);
        }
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

// Every client bound to the connection departs, in the order of its first join on it. A
// departure that fails part way costs its notices, not the hub's consistency: whatever still
// points at the connection is erased before the connection is released.
void SignalingHub::handle_closed_connection(ClientConnection& connection) {
    std::vector<std::string> client_ids;
    client_ids.swap(connection.client_ids);
    bool failed = false;
    for (const std::string& client : client_ids) {
        try {
            depart(connection, client);
        } catch (const std::exception& error) {
            failed = true;
            try {
                log_line("departure of " + client + " failed: " + error.what());
            } catch (const std::exception&) {
            }
        }
    }
    if (failed) {
        forget_connection(connection, client_ids);
    }
    log_line("connection closed");
}

// Failures and protection counts are looked at again only when the same stream or address
// comes back; those that never do are forgotten here once they have aged out.
void SignalingHub::housekeeping() {
    const double now = now_seconds();
    prune_failed_checks(state_, now);
    prune_new_protections(now);
}

// A connection whose departure has been handled is finished with: it leaves the registry and its
// socket is closed. The object itself goes once its last pending operation has completed.
void SignalingHub::release_connection(const std::shared_ptr<ClientConnection>& connection) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.erase(connection->serial);
    }
    try {
        connection->close_transport();
    } catch (const std::exception& error) {
        // The socket closes when the client goes; the hub has let go of the connection.
        log_line(std::string("closing a released connection failed: ") + error.what());
    }
}

void SignalingHub::ping_all() {
    static const auto ping = std::make_shared<const std::string>(R"({"type":"ping"})");
    std::vector<std::shared_ptr<ClientConnection>> open;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        open.reserve(connections_.size());
        for (const auto& [serial, connection] : connections_) {
            if (!connection->closed.load()) {
                open.push_back(connection);
            }
        }
    }
    for (const auto& connection : open) {
        send_to_client(connection.get(), ping);
    }
}

}  // namespace pairhub
