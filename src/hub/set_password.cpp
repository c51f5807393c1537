#include "app/log_writer.h"
#include "hub/json_fields.h"
#include "hub/outgoing_messages.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Only the stream's recorded publisher, on the connection it joined through, may set, change or
// remove the stream's password; every request is answered.
void SignalingHub::handle_set_password(ClientConnection& connection, const std::string& text,
                                       const std::string& client, const std::string& stream) {
    const auto publisher = state_.stream_publishers.find(stream);
    if (publisher == state_.stream_publishers.end() || publisher->second != client) {
        log_line(client + " is not the publisher of stream " + stream + ", set_password ignored");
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
    set_device_password(stream, password);
    send_to_client(&connection, password_set_message(client, stream, is_protected(stream)));
}

}  // namespace pairhub
