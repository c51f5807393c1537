#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Every message a client sent, on the hub thread, in the order the client sent them.
void SignalingHub::dispatch_message(ClientConnection& connection, const std::string& message) {
    if (message_tap) {
        message_tap(connection, message);
    }
}

}  // namespace pairhub
