#include "conn/client_connection.h"

#include <boost/beast/core/buffers_to_string.hpp>

#include "app/log_share.h"
#include "app/log_writer.h"
#include "app/utf8.h"

namespace pairhub {

namespace {

// The most of a message read at a time. Each part is counted against the client's address before
// the next is read, and the buffer grows with what has arrived, not with what a frame's header
// announces.
constexpr std::size_t kReadPartBytes = 64u << 10;
// A client's control frame: two bytes, and the mask every client frame carries.
constexpr std::size_t kControlFrameHeaderBytes = 6;

}  // namespace

ClientConnection::ClientConnection(ClientTransport transport, AddressSlot address,
                                   std::uint64_t serial, const ConnectionLimits& limits,
                                   const ConnectionEvents& events)
    : serial(serial),
      remote_address(address.address().text),
      address_key(address.address().key),
      encrypted(transport.is_tls()),
      limits_(limits),
      events_(events),
      address_slot_(std::move(address)),
      address_(address_slot_.address()),
      ws_(std::move(transport), *this),
      tls_(ws_.next_layer().next_layer().tls_session()),
      strand_(ws_.get_executor()),
      watchdog_(strand_),
      handle_(socket().native_handle()) {
    boost::system::error_code ignored;
    // Signaling messages are small and wanted now: no waiting for more bytes to fill a segment.
    socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    platform::prepare_client_socket(socket());
}

// Nobody else holds the object now: what it still counts against its address goes back.
ClientConnection::~ClientConnection() {
    address_.give_back_input(input_held_ + inbox_bytes_);
}

void ClientConnection::start_reading() {
    {
        std::unique_lock<std::mutex> lock(send_mutex_);
        framing_ = true;
        write_queued(lock);
    }
    // Pongs, and the pings and close frames of the client, show it is there as much as messages.
    // They count toward what is read before the hub is told (a frame's header at least), so that
    // a stream of them cannot keep a message waiting for the hub.
    ws_.control_callback(
        [this](boost::beast::websocket::frame_type, boost::beast::string_view payload) {
            last_received_ = std::chrono::steady_clock::now();
            read_untold_ += kControlFrameHeaderBytes + payload.size();
        });
    last_received_ = std::chrono::steady_clock::now();
    watch_until(last_received_ + limits_.idle_ping_after);
    read_next();
}

void ClientConnection::read_next() {
    if (events_.stopping()) {
        finish_reading();
        return;
    }
    ws_.async_read_some(read_buffer_, kReadPartBytes,
                        [self = shared_from_this()](boost::system::error_code ec,
                                                    std::size_t size) { self->on_read(ec, size); });
}

void ClientConnection::on_read(boost::system::error_code ec, std::size_t size) {
    if (ec || closing_) {
        hand_inbox_to_hub();
        // The read is over, so its buffer can go; the close under way (if any) ends the reading.
        give_back_partial_input();
        read_buffer_ = boost::beast::flat_buffer();
        if (ec) {
            finish_reading();
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    last_received_ = now;
    if (size > 0 && !address_.take_input(size)) {
        const std::size_t held = input_held_ + size;
        read_buffer_ = boost::beast::flat_buffer();
        close_with(boost::beast::websocket::close_code::too_big,
                   "connection from " + remote_address + " closed: " + std::to_string(held) +
                       " bytes of a message so far would pass what its address may hold unread");
        return;
    }
    input_held_ += size;
    read_untold_ += size;
    if (!ws_.is_message_done()) {
        if (message_started_ == std::chrono::steady_clock::time_point{}) {
            message_started_ = now;
        }
        watch_until(message_deadline());
        read_next();
        return;
    }
    take_whole_message();
    read_next();
}

// Text and binary messages alike go to the hub, byte for byte: a binary message that holds JSON
// text is handled as that text. One that is not UTF-8 cannot be a signaling message, and could
// not be relayed in the text frames every client expects: it is dropped here. An empty message
// carries nothing for the hub and does not wake it.
void ClientConnection::take_whole_message() {
    std::string message = boost::beast::buffers_to_string(read_buffer_.data());
    // The buffer is given back after every message: most clients are idle most of the time, and
    // an idle client should cost as little memory as possible.
    read_buffer_ = boost::beast::flat_buffer();
    message_started_ = {};
    if (message.empty()) {
        give_back_partial_input();
        return;
    }
    if (ws_.got_binary() && !is_valid_utf8(message)) {
        give_back_partial_input();
        const LogSource source(remote_address);
        log_line("drop binary message from " + remote_address + ": " +
                 std::to_string(message.size()) + " bytes that are not UTF-8 text");
        return;
    }
    if (!deliver_to_inbox(std::move(message))) {
        give_back_partial_input();
        drop("connection dropped: sends faster than the hub can take its messages");
    }
}

void ClientConnection::give_back_partial_input() {
    address_.give_back_input(input_held_);
    input_held_ = 0;
    message_started_ = {};
}

bool ClientConnection::deliver_to_inbox(std::string message) {
    bool tell_hub = false;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        if (inbox_.size() - inbox_taken_ + 1 > limits_.max_inbox_messages ||
            inbox_bytes_ + message.size() > limits_.max_inbox_bytes) {
            return false;
        }
        // The bytes counted against the address while the message arrived now count as the
        // inbox's, until the hub takes them.
        input_held_ -= message.size();
        inbox_bytes_ += message.size();
        inbox_.push_back(std::move(message));
        tell_hub = !hub_notified_;
        hub_notified_ = true;
    }
    hub_owed_ = hub_owed_ || tell_hub;
    return true;
}

void ClientConnection::hand_inbox_to_hub() {
    read_untold_ = 0;
    if (hub_owed_) {
        hub_owed_ = false;
        events_.input_ready(shared_from_this());
    }
}

void ClientConnection::finish_reading() {
    hand_inbox_to_hub();
    bool tell_hub = false;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        tell_hub = !hub_notified_;
        hub_notified_ = true;
    }
    if (tell_hub) {
        events_.input_ready(shared_from_this());
    }
}

bool ClientConnection::has_ended() {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    return ended_;
}

ClientConnection::Take ClientConnection::take_message(std::string& message) {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    if (inbox_taken_ == inbox_.size()) {
        inbox_.clear();
        inbox_taken_ = 0;
        hub_notified_ = false;
        return ended_ ? Take::ended : Take::empty;
    }
    message = std::move(inbox_[inbox_taken_++]);
    inbox_bytes_ -= message.size();
    address_.give_back_input(message.size());
    // The slots of taken messages are given back once they are half the vector, so a client that
    // keeps its inbox from ever emptying does not grow it without end.
    if (inbox_taken_ >= 64 && inbox_taken_ * 2 >= inbox_.size()) {
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inbox_taken_));
        inbox_taken_ = 0;
    }
    return Take::taken;
}

std::size_t ClientConnection::inbox_count() {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    return inbox_.size() - inbox_taken_;
}

}  // namespace pairhub
