#include <algorithm>

#include "app/log_writer.h"
#include "app/utf8.h"
#include "conn/client_connection.h"
#include "hub/log_fields.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"
#include "json/json_fields.h"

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
    JoinAttempt attempt;
    attempt.client = client;
    attempt.stream = stream;
    json_get_string(text, "role", attempt.role);
    if (attempt.role.empty()) {
        attempt.role = "viewer";
    }
    json_get_string(text, "password", attempt.password);
    // Ids and the role are kept, logged and sent back: each has a bound, like the password, and
    // must be UTF-8 text (an escaped lone surrogate decodes to bytes that are not), or every
    // notice naming it would be a text frame its receivers must reject.
    if (attempt.password.size() > kMaxPasswordBytes || client.size() > kMaxIdBytes ||
        stream.size() > kMaxIdBytes || attempt.role.size() > kMaxIdBytes ||
        !is_valid_utf8(client) || !is_valid_utf8(stream) || !is_valid_utf8(attempt.role)) {
        send_to_client(&connection,
                       auth_failed_message(client, stream, attempt.role, "bad_request"));
        return;
    }
    run_join(connection, std::move(attempt));
}

void SignalingHub::run_join(ClientConnection& connection, JoinAttempt attempt) {
    bool answered = false;
    try {
        join_or_refuse(connection, attempt, answered);
    } catch (const std::exception& error) {
        log_line("join of " + attempt.client + " to " + attempt.stream +
                 " failed: " + error.what());
        // Answered already, or to be answered when the work it waits on comes back.
        if (answered || connection.hub.waiting) {
            return;
        }
        try {
            // Admitted before the failure: the client is a member, and is told so.
            const std::string& client = attempt.client;
            const std::string& stream = attempt.stream;
            if (state_.client_on_connection(client, &connection) &&
                state_.client_in_stream(client, stream)) {
                send_to_client(&connection, ack_message(client, stream, attempt.role,
                                                        protection_.is_protected(stream),
                                                        state_.publisher_online(stream)));
            } else {
                send_to_client(&connection,
                               auth_failed_message(client, stream, attempt.role, "server_error"));
            }
        } catch (const std::exception&) {
            // Nothing more can be done for this client; the hub goes on.
        }
    }
}

// Every check is made against the state as it is now, also when the join comes back from a
// worker: a result learnt under an earlier state (an entry since changed, an address since
// locked out, an id since taken) never admits a client that the state now refuses.
void SignalingHub::join_or_refuse(ClientConnection& connection, JoinAttempt& attempt,
                                  bool& answered) {
    const std::string& client = attempt.client;
    const std::string& stream = attempt.stream;
    const std::string& address = connection.remote_address;
    const auto refuse = [&](const char* reason) {
        log_line("reject " + who(attempt.role) + client + " joining " + stream + ": " + reason);
        send_to_client(&connection, auth_failed_message(client, stream, attempt.role, reason));
        answered = true;
    };

    const auto existing = state_.clients.find(client);
    const bool bound_here =
        existing != state_.clients.end() && existing->second.connection == &connection;
    if (!bound_here && connection.hub.client_ids.size() >= limits_.max_client_ids_per_connection) {
        refuse("too_many_ids");
        return;
    }
    if (const char* reason = takeover_refusal(connection, client, stream)) {
        refuse(reason);
        return;
    }
    // A protected stream admits only clients that know its password, its publisher included:
    // a publisher receives every viewer's offers and input and may change the password.
    // Failures count per stream and client address: once an address reaches the limit, every
    // join from it that needs the password is refused unchecked until its failures age out or
    // one of its joins succeeds. Other addresses are checked as usual.
    if (const CredentialEntry* entry = protection_.entry(stream)) {
        // No password is no guess: refused without a derivation, and not counted as a failure,
        // so a console that retries without one cannot lock its own machine out.
        if (attempt.password.empty()) {
            log_line(who(attempt.role) + client + " gave no password for protected stream " +
                     stream);
            refuse("wrong_password");
            return;
        }
        const double now = now_seconds();
        if (attempt.failed == *entry) {
            const std::size_t count = protection_.record_failure(stream, address, now);
            log_line(who(attempt.role) + client + " failed password check " +
                     std::to_string(count) + " time(s) (within " +
                     std::to_string(static_cast<int>(kFailureWindowSeconds)) + "s)");
            refuse(protection_.is_locked_out(stream, address, now) ? "too_many_failures"
                                                                   : "wrong_password");
            return;
        }
        if (protection_.is_locked_out(stream, address, now)) {
            refuse("too_many_failures");
            return;
        }
        if (attempt.proven != *entry) {
            check_password(connection, attempt, *entry);
            return;
        }
    } else if (attempt.role == "publisher" && !attempt.password.empty() &&
               !attempt.protection_failed) {
        // On an open stream, a publisher's password protects it, when that can be made durable;
        // the ack tells what the table holds.
        if (protect_stream(connection, attempt)) {
            return;
        }
    }
    admit(connection, attempt, answered);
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
        if (held != stream && protection_.is_protected(held)) {
            return "id_in_use";
        }
    }
    return nullptr;
}

// A join's password is checked on a worker. While its address has as many checks of the stream
// under way as it has failures left before the lockout, the join waits for one of them to end:
// an address never has more guesses checked than the lockout lets it fail, however many
// connections it opens.
void SignalingHub::check_password(ClientConnection& connection, JoinAttempt& attempt,
                                  const CredentialEntry& entry) {
    const std::string& stream = attempt.stream;
    const std::string& address = connection.remote_address;
    if (!protection_.may_start_check(stream, address, now_seconds())) {
        waiting_.joins_after_checks[stream][address].push_back(
            Paused{connection.shared_from_this(), attempt});
        connection.hub.waiting = true;
        return;
    }
    if (wait_for_address_work(connection, attempt)) {
        return;
    }
    derive(
        connection,
        [this, attempt, entry, address](Completion& done) mutable {
            protection_.check_ended(attempt.stream, address);
            // Every join that waited for a check of this stream from this address looks again.
            const auto waiting = waiting_.joins_after_checks.find(attempt.stream);
            if (waiting != waiting_.joins_after_checks.end()) {
                resume_waiting(waiting->second, address);
                if (waiting->second.empty()) {
                    waiting_.joins_after_checks.erase(waiting);
                }
            }
            if (done.derived.matches) {
                attempt.proven = entry;
            } else {
                attempt.failed = entry;
            }
            run_join(*done.connection, std::move(attempt));
        },
        [&](DerivationPool::Done checked) {
            protection_.start_check(stream, address,
                                    DerivationPool::Job{attempt.password, entry.salt, entry.hash},
                                    std::move(checked));
        });
}

// Why a protection could not be made goes to the log; the publisher is admitted to the open
// stream, and its ack says the stream is not protected.
bool SignalingHub::protect_stream(ClientConnection& connection, JoinAttempt& attempt) {
    const std::string& stream = attempt.stream;
    const auto give_up = [&](const std::string& why) {
        log_line("device " + stream + " could not be protected: " + why);
        attempt.protection_failed = true;
        attempt.derived.reset();
        return false;
    };
    if (protection_.change_pending(stream)) {
        waiting_.joins_after_table_change[stream].push_back(
            Paused{connection.shared_from_this(), attempt});
        connection.hub.waiting = true;
        return true;
    }
    if (attempt.derived) {
        const CredentialEntry entry = *attempt.derived;
        change_table(connection, CredentialChange{stream, entry},
                     "device " + stream + " password protection enabled",
                     [this, attempt, entry](Completion& done) mutable {
                         attempt.derived.reset();
                         if (done.saved) {
                             attempt.proven = entry;
                         } else {
                             log_line("device " + attempt.stream + " could not be protected: " +
                                      "the credential table could not be saved");
                             attempt.protection_failed = true;
                         }
                         run_join(*done.connection, std::move(attempt));
                     });
        return true;
    }

    const double now = now_seconds();
    const std::string& address = connection.remote_address;
    if (const char* why = protection_.new_protection_refusal(address, now)) {
        return give_up(why);
    }
    if (wait_for_address_work(connection, attempt)) {
        return true;
    }
    const std::optional<std::string> salt = protection_.new_salt();
    if (!salt) {
        return give_up("no random bytes for a salt");
    }
    derive(
        connection,
        [this, attempt, salt = *salt, origin = address](Completion& done) mutable {
            if (done.derived.hash.empty()) {
                log_line("device " + attempt.stream +
                         " could not be protected: the key could not be derived");
                attempt.protection_failed = true;
            } else {
                attempt.derived = CredentialEntry{salt, std::move(done.derived.hash), origin};
            }
            run_join(*done.connection, std::move(attempt));
        },
        [&](DerivationPool::Done derived) {
            protection_.derive(DerivationPool::Job{attempt.password, *salt, {}}, std::move(derived),
                               address, true, now);
        });
    return true;
}

// The client becomes a member of this one stream, bound to this connection. The steps are
// ordered so that a failure at any of them leaves the hub state whole: the id is on the
// connection's list before any record names the connection, the earlier streams are left before
// the record changes, and the id leaves its former connection's list only once the record is
// bound here.
void SignalingHub::admit(ClientConnection& connection, const JoinAttempt& attempt, bool& answered) {
    const std::string& client = attempt.client;
    const std::string& stream = attempt.stream;
    const bool publisher = attempt.role == "publisher";
    auto existing = state_.clients.find(client);
    ClientConnection* const former =
        existing == state_.clients.end() ? nullptr : existing->second.connection;

    if (former != &connection) {
        connection.hub.client_ids.push_back(client);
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
        std::erase(former->hub.client_ids, client);
    }
    state_.stream_members[stream].insert(client);
    protection_.forget_failures(stream, connection.remote_address);
    if (publisher) {
        state_.stream_publishers[stream] = client;
    }
    log_line("client " + client + " joined stream " + stream + " as " + attempt.role);
    send_to_client(&connection,
                   ack_message(client, stream, attempt.role, protection_.is_protected(stream),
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
        relay_message(queued.text, *state_.clients.find(queued.sender)->second.connection,
                      queued.sender, stream, "ready", target);
    }
}

}  // namespace pairhub
