#include "conn/client_connection.h"

#include <boost/beast/core/buffers_to_string.hpp>

namespace pairhub {

namespace {

std::string address_of(const ClientTransport& transport) {
    boost::system::error_code ec;
    const auto peer = transport.socket().remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
}

}  // namespace

ClientConnection::ClientConnection(ClientTransport transport, std::uint64_t serial,
                                   const ConnectionLimits& limits, const ConnectionEvents& events)
    : serial(serial),
      remote_address(address_of(transport)),
      encrypted(transport.is_tls()),
      limits_(limits),
      events_(events),
      ws_(std::move(transport), *this),
      strand_(ws_.get_executor()),
      watchdog_(strand_),
      handle_(socket().native_handle()) {
    boost::system::error_code ignored;
    // Signaling messages are small and wanted now: no waiting for more bytes to fill a segment.
    socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    platform::prepare_client_socket(socket());
}

ClientConnection::~ClientConnection() = default;

void ClientConnection::start_reading() {
    {
        std::unique_lock<std::mutex> lock(send_mutex_);
        framing_ = true;
        write_queued(lock);
    }
    read_next();
}

void ClientConnection::read_next() {
    if (events_.stopping()) {
        finish_reading();
        return;
    }
    ws_.async_read(read_buffer_,
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                       self->on_read(ec, size);
                   });
}

void ClientConnection::on_read(boost::system::error_code ec, std::size_t) {
    if (ec) {
        finish_reading();
        return;
    }
    // Text and binary messages alike: the bytes go to the hub unchanged. An empty message
    // carries nothing for the hub and does not wake it.
    std::string message = boost::beast::buffers_to_string(read_buffer_.data());
    // The buffer is given back after every message: most clients are idle most of the time, and
    // an idle client should cost as little memory as possible.
    read_buffer_.consume(read_buffer_.size());
    read_buffer_.shrink_to_fit();
    if (!message.empty() && !deliver_to_inbox(std::move(message))) {
        drop("connection dropped: sends faster than the hub can take its messages");
    }
    read_next();
}

bool ClientConnection::deliver_to_inbox(std::string message) {
    bool tell_hub = false;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        if (inbox_.size() - inbox_taken_ + 1 > limits_.max_inbox_messages ||
            inbox_bytes_ + message.size() > limits_.max_inbox_bytes) {
            return false;
        }
        inbox_bytes_ += message.size();
        inbox_.push_back(std::move(message));
        tell_hub = !hub_notified_;
        hub_notified_ = true;
    }
    if (tell_hub) {
        events_.input_ready(shared_from_this());
    }
    return true;
}

void ClientConnection::finish_reading() {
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
