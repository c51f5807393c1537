#include <boost/asio/post.hpp>

#include "conn/client_connection.h"

namespace pairhub {

// The frame queue. Frames are written by the thread that flushes them (the hub's, at the end of
// the turn that sent them; the strand, for the library's own frames) at once, in one gathered
// system call, when the socket is not already being waited on: a message to a client that keeps up
// is written by the thread that decided to send it, and no other thread is woken. When the socket
// takes less than what is queued, the strand waits until it is writable and goes on; meanwhile
// frames only queue, so the wire keeps queue order. The system call runs under send_mutex_, so two
// threads never write to one socket at once, and a socket that has been closed (and whose number
// the system may have given to a new connection) is never written to. Under TLS the thread that
// flushes encrypts too, through the connection's TLS session, in records of up to 16 KiB: the
// session holds the ciphertext the socket did not take, and it goes first on the next try.

namespace {

// Most frames handed to one system call.
constexpr std::size_t kMaxGathered = 64;

}  // namespace

ClientConnection::Queued ClientConnection::queue(Frame frame) {
    if (!frame) {
        return Queued::dropped;
    }
    std::unique_lock<std::mutex> lock(send_mutex_);
    if (sending_stopped_ || close_queued_) {
        return Queued::dropped;
    }
    const std::size_t size = frame.bytes->size();
    if (frame.sender != 0) {
        std::size_t& from_sender = sender_bytes(frame.sender);
        if (from_sender + size > limits_.max_queued_bytes_per_sender) {
            return Queued::refused;
        }
        if (!within_bounds(size)) {
            return Queued::dropped;
        }
        from_sender += size;
    } else if (!within_bounds(size)) {
        return Queued::dropped;
    }
    queued_bytes_ += size;
    queue_.push_back(std::move(frame));
    const bool first = !flush_owed_;
    flush_owed_ = true;
    return first ? Queued::first : Queued::more;
}

// A linear search: a client's queue holds relays from a few senders at a time.
std::size_t& ClientConnection::sender_bytes(std::uint32_t sender) {
    for (auto& [key, bytes] : sender_bytes_) {
        if (key == sender) {
            return bytes;
        }
    }
    return sender_bytes_.emplace_back(sender, 0).second;
}

void ClientConnection::flush() {
    std::unique_lock<std::mutex> lock(send_mutex_);
    flush_owed_ = false;
    if (framing_ && !waiting_for_socket_) {
        write_queued(lock);
    }
}

bool stream_frames(ClientConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.send_mutex_);
    return connection.framing_;
}

// The library's frames count toward the same bounds: a client that sends pings and reads nothing
// fills its queue with pongs and is dropped like any client that does not read.
bool stream_queue_control(ClientConnection& connection, std::string bytes) {
    std::unique_lock<std::mutex> lock(connection.send_mutex_);
    if (connection.sending_stopped_ || connection.close_queued_) {
        return false;
    }
    if (!connection.within_bounds(bytes.size())) {
        return false;
    }
    connection.close_queued_ = is_close_frame(bytes);
    connection.queued_bytes_ += bytes.size();
    connection.queue_.push_back(Frame{std::make_shared<const std::string>(std::move(bytes)), 0});
    if (!connection.waiting_for_socket_) {
        connection.write_queued(lock);
    }
    return true;
}

void ClientConnection::write_queued(std::unique_lock<std::mutex>& lock) {
    if (!send_queued()) {
        if (!waiting_for_socket_) {
            waiting_for_socket_ = true;
            stalled_since_ = std::chrono::steady_clock::now();
            boost::asio::post(strand_, [self = shared_from_this()] { self->wait_writable(); });
        }
        return;
    }
    finish_sending();
    (void)lock;
}

bool ClientConnection::send_queued() {
    while (!socket_closed_) {
        if (queue_head_ == queue_.size()) {
            return tls_ == nullptr || send_pending_ciphertext();
        }
        platform::SendBuffer buffers[kMaxGathered];
        std::size_t count = 0;
        for (std::size_t i = queue_head_; i < queue_.size() && count < kMaxGathered; ++i) {
            const std::string& bytes = *queue_[i].bytes;
            const std::size_t skip = i == queue_head_ ? head_sent_ : 0;
            buffers[count++] = {bytes.data() + skip, bytes.size() - skip};
        }
        if (tls_ != nullptr) {
            // Encrypted and sent by this thread, as a plain socket's frames are: the session
            // keeps what the socket does not take and sends it first next time.
            const TlsSession::Result result = tls_->write(buffers, count);
            if (result.bytes > 0) {
                ++socket_writes_;
                advance_queue(result.bytes);
                stalled_since_ = std::chrono::steady_clock::now();
            }
            if (result.status == TlsSession::Status::want_write) {
                return false;
            }
            if (result.status != TlsSession::Status::done) {
                sending_stopped_ = true;
                return true;
            }
            continue;
        }
        const platform::SendResult result = platform::send_now(handle_, buffers, count);
        if (result.status == platform::SendStatus::failed) {
            // The client is gone; its read loop finds out and ends the connection.
            sending_stopped_ = true;
            return true;
        }
        if (result.status == platform::SendStatus::would_block || result.bytes == 0) {
            return false;
        }
        ++socket_writes_;
        advance_queue(result.bytes);
        stalled_since_ = std::chrono::steady_clock::now();
    }
    return true;
}

bool ClientConnection::send_pending_ciphertext() {
    if (!tls_->has_unsent_output()) {
        return true;
    }
    const TlsSession::Result result = tls_->send_pending_output();
    if (result.status == TlsSession::Status::want_write) {
        return false;
    }
    if (result.status != TlsSession::Status::done) {
        sending_stopped_ = true;
    }
    return true;
}

void stream_reading(ClientConnection& connection) {
    // Only a connection with news for the hub asks whether more input waits: a read that
    // delivered no message costs no look at the socket.
    if (connection.hub_owed_ && connection.read_untold_ < connection.limits_.input_per_hub_turn &&
        connection.ws_.next_layer().next_layer().input_waiting()) {
        return;
    }
    connection.hand_inbox_to_hub();
    // What the session's reads answered on their own (a key update, say) and the socket did not
    // take goes out with the queue.
    if (connection.tls_ != nullptr && connection.tls_->has_unsent_output()) {
        std::unique_lock<std::mutex> lock(connection.send_mutex_);
        if (connection.framing_ && !connection.waiting_for_socket_) {
            connection.write_queued(lock);
        }
    }
}

void ClientConnection::finish_sending() {
    if (queue_head_ == queue_.size() || sending_stopped_) {
        // An idle client keeps no buffer.
        discard_queue();
        if (shut_down_when_sent_ && !socket_closed_) {
            shut_down_when_sent_ = false;
            if (encrypted) {
                // TLS ends our side with its own alert first; nothing else writes any more.
                boost::asio::post(strand_,
                                  [self = shared_from_this()] { self->send_close_notify(); });
            } else {
                boost::system::error_code ignored;
                socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            }
        }
    }
}

void ClientConnection::advance_queue(std::size_t sent) {
    queued_bytes_ -= sent;
    while (sent > 0) {
        Frame& head = queue_[queue_head_];
        const std::size_t left = head.bytes->size() - head_sent_;
        if (sent < left) {
            head_sent_ += sent;
            break;
        }
        sent -= left;
        if (head.sender != 0) {
            sender_bytes(head.sender) -= head.bytes->size();
        }
        head.bytes.reset();
        ++queue_head_;
        head_sent_ = 0;
    }
}

// A client whose queue would pass its bounds has not been reading for a while: it is dropped,
// and nothing more is queued for it.
bool ClientConnection::within_bounds(std::size_t size) {
    if (queue_.size() - queue_head_ + 1 <= limits_.max_queued_messages &&
        queued_bytes_ + size <= limits_.max_queued_bytes) {
        return true;
    }
    sending_stopped_ = true;
    discard_queue();
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->drop("connection dropped: not reading its messages");
    });
    return false;
}

void ClientConnection::discard_queue() {
    std::vector<Frame>().swap(queue_);
    std::vector<std::pair<std::uint32_t, std::size_t>>().swap(sender_bytes_);
    queue_head_ = 0;
    head_sent_ = 0;
    queued_bytes_ = 0;
}

// On the strand: the socket took less than was queued.
void ClientConnection::wait_writable() {
    if (transport_closed_) {
        return;
    }
    std::chrono::steady_clock::time_point stalled_since;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        // The socket may have made room after the send that found it full and before this wait,
        // and the loop then saw that with nobody waiting: one more try first, on the loop's own
        // thread, so that any room made after it is seen by the wait.
        if (send_queued()) {
            waiting_for_socket_ = false;
            finish_sending();
            return;
        }
        stalled_since = stalled_since_;
    }
    watch_until(stalled_since + limits_.write_stall_timeout);
    socket().async_wait(
        boost::asio::socket_base::wait_write,
        [self = shared_from_this()](boost::system::error_code ec) { self->on_writable(ec); });
}

void ClientConnection::on_writable(boost::system::error_code ec) {
    std::unique_lock<std::mutex> lock(send_mutex_);
    waiting_for_socket_ = false;
    if (ec || transport_closed_) {
        return;
    }
    write_queued(lock);
}

void ClientConnection::shut_down_send_when_sent() {
    std::unique_lock<std::mutex> lock(send_mutex_);
    shut_down_when_sent_ = true;
    if (!waiting_for_socket_) {
        write_queued(lock);
    }
}

std::uint64_t ClientConnection::socket_writes() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return socket_writes_;
}

}  // namespace pairhub
