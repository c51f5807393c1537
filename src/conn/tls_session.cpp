#include "conn/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace pairhub {

// OpenSSL's way into the session: a BIO whose data is the session, and whose calls only ever
// happen inside the session's public calls, under its mutex.
struct TlsSessionBio {
    static TlsSession& session(BIO* bio) { return *static_cast<TlsSession*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* data, int size) {
        BIO_clear_retry_flags(bio);
        return session(bio).receive(data, size, bio);
    }

    static int write(BIO* bio, const char* data, int size) {
        BIO_clear_retry_flags(bio);
        return session(bio).take_output(data, size);
    }

    static long control(BIO*, int command, long, void*) {
        // Every write lands in the session's output at once: a flush has nothing to do. Nothing
        // else (pending counts, kernel TLS, ...) is offered.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Made once and kept for the life of the process, shared by every session.
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pairhubd client socket");
            if (m != nullptr) {
                BIO_meth_set_read(m, &TlsSessionBio::read);
                BIO_meth_set_write(m, &TlsSessionBio::write);
                BIO_meth_set_ctrl(m, &TlsSessionBio::control);
                BIO_meth_set_create(m, &TlsSessionBio::create);
            }
            return m;
        }();
        return made;
    }
};

TlsSession::TlsSession(SSL_CTX* context, platform::SocketHandle socket, std::string_view received)
    : socket_(socket), received_(received) {
    BIO_METHOD* method = TlsSessionBio::method();
    ssl_ = method != nullptr ? SSL_new(context) : nullptr;
    BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        // Out of memory: every call fails, and the caller drops the client like any other.
        SSL_free(ssl_);
        ssl_ = nullptr;
        broken_ = true;
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    // One receive takes every record that has arrived, not a header and then its body: half the
    // system calls. The library's read buffer is still given back whenever it is empty.
    SSL_set_read_ahead(ssl_, 1);
}

TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

bool TlsSession::usable() const {
    return ssl_ != nullptr && !broken_ && !socket_failed_;
}

int TlsSession::receive(char* data, int size, BIO* bio) {
    if (size <= 0) {
        return 0;
    }
    if (received_taken_ < received_.size()) {
        const std::size_t take =
            std::min(received_.size() - received_taken_, static_cast<std::size_t>(size));
        std::memcpy(data, received_.data() + received_taken_, take);
        received_taken_ += take;
        if (received_taken_ == received_.size()) {
            std::string().swap(received_);
            received_taken_ = 0;
        }
        return static_cast<int>(take);
    }
    if (peer_ended_) {
        return 0;
    }
    const platform::ReceiveResult result =
        platform::receive_now(socket_, data, static_cast<std::size_t>(size));
    switch (result.status) {
        case platform::ReceiveStatus::received:
            return static_cast<int>(result.bytes);
        case platform::ReceiveStatus::would_block:
            BIO_set_retry_read(bio);
            return -1;
        case platform::ReceiveStatus::closed:
            peer_ended_ = true;
            return 0;
        case platform::ReceiveStatus::failed:
            break;
    }
    socket_failed_ = true;
    return -1;
}

int TlsSession::take_output(const char* data, int size) {
    if (size <= 0) {
        return 0;
    }
    try {
        out_.append(data, static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        // The library fails the call; the session is of no further use.
        return -1;
    }
    return size;
}

TlsSession::Status TlsSession::classify(int ret) {
    const int error = SSL_get_error(ssl_, ret);
    if (error == SSL_ERROR_WANT_READ && !socket_failed_) {
        return Status::want_read;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        // close_notify: the session stays whole, and ours may still be sent.
        return Status::closed;
    }
    // Anything else ends the session. An error right after the client's stream ended (a record
    // cut short, no close_notify) is the client going away, not a fault.
    broken_ = true;
    failure_code_ = socket_failed_ ? 0 : ERR_peek_last_error();
    ERR_clear_error();
    return peer_ended_ && !socket_failed_ ? Status::closed : Status::failed;
}

TlsSession::Status TlsSession::send_output() {
    if (out_sent_ == out_.size()) {
        return Status::done;
    }
    if (socket_failed_) {
        return Status::failed;
    }
    const platform::SendBuffer buffer{out_.data() + out_sent_, out_.size() - out_sent_};
    const platform::SendResult result = platform::send_now(socket_, &buffer, 1);
    if (result.status == platform::SendStatus::failed) {
        socket_failed_ = true;
        std::string().swap(out_);
        out_sent_ = 0;
        return Status::failed;
    }
    out_sent_ += result.bytes;
    if (out_sent_ < out_.size()) {
        return Status::want_write;
    }
    // An idle session keeps no buffer.
    std::string().swap(out_);
    out_sent_ = 0;
    return Status::done;
}

TlsSession::Result TlsSession::after_output(Status status, std::size_t bytes) {
    const Status output = send_output();
    if (output == Status::failed) {
        return {Status::failed, bytes};
    }
    if (output == Status::want_write && (status == Status::done || status == Status::want_read)) {
        return {Status::want_write, bytes};
    }
    return {status, bytes};
}

TlsSession::Result TlsSession::handshake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable()) {
        return {Status::failed, 0};
    }
    if (const Status earlier = send_output(); earlier != Status::done) {
        return {earlier, 0};
    }
    if (handshake_done_) {
        return {Status::done, 0};
    }
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    Status status = Status::done;
    if (ret == 1) {
        handshake_done_ = true;
    } else {
        status = classify(ret);
    }
    // The flight the step made (or the alert that ends a failed one) leaves now.
    return after_output(status, 0);
}

TlsSession::Result TlsSession::read(void* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable()) {
        return {peer_ended_ && !socket_failed_ ? Status::closed : Status::failed, 0};
    }
    if (size == 0) {
        return {Status::done, 0};
    }
    // Every record already received is taken in this one call, as far as `data` has room. The
    // connection tells the hub of new messages unless decrypted bytes are left for its next read;
    // records taken one per call would cost one hub turn each, and one write to every recipient
    // each. A failure after some bytes
    // is recorded and those bytes are given; the next call reports it.
    char* into = static_cast<char*>(data);
    std::size_t got = 0;
    Status status = Status::done;
    while (got < size) {
        ERR_clear_error();
        std::size_t part = 0;
        if (SSL_read_ex(ssl_, into + got, size - got, &part) != 1) {
            const Status failure = classify(0);
            if (got == 0) {
                status = failure;
            }
            break;
        }
        got += part;
        if (SSL_has_pending(ssl_) != 1) {
            break;
        }
    }
    if (out_sent_ == out_.size()) {
        return {status, got};
    }
    // The read made output of its own; what the socket does not take waits for the writer.
    const Status output = send_output();
    return {output == Status::failed ? Status::failed : status, got};
}

bool TlsSession::has_decrypted_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    return usable() && SSL_pending(ssl_) > 0;
}

TlsSession::Result TlsSession::write(const platform::SendBuffer* buffers, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable()) {
        return {Status::failed, 0};
    }
    if (const Status earlier = send_output(); earlier != Status::done) {
        return {earlier, 0};
    }
    // Small buffers are gathered into one record; a buffer with a whole record's worth left is
    // encrypted where it lies.
    char staged[kMaxRecordBytes];
    std::size_t staged_size = 0;
    std::size_t taken = 0;
    bool ok = true;
    const auto encrypt = [&](const char* data, std::size_t size) {
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data, size, &written) != 1) {
            ok = false;
            return;
        }
        taken += size;
    };
    std::size_t budget = kMaxWriteBytes;
    for (std::size_t i = 0; i < count && budget > 0 && ok; ++i) {
        const char* data = static_cast<const char*>(buffers[i].data);
        std::size_t left = buffers[i].size;
        while (left > 0 && budget > 0 && ok) {
            if (staged_size == 0 && left >= kMaxRecordBytes && budget >= kMaxRecordBytes) {
                encrypt(data, kMaxRecordBytes);
                data += kMaxRecordBytes;
                left -= kMaxRecordBytes;
                budget -= kMaxRecordBytes;
                continue;
            }
            const std::size_t take = std::min({left, kMaxRecordBytes - staged_size, budget});
            std::memcpy(staged + staged_size, data, take);
            staged_size += take;
            data += take;
            left -= take;
            budget -= take;
            if (staged_size == kMaxRecordBytes) {
                encrypt(staged, staged_size);
                staged_size = 0;
            }
        }
    }
    if (ok && staged_size > 0) {
        encrypt(staged, staged_size);
    }
    if (!ok) {
        classify(0);
        broken_ = true;
        // The alert the library may have made for it still goes out.
        return after_output(Status::failed, taken);
    }
    return after_output(Status::done, taken);
}

TlsSession::Result TlsSession::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable() || !handshake_done_) {
        return {Status::failed, 0};
    }
    if (!close_notify_sent_) {
        ERR_clear_error();
        // 0: ours is sent and the client's not yet seen, which is all that is asked.
        if (SSL_shutdown(ssl_) < 0) {
            classify(-1);
            broken_ = true;
            return after_output(Status::failed, 0);
        }
        close_notify_sent_ = true;
    }
    return after_output(Status::done, 0);
}

bool TlsSession::has_unsent_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_sent_ < out_.size();
}

TlsSession::Result TlsSession::send_pending_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {send_output(), 0};
}

unsigned long TlsSession::failure_code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_code_;
}

}  // namespace pairhub
