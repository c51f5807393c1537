/*
 * Holds shared ownership of connections in a map ordered by serial, one mutex guarding it and the
 * closed flag. Lookups copy the pointers out, so a caller's connection survives a later remove.
 * Closing refuses newcomers but leaves the map filled until clear.
 */
#include "conn/connection_registry.h"

#include "conn/client_connection.h"

namespace pairhub {

bool ConnectionRegistry::add(const std::shared_ptr<ClientConnection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the lock that inserts, so a connection is either refused here or in the list
    // close returns.
    if (closed_) {
        return false;
    }
    connections_.emplace(connection->serial, connection);
    return true;
}

void ConnectionRegistry::remove(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(serial);
}

std::vector<std::shared_ptr<ClientConnection>> ConnectionRegistry::open_connections() {
    std::vector<std::shared_ptr<ClientConnection>> open;
    std::lock_guard<std::mutex> lock(mutex_);
    open.reserve(connections_.size());
    for (const auto& [serial, connection] : connections_) {
        if (!connection->has_ended()) {
            open.push_back(connection);
        }
    }
    return open;
}

bool ConnectionRegistry::open_connections_after(
    std::uint64_t& serial, std::size_t count,
    std::vector<std::shared_ptr<ClientConnection>>& open) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.upper_bound(serial);
    for (; it != connections_.end() && count > 0; ++it, --count) {
        // Ended connections also move the cursor and use up count: with serials 3, 5, 9, serial 3
        // and count 1, this stops at 5 and returns true, as 9 remains.
        serial = it->first;
        if (!it->second->has_ended()) {
            open.push_back(it->second);
        }
    }
    return it != connections_.end();
}

std::size_t ConnectionRegistry::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

std::vector<std::shared_ptr<ClientConnection>> ConnectionRegistry::close() {
    std::vector<std::shared_ptr<ClientConnection>> registered;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    registered.reserve(connections_.size());
    for (const auto& [serial, connection] : connections_) {
        registered.push_back(connection);
    }
    return registered;
}

void ConnectionRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
}

}  // namespace pairhub
