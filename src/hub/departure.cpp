#include <algorithm>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"

namespace pairhub {

void SignalingHub::drop_membership(const std::string& client, const std::string& stream) noexcept {
    const auto members = state_.stream_members.find(stream);
    if (members != state_.stream_members.end()) {
        members->second.erase(client);
        if (members->second.empty()) {
            state_.stream_members.erase(members);
        }
    }
    const auto publisher = state_.stream_publishers.find(stream);
    if (publisher != state_.stream_publishers.end() && publisher->second == client) {
        state_.stream_publishers.erase(publisher);
    }
    const auto pending = state_.pending_ready.find(stream);
    if (pending != state_.pending_ready.end()) {
        // Erasing moves the texts that stay, which cannot throw.
        std::erase_if(pending->second,
                      [&](const PendingReady& queued) { return queued.sender == client; });
        if (pending->second.empty()) {
            state_.pending_ready.erase(pending);
        }
    }
}

// The state changes come before the notices: if a notice cannot be sent (memory exhausted,
// say), the client has still left, and nothing in the hub names it as a member of the stream.
void SignalingHub::leave_stream(const ClientConnection& bound_to, const std::string& client,
                                const std::string& stream) {
    const auto record = state_.clients.find(client);
    if (record != state_.clients.end()) {
        record->second.streams.erase(stream);
        if (record->second.streams.empty()) {
            record->second.path.clear();
        }
    }
    drop_membership(client, stream);

    // Members on the leaving client's own connection are not told.
    const auto members = state_.stream_members.find(stream);
    if (members == state_.stream_members.end()) {
        return;
    }
    Frame notice;
    for (const std::string& member : members->second) {
        const auto other = state_.clients.find(member);
        if (other == state_.clients.end() || other->second.connection == &bound_to) {
            continue;
        }
        if (!notice) {
            notice = make_text_frame(client_left_message(client, stream));
        }
        send_to_client(other->second.connection, notice);
    }
}

// The client's streams are left as by a "leave", then its record goes. Its queued "ready"
// messages went with its streams.
void SignalingHub::depart(ClientConnection& connection, const std::string& client) {
    const auto departing = state_.clients.find(client);
    if (departing == state_.clients.end() || departing->second.connection != &connection) {
        return;
    }
    const std::set<std::string> streams = departing->second.streams;
    for (const std::string& stream : streams) {
        leave_stream(connection, client, stream);
    }
    log_line("client " + client + " disconnected");
    state_.clients.erase(client);
}

void SignalingHub::forget_connection(ClientConnection& connection,
                                     const std::vector<std::string>& client_ids) noexcept {
    for (const std::string& client : client_ids) {
        const auto record = state_.clients.find(client);
        if (record == state_.clients.end() || record->second.connection != &connection) {
            continue;
        }
        for (const std::string& stream : record->second.streams) {
            drop_membership(client, stream);
        }
        state_.clients.erase(record);
    }
}

}  // namespace pairhub
