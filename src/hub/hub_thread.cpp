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
        if (now - last_ping >= limits_.ping_interval) {
            ping_all();
            last_ping = now;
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
            handle_closed_connection(*entry.connection);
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

// Every client that joined through the connection departs, in the order of its first join,
// unless it has since joined again through another connection.
void SignalingHub::handle_closed_connection(ClientConnection& connection) {
    const std::vector<std::string> client_ids = connection.client_ids;
    for (const std::string& client : client_ids) {
        notify_client_left(connection, client);
        remove_client(connection, client);
    }
    connection.client_ids.clear();
    log_line("connection closed");
}

// A connection whose departure has been handled is finished with: it leaves the registry and its
// socket is closed. The object itself goes once its last pending operation has completed.
void SignalingHub::release_connection(const std::shared_ptr<ClientConnection>& connection) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.erase(connection->serial);
    }
    connection->close_transport();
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
