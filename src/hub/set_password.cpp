#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/json_fields.h"
#include "hub/log_fields.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Only the stream's recorded publisher, on the connection it joined through, may set, change or
// remove the stream's password; every request is answered, and "password_set" only once the
// change is saved.
void SignalingHub::handle_set_password(ClientConnection& connection, const std::string& text,
                                       const std::string& client, const std::string& stream) {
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
    std::string password;
    json_get_string(text, "password", password);
    if (password.size() > kMaxPasswordBytes) {
        send_to_client(&connection, password_failed_message(client, stream, "bad_request"));
        return;
    }
    PasswordChange change = PasswordChange::no_salt;
    try {
        change = set_device_password(stream, password, connection.remote_address);
    } catch (const std::exception& error) {
        // Nothing was changed: the table is changed only together with its save.
        log_line("password change for " + stream + " failed: " + error.what());
        send_to_client(&connection, password_failed_message(client, stream, "server_error"));
        return;
    }
    if (const char* why = password_change_failure(change)) {
        log_line("device " + stream +
                 (password.empty() ? " protection could not be removed: "
                                   : " could not be protected: ") +
                 why);
        const bool limit =
            change == PasswordChange::rate_limited || change == PasswordChange::table_full;
        send_to_client(
            &connection,
            password_failed_message(client, stream, limit ? "limit_reached" : "storage_failed"));
        return;
    }
    send_to_client(&connection, password_set_message(client, stream, is_protected(stream)));
}

}  // namespace pairhub
