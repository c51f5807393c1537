#include <algorithm>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/json_fields.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// A join makes the client a member of one stream, as its publisher or as a viewer, and is
// always answered: "ack" when admitted, "auth_failed" when refused.
void SignalingHub::handle_join(ClientConnection& connection, const std::string& text,
                               const std::string& client, const std::string& stream) {
    std::string role;
    json_get_string(text, "role", role);
    if (role.empty()) {
        role = "viewer";
    }
    const bool publisher = role == "publisher";
    std::string password;
    json_get_string(text, "password", password);
    if (password.size() > kMaxPasswordBytes) {
        send_to_client(&connection, auth_failed_message(client, stream, role, "bad_request"));
        return;
    }

    // A protected stream admits only clients that know its password, its publisher included:
    // a publisher receives every viewer's offers and input and may change the password.
    const bool was_protected = is_protected(stream);
    if (was_protected) {
        if (const char* reason = check_stream_password(client, stream, role, password)) {
            log_line(std::string("reject ") + (publisher ? "publisher " : "viewer ") + client +
                     " joining " + stream + ": " + reason);
            send_to_client(&connection, auth_failed_message(client, stream, role, reason));
            return;
        }
    }

    // A join replaces the client's record whole: the client is bound to this connection and a
    // member of this one stream. Member sets of its earlier streams keep it.
    state_.clients[client] = ClientRecord{&connection, {stream}, {}};
    state_.stream_members[stream].insert(client);
    state_.join_failures.erase(stream);
    if (publisher) {
        state_.stream_publishers[stream] = client;
        // The password of a publisher that proved it is the stored one already: nothing to
        // change. On an open stream, a publisher's password protects it.
        if (!was_protected && !password.empty()) {
            set_device_password(stream, password);
        }
    }
    log_line("client " + client + " joined stream " + stream + " as " + role);
    send_to_client(&connection, ack_message(client, stream, role, is_protected(stream),
                                            state_.publisher_online(stream)));
    if (publisher) {
        deliver_pending_ready(stream);
    }
    if (std::find(connection.client_ids.begin(), connection.client_ids.end(), client) ==
        connection.client_ids.end()) {
        connection.client_ids.push_back(client);
    }
}

// Failures count per stream, whoever made them: once the limit is reached every join that
// needs the password is refused unchecked until failures age out or someone joins.
const char* SignalingHub::check_stream_password(const std::string& client,
                                                const std::string& stream, const std::string& role,
                                                const std::string& password) {
    const double now = now_seconds();
    if (is_locked_out(state_, stream, now)) {
        return "too_many_failures";
    }
    if (verify_password(stream, password)) {
        return nullptr;
    }
    const std::size_t count = record_failed_check(state_, stream, now);
    log_line(std::string(role == "publisher" ? "publisher " : "viewer ") + client +
             " failed password check " + std::to_string(count) + " time(s) (within " +
             std::to_string(static_cast<int>(kFailureWindowSeconds)) + "s)");
    return is_locked_out(state_, stream, now) ? "too_many_failures" : "wrong_password";
}

// The "ready" messages that viewers sent while the stream had no publisher, oldest first, now
// that one has joined; those whose sender has left the stream meanwhile are skipped.
void SignalingHub::deliver_pending_ready(const std::string& stream) {
    const auto pending = state_.pending_ready.find(stream);
    if (pending == state_.pending_ready.end()) {
        return;
    }
    const std::vector<PendingReady> queue = std::move(pending->second);
    state_.pending_ready.erase(pending);
    for (const PendingReady& queued : queue) {
        if (!state_.client_in_stream(queued.sender, stream)) {
            log_line("skip re-sending ready to offline viewer " + queued.sender);
            continue;
        }
        std::string target;
        json_get_string(*queued.text, "to", target);
        relay_message(queued.text, queued.sender, stream, "ready", target);
    }
}

}  // namespace pairhub
