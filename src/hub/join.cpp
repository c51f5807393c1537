#include <algorithm>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/json_fields.h"
#include "hub/log_fields.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"

namespace pairhub {

namespace {

std::string who(const std::string& role) {
    return role == "publisher" ? "publisher " : "viewer ";
}

}  // namespace

// A join makes the client a member of one stream, as its publisher or as a viewer, and is
// always answered: "ack" when admitted, "auth_failed" when refused, even when its handling fails
// part way (the hub state stays whole then; see HubState).
void SignalingHub::handle_join(ClientConnection& connection, const std::string& text,
                               const std::string& client, const std::string& stream) {
    std::string role;
    json_get_string(text, "role", role);
    if (role.empty()) {
        role = "viewer";
    }
    std::string password;
    json_get_string(text, "password", password);
    // Ids and the role are kept, logged and sent back: each has a bound, like the password.
    if (password.size() > kMaxPasswordBytes || client.size() > kMaxIdBytes ||
        stream.size() > kMaxIdBytes || role.size() > kMaxIdBytes) {
        send_to_client(&connection, auth_failed_message(client, stream, role, "bad_request"));
        return;
    }

    bool answered = false;
    try {
        join_or_refuse(connection, client, stream, role, password, answered);
    } catch (const std::exception& error) {
        log_line("join of " + client + " to " + stream + " failed: " + error.what());
        if (answered) {
            return;
        }
        try {
            // Admitted before the failure: the client is a member, and is told so.
            if (state_.client_on_connection(client, &connection) &&
                state_.client_in_stream(client, stream)) {
                send_to_client(&connection, ack_message(client, stream, role, is_protected(stream),
                                                        state_.publisher_online(stream)));
            } else {
                send_to_client(&connection,
                               auth_failed_message(client, stream, role, "server_error"));
            }
        } catch (const std::exception&) {
            // Nothing more can be done for this client; the hub goes on.
        }
    }
}

void SignalingHub::join_or_refuse(ClientConnection& connection, const std::string& client,
                                  const std::string& stream, const std::string& role,
                                  const std::string& password, bool& answered) {
    const auto refuse = [&](const char* reason) {
        log_line("reject " + who(role) + client + " joining " + stream + ": " + reason);
        send_to_client(&connection, auth_failed_message(client, stream, role, reason));
        answered = true;
    };

    const auto existing = state_.clients.find(client);
    const bool bound_here =
        existing != state_.clients.end() && existing->second.connection == &connection;
    if (!bound_here && connection.client_ids.size() >= limits_.max_client_ids_per_connection) {
        refuse("too_many_ids");
        return;
    }
    if (const char* reason = takeover_refusal(connection, client, stream)) {
        refuse(reason);
        return;
    }
    // A protected stream admits only clients that know its password, its publisher included:
    // a publisher receives every viewer's offers and input and may change the password.
    if (is_protected(stream)) {
        if (const char* reason =
                check_stream_password(connection, client, stream, role, password)) {
            refuse(reason);
            return;
        }
    }
    admit(connection, client, stream, role, password, answered);
}

// A client id that is live in a protected stream, bound to another connection, belongs to
// whoever proved that stream's password: only a join that proves it again (a device coming back
// to its own stream through a new connection) may take the id over. Anything else would cut the
// device off its stream, and take its place in it.
const char* SignalingHub::takeover_refusal(const ClientConnection& connection,
                                           const std::string& client,
                                           const std::string& stream) const {
    const auto existing = state_.clients.find(client);
    if (existing == state_.clients.end() || existing->second.connection == &connection) {
        return nullptr;
    }
    for (const std::string& held : existing->second.streams) {
        if (held != stream && is_protected(held)) {
            return "id_in_use";
        }
    }
    return nullptr;
}

// Failures count per stream and client address: once an address reaches the limit, every join
// from it that needs the password is refused unchecked until its failures age out or one of
// its joins succeeds. Other addresses are checked as usual.
const char* SignalingHub::check_stream_password(const ClientConnection& connection,
                                                const std::string& client,
                                                const std::string& stream, const std::string& role,
                                                const std::string& password) {
    const double now = now_seconds();
    const std::string& address = connection.remote_address;
    if (is_locked_out(state_, stream, address, now)) {
        return "too_many_failures";
    }
    if (verify_password(stream, password)) {
        return nullptr;
    }
    const std::size_t count = record_failed_check(state_, stream, address, now);
    log_line(who(role) + client + " failed password check " + std::to_string(count) +
             " time(s) (within " + std::to_string(static_cast<int>(kFailureWindowSeconds)) + "s)");
    return is_locked_out(state_, stream, address, now) ? "too_many_failures" : "wrong_password";
}

// The client becomes a member of this one stream, bound to this connection. The steps are
// ordered so that a failure at any of them leaves the hub state whole: the id is on the
// connection's list before any record names the connection, the earlier streams are left before
// the record changes, and the id leaves its former connection's list only once the record is
// bound here.
void SignalingHub::admit(ClientConnection& connection, const std::string& client,
                         const std::string& stream, const std::string& role,
                         const std::string& password, bool& answered) {
    const bool publisher = role == "publisher";
    const bool was_protected = is_protected(stream);
    auto existing = state_.clients.find(client);
    ClientConnection* const former =
        existing == state_.clients.end() ? nullptr : existing->second.connection;

    if (former != &connection) {
        connection.client_ids.push_back(client);
    }
    if (existing != state_.clients.end()) {
        // Joining another stream is leaving the earlier one, as its members are told.
        const std::set<std::string> earlier = existing->second.streams;
        for (const std::string& left : earlier) {
            if (left != stream) {
                leave_stream(*former, client, left);
            }
        }
    }
    ClientRecord record{&connection, {stream}, {}};
    if (existing != state_.clients.end()) {
        existing->second = std::move(record);
    } else {
        existing = state_.clients.emplace(client, std::move(record)).first;
    }
    if (former != nullptr && former != &connection) {
        std::erase(former->client_ids, client);
    }
    state_.stream_members[stream].insert(client);
    forget_failed_checks(state_, stream, connection.remote_address);

    if (publisher) {
        state_.stream_publishers[stream] = client;
        // The password of a publisher that proved it is the stored one already: nothing to
        // change. On an open stream, a publisher's password protects it, when that can be made
        // durable; the ack tells what the table holds.
        if (!was_protected && !password.empty()) {
            const PasswordChange change =
                set_device_password(stream, password, connection.remote_address);
            if (const char* why = password_change_failure(change)) {
                log_line("device " + stream + " could not be protected: " + why);
            }
        }
    }
    log_line("client " + client + " joined stream " + stream + " as " + role);
    send_to_client(&connection, ack_message(client, stream, role, is_protected(stream),
                                            state_.publisher_online(stream)));
    answered = true;
    if (publisher) {
        deliver_pending_ready(stream);
    }
}

// The "ready" messages that viewers sent while the stream had no publisher, oldest first, now
// that one has joined. Each sender is a member still: leaving the stream took its "ready" away.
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
