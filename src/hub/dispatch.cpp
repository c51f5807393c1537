#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/log_fields.h"
#include "hub/signaling_hub.h"
#include "json/json_fields.h"

namespace pairhub {

namespace {

// "publishing" is how two publishers of one stream learn of each other: the hub keeps one
// publisher per stream and tells nobody when a second one joins.
bool is_relayed_type(const std::string& type) {
    return type == "offer" || type == "answer" || type == "ice-candidate" ||
           type == "set_quality" || type == "input" || type == "publishing";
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
        log_line("received " + shown(type) + " from " + shown(client));
        log_line("  " + logged_message(message));
    }

    if (type == "join") {
        handle_join(connection, message, client, stream);
    } else if (type == "set_password") {
        handle_set_password(connection, message, client, stream);
    } else if (is_relayed_type(type)) {
        std::string target;
        json_get_string(message, "to", target);
        if (!state_.client_on_connection(client, &connection)) {
            log_line("drop " + type + ": sender " + shown(client) + " is not a member of stream " +
                     shown(stream));
            return;
        }
        // One buffer for every copy: a relay to the whole stream shares it.
        relay_message(std::make_shared<const std::string>(std::move(message)), connection, client,
                      stream, type, target);
    } else if (type == "path") {
        handle_path(connection, message, client, stream);
    } else if (type == "leave") {
        handle_leave(connection, client, stream);
    } else if (type == "ready") {
        handle_ready(connection, std::make_shared<const std::string>(std::move(message)), client,
                     stream);
    } else {
        log_line("unknown message type: " + shown(type));
    }
}

void SignalingHub::handle_path(ClientConnection& connection, const std::string& text,
                               const std::string& client, const std::string& stream) {
    if (!state_.client_on_connection(client, &connection) ||
        !state_.client_in_stream(client, stream)) {
        log_line("drop path: " + shown(client) + " is not a member of stream " + shown(stream));
        return;
    }
    std::string path;
    if (json_get_string(text, "path", path) && (path == "direct" || path == "relay")) {
        state_.clients[client].path = path;
    }
}

// The client leaves one stream but stays known to the hub (its record and its place on the
// connection), so it can join again without reconnecting.
void SignalingHub::handle_leave(ClientConnection& connection, const std::string& client,
                                const std::string& stream) {
    if (!state_.client_on_connection(client, &connection) ||
        !state_.client_in_stream(client, stream)) {
        return;
    }
    leave_stream(connection, client, stream);
}

// "ready" tells the publisher that a viewer can take an offer. With no publisher online a
// member's "ready" waits (one per sender, the newest; at most kMaxPendingReady per stream) until
// a publisher joins. Only members queue, and only texts of a bounded size: what waits is held
// for as long as the stream has no publisher.
void SignalingHub::handle_ready(ClientConnection& connection, const Text& text,
                                const std::string& client, const std::string& stream) {
    if (!state_.client_on_connection(client, &connection) ||
        !state_.client_in_stream(client, stream)) {
        log_line("drop ready: sender " + shown(client) + " is not a member of stream " +
                 shown(stream));
        return;
    }
    if (state_.publisher_online(stream)) {
        std::string target;
        json_get_string(*text, "to", target);
        relay_message(text, connection, client, stream, "ready", target);
        return;
    }
    if (text->size() > kMaxQueuedReadyBytes) {
        log_line("drop ready: " + std::to_string(text->size()) + " bytes from " + client +
                 " are more than a ready may hold while stream " + stream +
                 " has no publisher online");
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
