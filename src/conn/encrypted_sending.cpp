#include <algorithm>
#include <boost/asio/write.hpp>

#include "conn/client_connection.h"

namespace pairhub {

// The frame queue of a client under TLS. The encryption state belongs to the strand, so no other
// thread may write: a flush only hands the queue to the strand (`write_queued` posts here), which
// copies up to one record's worth of queued bytes, encrypts and writes them, and goes on until
// the queue is empty. While it writes, `waiting_for_socket_` keeps everyone else to queueing, as
// it does for a plain socket that is full, and the watchdog drops a client that takes no byte
// for the write-stall timeout the same way.

namespace {

// The most plain bytes in one TLS record: one copy, one encryption, one system call each.
constexpr std::size_t kChunkBytes = 16 * 1024;

}  // namespace

void ClientConnection::write_encrypted() {
    std::unique_lock<std::mutex> lock(send_mutex_);
    if (socket_closed_ || sending_stopped_ || queue_head_ == queue_.size()) {
        waiting_for_socket_ = false;
        std::string().swap(encrypted_chunk_);
        write_queued(lock);
        return;
    }
    encrypted_chunk_.clear();
    std::size_t skip = head_sent_;
    for (std::size_t i = queue_head_; i < queue_.size() && encrypted_chunk_.size() < kChunkBytes;
         ++i) {
        const std::string& bytes = *queue_[i].bytes;
        const std::size_t take =
            std::min(bytes.size() - skip, kChunkBytes - encrypted_chunk_.size());
        encrypted_chunk_.append(bytes, skip, take);
        skip = 0;
    }
    in_flight_bytes_ = encrypted_chunk_.size();
    const auto stalled_since = stalled_since_;
    lock.unlock();

    watch_until(stalled_since + limits_.write_stall_timeout);
    boost::asio::async_write(
        ws_.next_layer().next_layer(), boost::asio::buffer(encrypted_chunk_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t written) {
            self->on_encrypted_written(ec, written);
        });
}

void ClientConnection::on_encrypted_written(boost::system::error_code ec, std::size_t written) {
    std::unique_lock<std::mutex> lock(send_mutex_);
    in_flight_bytes_ = 0;
    if (ec) {
        // The client is gone; its read loop finds out and ends the connection.
        sending_stopped_ = true;
    } else if (!socket_closed_ && !sending_stopped_) {
        // A dropped or emptied queue has nothing left to count off.
        advance_queue(std::min(written, queued_bytes_));
        stalled_since_ = std::chrono::steady_clock::now();
    }
    lock.unlock();
    write_encrypted();
}

// After the closing handshake, once the queue is out: the close_notify alert that TLS asks before
// a side closes, then the end of our side of the TCP stream. The client's alert is not waited
// for: the teardown reads (and drops) whatever the client still sends, up to the end of its
// stream.
void ClientConnection::send_close_notify() {
    if (transport_closed_) {
        return;
    }
    ws_.next_layer().next_layer().async_shutdown(
        [self = shared_from_this()](boost::system::error_code) {
            if (!self->transport_closed_) {
                boost::system::error_code ignored;
                self->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            }
        });
}

}  // namespace pairhub
