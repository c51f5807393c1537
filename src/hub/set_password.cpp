#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/log_fields.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"
#include "json/json_fields.h"

namespace pairhub {

// Only the stream's recorded publisher, on the connection it joined through, may set, change or
// remove the stream's password; every request is answered, and "password_set" only once the
// change is saved. The key is derived on a worker and the table saved by the writer; the
// publisher's later messages wait for the answer, and everyone else's go on meanwhile.
void SignalingHub::handle_set_password(ClientConnection& connection, const std::string& text,
                                       const std::string& client, const std::string& stream) {
    PasswordRequest request{client, stream, {}, {}};
    json_get_string(text, "password", request.password);
    run_set_password(connection, std::move(request));
}

void SignalingHub::run_set_password(ClientConnection& connection, PasswordRequest request) {
    try {
        set_password_step(connection, request);
    } catch (const std::exception& error) {
        // Nothing was changed: the table is changed only together with its save.
        log_line("password change for " + request.stream + " failed: " + error.what());
        if (!connection.hub.waiting) {
            send_to_client(&connection,
                           password_failed_message(request.client, request.stream, "server_error"));
        }
    }
}

// Each step looks at the state as it is then: a publisher that has been replaced while its key
// was derived changes nothing.
void SignalingHub::set_password_step(ClientConnection& connection, PasswordRequest& request) {
    const std::string& client = request.client;
    const std::string& stream = request.stream;
    const auto publisher = state_.stream_publishers.find(stream);
    if (publisher == state_.stream_publishers.end() || publisher->second != client) {
        log_line(shown(client) + " is not the publisher of stream " + shown(stream) +
                 ", set_password ignored");
        send_to_client(&connection, password_failed_message(client, stream, "not_publisher"));
        return;
    }
    if (!state_.client_on_connection(client, &connection)) {
        send_to_client(&connection, password_failed_message(client, stream, "not_publisher"));
        return;
    }
    if (request.password.size() > kMaxPasswordBytes) {
        send_to_client(&connection, password_failed_message(client, stream, "bad_request"));
        return;
    }

    const bool removing = request.password.empty();
    const auto fail = [&](const std::string& why, const char* reason) {
        log_line("device " + stream +
                 (removing ? " protection could not be removed: " : " could not be protected: ") +
                 why);
        send_to_client(&connection, password_failed_message(client, stream, reason));
    };
    const auto answer_when_saved = [this, removing](PasswordRequest request) {
        return [this, removing, request = std::move(request)](Completion& done) {
            ClientConnection& connection = *done.connection;
            if (!done.saved) {
                log_line("device " + request.stream +
                         (removing ? " protection could not be removed: "
                                   : " could not be protected: ") +
                         "the credential table could not be saved");
                send_to_client(&connection, password_failed_message(request.client, request.stream,
                                                                    "storage_failed"));
                return;
            }
            send_to_client(&connection,
                           password_set_message(request.client, request.stream,
                                                protection_.is_protected(request.stream)));
        };
    };

    // A change counts against the stream's and address's changes when its work begins: its
    // derivation, or for a removal its save. Refusals before that are not counted.
    const auto counted = [&] {
        if (request.counted) {
            return true;
        }
        if (const char* why = protection_.password_change_refusal(stream, connection.remote_address,
                                                                  now_seconds())) {
            fail(why, "limit_reached");
            return false;
        }
        request.counted = true;
        return true;
    };

    if (request.derived) {
        const CredentialEntry entry = *request.derived;
        change_table(connection, CredentialChange{stream, entry},
                     "device " + stream + " password protection enabled",
                     answer_when_saved(request));
        return;
    }
    if (removing) {
        if (!protection_.is_protected(stream) && !protection_.change_pending(stream)) {
            send_to_client(&connection, password_set_message(client, stream, false));
            return;
        }
        if (counted()) {
            change_table(connection, CredentialChange{stream, std::nullopt},
                         "device " + stream + " password protection removed",
                         answer_when_saved(request));
        }
        return;
    }

    const double now = now_seconds();
    const bool fresh = !protection_.is_protected(stream);
    if (fresh) {
        if (const char* why = protection_.new_protection_refusal(connection.remote_address, now)) {
            fail(why, "limit_reached");
            return;
        }
    }
    if (wait_for_address_work(connection, request) || !counted()) {
        return;
    }
    const std::optional<std::string> salt = protection_.new_salt();
    if (!salt) {
        fail("no random bytes for a salt", "storage_failed");
        return;
    }
    derive(
        connection,
        [this, request, salt = *salt](Completion& done) mutable {
            if (done.derived.hash.empty()) {
                log_line("device " + request.stream +
                         " could not be protected: the key could not be derived");
                send_to_client(
                    done.connection.get(),
                    password_failed_message(request.client, request.stream, "storage_failed"));
                return;
            }
            // The origin is taken when the entry is made: a stream protected meanwhile keeps
            // the origin it has.
            request.derived = CredentialEntry{
                salt, std::move(done.derived.hash),
                protection_.origin_for(request.stream, done.connection->remote_address)};
            run_set_password(*done.connection, std::move(request));
        },
        [&](DerivationPool::Done derived) {
            protection_.derive(DerivationPool::Job{request.password, *salt, {}}, std::move(derived),
                               connection.remote_address, fresh, now);
        });
}

}  // namespace pairhub
