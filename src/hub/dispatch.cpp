#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/json_fields.h"
#include "hub/signaling_hub.h"

namespace pairhub {

namespace {

bool is_relayed_type(const std::string& type) {
    return type == "offer" || type == "answer" || type == "ice-candidate" ||
           type == "set_quality" || type == "input";
}

}  // namespace

// Every message a client sent, on the hub thread, in the order the client sent them. The
// envelope is read first: a message without a string type is dropped without a word; the sender
// is "unknown" when it names none, the stream "default" when the message names none.
void SignalingHub::dispatch_message(ClientConnection& connection, std::string message) {
    if (message_tap) {
        message_tap(connection, message);
    }
    std::string client;
    json_get_string(message, "client_id", client);
    if (client.empty()) {
        client = "unknown";
    }
    std::string type;
    if (!json_get_string(message, "type", type)) {
        return;
    }
    std::string stream;
    if (!json_get_string(message, "stream_id", stream)) {
        stream = "default";
    }

    // Input is the high-rate type (every pointer move and key press): it is not logged.
    if (type != "input") {
        log_line("received " + type + " from " + client);
        log_line("  " + mask_password(message));
    }

    if (type == "join") {
        handle_join(connection, message, client, stream);
    } else if (type == "set_password") {
        handle_set_password(connection, message, client, stream);
    } else if (is_relayed_type(type)) {
        std::string target;
        json_get_string(message, "to", target);
        if (!state_.client_on_connection(client, &connection)) {
            log_line("drop " + type + ": sender " + client + " is not a member of stream " +
                     stream);
            return;
        }
        // One buffer for every copy: a relay to the whole stream shares it.
        relay_message(std::make_shared<const std::string>(std::move(message)), client, stream, type,
                      target);
    } else if (type == "path") {
        handle_path(connection, message, client, stream);
    } else if (type == "leave") {
        handle_leave(connection, client, stream);
    } else if (type == "ready") {
        handle_ready(connection, std::make_shared<const std::string>(std::move(message)), client,
                     stream);
    } else {
        log_line("unknown message type: " + type);
    }
}

void SignalingHub::handle_path(ClientConnection& connection, const std::string& text,
                               const std::string& client, const std::string& stream) {
    if (!state_.client_on_connection(client, &connection) ||
        !state_.client_in_stream(client, stream)) {
        log_line("drop path: " + client + " is not a member of stream " + stream);
        return;
    }
    std::string path;
    if (json_get_string(text, "path", path) && (path == "direct" || path == "relay")) {
        state_.clients[client].path = path;
    }
}

// The client leaves one stream but stays known to the hub (its record, its queued "ready"
// messages and its place on the connection), so it can join again without reconnecting.
void SignalingHub::handle_leave(ClientConnection& connection, const std::string& client,
                                const std::string& stream) {
    if (!state_.client_on_connection(client, &connection)) {
        return;
    }
    notify_client_left(connection, client, &stream);
    const auto members = state_.stream_members.find(stream);
    if (members != state_.stream_members.end()) {
        members->second.erase(client);
    }
    ClientRecord& record = state_.clients[client];
    record.streams.erase(stream);
    if (record.streams.empty()) {
        record.path.clear();
    }
    const auto publisher = state_.stream_publishers.find(stream);
    if (publisher != state_.stream_publishers.end() && publisher->second == client) {
        state_.stream_publishers.erase(publisher);
    }
}

// "ready" tells the publisher that a viewer can take an offer. With no publisher online it waits
// (one per sender, the newest; at most kMaxPendingReady per stream) until a publisher joins.
void SignalingHub::handle_ready(ClientConnection& connection, const Text& text,
                                const std::string& client, const std::string& stream) {
    if (!state_.client_on_connection(client, &connection)) {
        log_line("drop ready: sender " + client + " is not a member of stream " + stream);
        return;
    }
    if (state_.publisher_online(stream)) {
        std::string target;
        json_get_string(*text, "to", target);
        relay_message(text, client, stream, "ready", target);
        return;
    }
    std::vector<PendingReady>& queue = state_.pending_ready[stream];
    std::erase_if(queue, [&](const PendingReady& queued) { return queued.sender == client; });
    queue.push_back(PendingReady{client, text});
    if (queue.size() > kMaxPendingReady) {
        queue.erase(queue.begin(), queue.end() - kMaxPendingReady);
    }
    log_line("stream " + stream + " has no publisher online, ready queued until it connects");
}

}  // namespace pairhub
