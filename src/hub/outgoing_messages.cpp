/*
 * Builds the hub's JSON answers and notices by joining fixed text with escaped values. The
 * functions hold no state and send nothing; each returns a finished object for its caller to send.
 * Raw string literals carry the quotes, so each opening quote sits at the end of one literal and
 * its closing quote starts the next.
 */
#include "hub/outgoing_messages.h"

#include "json/json_fields.h"

namespace pairhub {

namespace {

// The words are inserted without quotes, which makes them JSON booleans and not strings.
const char* boolean(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string ack_message(const std::string& client, const std::string& stream,
                        const std::string& role, bool is_protected, bool publisher_online) {
    // Escaped once and used twice, inside the readable message and as stream_id: stream "cam"
    // gives "joined stream cam" and "cam".
    const std::string escaped_stream = json_escape_text(stream);
    return std::string(R"({"type":"ack","client_id":")") + json_escape_text(client) +
           R"(","message":"joined stream )" + escaped_stream + R"(","stream_id":")" +
           escaped_stream + R"(","role":")" + json_escape_text(role) + R"(","protected":)" +
           boolean(is_protected) + R"(,"publisher_online":)" + boolean(publisher_online) + "}";
}

std::string auth_failed_message(const std::string& client, const std::string& stream,
                                const std::string& role, const char* reason) {
    // The reason is inserted unescaped, so it must hold no quote, backslash or control character.
    return std::string(R"({"type":"auth_failed","client_id":")") + json_escape_text(client) +
           R"(","stream_id":")" + json_escape_text(stream) + R"(","role":")" +
           json_escape_text(role) + R"(","reason":")" + reason + R"("})";
}

std::string password_set_message(const std::string& client, const std::string& stream,
                                 bool is_protected) {
    return std::string(R"({"type":"password_set","client_id":")") + json_escape_text(client) +
           R"(","stream_id":")" + json_escape_text(stream) + R"(","protected":)" +
           boolean(is_protected) + "}";
}

std::string password_failed_message(const std::string& client, const std::string& stream,
                                    const char* reason) {
    return std::string(R"({"type":"password_failed","client_id":")") + json_escape_text(client) +
           R"(","stream_id":")" + json_escape_text(stream) + R"(","reason":")" + reason + R"("})";
}

// This type is spelled with a hyphen, unlike auth_failed and password_set; receivers comparing the
// type need that exact spelling.
std::string client_left_message(const std::string& client, const std::string& stream) {
    return std::string(R"({"type":"client-left","client_id":")") + json_escape_text(client) +
           R"(","stream_id":")" + json_escape_text(stream) + R"("})";
}

}  // namespace pairhub
