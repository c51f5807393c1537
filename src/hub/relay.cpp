#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "hub/log_fields.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Writing to a client never waits: the frame is queued on the connection, and sent when the
// hub has finished the turn that sent it, everything queued for one client in one system call. A
// client that does not read only grows its own queue, up to its bounds.

void SignalingHub::send_to_client(ClientConnection* connection, const std::string& text) {
    send_to_client(connection, make_text_frame(text));
}

bool SignalingHub::send_to_client(ClientConnection* connection, const Frame& frame) {
    if (connection == nullptr) {
        return true;
    }
    switch (connection->queue(frame)) {
        case ClientConnection::Queued::first:
            unflushed_.push_back(connection->shared_from_this());
            return true;
        case ClientConnection::Queued::refused:
            return false;
        default:
            return true;
    }
}

void SignalingHub::flush_sent() {
    for (const auto& connection : unflushed_) {
        connection->flush();
    }
    unflushed_.clear();
}

// Every copy is the received text, byte for byte. A directed message goes to its one target; an
// undirected one to every other member of the stream, in ascending order of client id. Roles
// play no part: publishers and viewers send and receive every relayed type alike. Only members
// receive: a copy goes to a client only while its record lists the stream. The text is framed
// once, and every recipient is sent the same frame, marked with the sender's address: a recipient
// takes only so much from one address at a time (ConnectionLimits::max_queued_bytes_per_sender),
// and a copy past that is not sent to it, so a sender that floods cannot get a reader dropped.
void SignalingHub::relay_message(const Text& text, const ClientConnection& from,
                                 const std::string& sender, const std::string& stream,
                                 const std::string& type, const std::string& target) {
    const auto refused = [&](const std::string& recipient) {
        log_line("drop " + shown(type) + " to " + shown(recipient) + ": its queue holds as much " +
                 "from " + from.remote_address + " as it may");
    };
    if (!state_.client_in_stream(sender, stream)) {
        log_line("drop " + type + ": sender " + shown(sender) + " is not a member of stream " +
                 shown(stream));
        return;
    }
    if (!target.empty()) {
        if (!state_.client_in_stream(target, stream)) {
            log_line("drop " + type + ": target " + shown(target) + " is not in stream " +
                     shown(stream));
            return;
        }
        Frame frame = make_text_frame(*text);
        frame.sender = from.address_key;
        if (!send_to_client(state_.clients.find(target)->second.connection, frame)) {
            refused(target);
            return;
        }
        if (type != "input") {
            log_line("directed " + type + " to " + target);
        }
        return;
    }
    const auto members = state_.stream_members.find(stream);
    if (members == state_.stream_members.end()) {
        return;
    }
    Frame frame;
    for (const std::string& member : members->second) {
        if (member == sender) {
            continue;
        }
        const auto record = state_.clients.find(member);
        if (record != state_.clients.end() && record->second.streams.count(stream) != 0) {
            if (!frame) {
                frame = make_text_frame(*text);
                frame.sender = from.address_key;
            }
            if (!send_to_client(record->second.connection, frame)) {
                refused(member);
            }
        }
    }
}

}  // namespace pairhub
