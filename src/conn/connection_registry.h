#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pairhub {

class ClientConnection;

// Every WebSocket client whose handshake succeeded and that the hub has not yet released, keyed
// by its serial, so the map is in the order the connections were accepted. It owns them: a
// connection leaves only when the hub has handled its departure, or at stop.
//
// Any thread; one lock. The intake adds, the hub removes and walks it for the keep-alive, stop
// closes it to new connections and takes the rest.
class ConnectionRegistry {
  public:
    // False once the registry is closed: the server is stopping.
    bool add(const std::shared_ptr<ClientConnection>& connection);
    void remove(std::uint64_t serial);
    // Those whose read loop has not ended.
    std::vector<std::shared_ptr<ClientConnection>> open_connections();
    // Those whose read loop has not ended among the next `count` registered after `serial`, in
    // order; `serial` moves to the last one looked at. False once there are none after it.
    bool open_connections_after(std::uint64_t& serial, std::size_t count,
                                std::vector<std::shared_ptr<ClientConnection>>& open);
    std::size_t size();
    // No connection is added from now on; returns every one still registered.
    std::vector<std::shared_ptr<ClientConnection>> close();
    void clear();

  private:
    std::mutex mutex_;
    bool closed_ = false;
    std::map<std::uint64_t, std::shared_ptr<ClientConnection>> connections_;
};

}  // namespace pairhub
