#include <algorithm>

#include "app/log_writer.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Departure acts only for a client still bound to the given connection: a client that has
// joined again through another connection has moved there, and the end of its old connection
// leaves it untouched.

// Tells the other members of the client's streams (or of `only_stream`, when given and the
// client is in it) that the client has left. Members on the departing client's own connection
// are not told.
void SignalingHub::notify_client_left(ClientConnection& connection, const std::string& client,
                                      const std::string* only_stream) {
    const auto departing = state_.clients.find(client);
    if (departing == state_.clients.end() || departing->second.connection != &connection) {
        return;
    }
    for (const std::string& stream : departing->second.streams) {
        if (only_stream != nullptr && stream != *only_stream) {
            continue;
        }
        const auto members = state_.stream_members.find(stream);
        if (members == state_.stream_members.end()) {
            continue;
        }
        Text notice;
        for (const std::string& member : members->second) {
            if (member == client) {
                continue;
            }
            const auto record = state_.clients.find(member);
            if (record == state_.clients.end() || record->second.connection == &connection) {
                continue;
            }
            if (!notice) {
                notice = std::make_shared<const std::string>(client_left_message(client, stream));
            }
            send_to_client(record->second.connection, notice);
        }
    }
}

// Takes the client out of the hub: out of its streams' member sets, no longer their publisher,
// its queued "ready" messages gone, its record erased.
void SignalingHub::remove_client(ClientConnection& connection, const std::string& client) {
    const auto departing = state_.clients.find(client);
    if (departing == state_.clients.end() || departing->second.connection != &connection) {
        return;
    }
    for (const std::string& stream : departing->second.streams) {
        const auto members = state_.stream_members.find(stream);
        if (members != state_.stream_members.end()) {
            members->second.erase(client);
        }
        const auto publisher = state_.stream_publishers.find(stream);
        if (publisher != state_.stream_publishers.end() && publisher->second == client) {
            state_.stream_publishers.erase(publisher);
        }
    }
    for (auto& [stream, queue] : state_.pending_ready) {
        std::erase_if(queue, [&](const PendingReady& queued) { return queued.sender == client; });
    }
    state_.clients.erase(departing);
    log_line("client " + client + " disconnected");
}

}  // namespace pairhub
