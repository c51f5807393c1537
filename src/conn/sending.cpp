#include <boost/asio/post.hpp>

#include "conn/client_connection.h"
#include "hub/signaling_hub.h"

namespace pairhub {

// Outgoing messages wait in the connection's queue and are handed to the stream one at a time on
// its strand, so the caller (the hub thread) never waits on a client. A client that does not read
// only grows its own queue, up to the bounds in ServerLimits.

void SignalingHub::send_to_client(ClientConnection* connection, const std::string& text) {
    if (connection == nullptr) {
        return;
    }
    connection->queue_message(std::make_shared<const std::string>(text));
}

void SignalingHub::send_to_client(ClientConnection* connection,
                                  std::shared_ptr<const std::string> text) {
    if (connection == nullptr || text == nullptr) {
        return;
    }
    connection->queue_message(std::move(text));
}

void ClientConnection::queue_message(std::shared_ptr<const std::string> text) {
    const ServerLimits& limits = hub_.limits();
    bool schedule_write = false;
    bool over_bound = false;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (sending_stopped_) {
            return;
        }
        if (unsent_messages_ + 1 > limits.max_queued_messages ||
            unsent_bytes_ + text->size() > limits.max_queued_bytes) {
            over_bound = true;
            sending_stopped_ = true;
            outbox_.clear();
        } else {
            ++unsent_messages_;
            unsent_bytes_ += text->size();
            outbox_.push_back(std::move(text));
            schedule_write = !write_scheduled_;
            write_scheduled_ = true;
        }
    }
    if (schedule_write) {
        boost::asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
    } else if (over_bound) {
        // The queue passed its bound: the client has not been reading for a while.
        boost::asio::post(strand_, [self = shared_from_this()] {
            self->drop("connection dropped: not reading its messages");
        });
    }
}

void ClientConnection::write_next() {
    if (writing_) {
        return;
    }
    if (going_away_) {
        // The close frame is on its way: the rest of the batch is dropped.
        batch_.clear();
        batch_next_ = 0;
        return;
    }
    if (batch_next_ == batch_.size()) {
        batch_.clear();
        batch_next_ = 0;
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (sending_stopped_ || outbox_.empty()) {
            write_scheduled_ = false;
            batch_.shrink_to_fit();
            return;
        }
        batch_.swap(outbox_);
    }
    writing_ = true;
    const std::string& text = *batch_[batch_next_];
    // More follow at once: send them together. (An empty message has no bytes to be known by.)
    ws.next_layer().hold_write_of(batch_next_ + 1 < batch_.size() && !text.empty() ? text.data()
                                                                                   : nullptr);
    ws.async_write(boost::asio::buffer(text),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->on_write(ec);
                   });
}

void ClientConnection::on_write(boost::system::error_code ec) {
    writing_ = false;
    // A write that ended before it reached the socket leaves its mark behind; the bytes it
    // points at are about to go.
    ws.next_layer().hold_write_of(nullptr);
    std::shared_ptr<const std::string> written = std::move(batch_[batch_next_++]);
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        --unsent_messages_;
        unsent_bytes_ -= written->size();
    }
    if (ec) {
        // The client is gone; its read loop finds out and ends the connection.
        stop_sending();
        return;
    }
    write_next();
}

void ClientConnection::stop_sending() {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        sending_stopped_ = true;
        outbox_.clear();
    }
    if (!writing_) {
        batch_.clear();
        batch_next_ = 0;
    }
}

}  // namespace pairhub
