#pragma once

#include <functional>
#include <memory>

namespace pairhub {

class ClientConnection;

// What a connection reports, and to whom: the server sets these once, before its first
// connection, and they outlive every connection. Each is called on the connection's strand and
// must return without waiting on any client.
struct ConnectionEvents {
    // The connection has new messages or its read loop has ended. Called again only after
    // ClientConnection::take_message has found the inbox empty.
    std::function<void(std::shared_ptr<ClientConnection>)> input_ready;
    // A closing handshake asked for by say_going_away has ended, or was not needed.
    std::function<void()> going_away_finished;
    // The server is stopping: no new read is started.
    std::function<bool()> stopping;
};

}  // namespace pairhub
