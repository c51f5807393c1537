#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "app/platform_socket.h"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

namespace pairhub {

// The server's side of TLS on one client socket, without buffers of its own between records.
//
// OpenSSL reaches the socket through a BIO of ours: its reads take the bytes read before TLS was
// told apart (given at construction), then what the socket has now, without waiting; its writes
// go into `out_`, which every call sends at once, in one system call for all that call produced,
// and which keeps only what the socket did not take. With the library's own record buffers
// released when empty (SSL_MODE_RELEASE_BUFFERS, set on the context), an idle session holds the
// SSL object and nothing else: no input or output buffer, on either side of the library.
//
// Every call is one step and never waits. `want_read` and `want_write` ask the caller to wait
// until the socket is readable or writable and to call again; `closed` is the client's
// close_notify or the end of its stream; `failed` is a TLS error or a broken socket, after which
// every call fails.
//
// Thread safety: all state is guarded by `mutex_`, taken by every public call, so the reader
// (the connection's strand) and a writer (any thread holding the connection's send lock, which
// is taken before this one) may call from different threads. The socket must stay open while a
// call runs, and nobody may call once it has been closed: its number may belong to another
// connection by then.
//
// Output that a read produces (a TLS 1.3 key update answered, an alert) goes into `out_` like any
// other and leaves at once if the socket takes it; what it does not take is sent by the next
// write, shutdown or send_pending_output, so the connection's writer must look at
// `has_unsent_output()` after a read and send the rest, as it does for its own bytes.
class TlsSession {
  public:
    enum class Status {
        done,        // the step is complete
        want_read,   // call again once the socket is readable
        want_write,  // call again once the socket is writable
        closed,      // the client sent close_notify, or ended its stream
        failed,      // TLS error or broken socket; the session is unusable
    };
    struct Result {
        Status status;
        std::size_t bytes;
    };

    // The most plaintext one `write` takes, and the most one record holds.
    static constexpr std::size_t kMaxWriteBytes = 64 * 1024;
    static constexpr std::size_t kMaxRecordBytes = 16 * 1024;

    // A server session on `socket` with the context's settings. `received` are the bytes already
    // read from the socket (those that told TLS apart); they come before anything else read.
    TlsSession(ssl_ctx_st* context, platform::SocketHandle socket, std::string_view received);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // One step of the server's handshake; `done` once it is complete and its last flight sent.
    Result handshake();
    // Decrypted bytes into `data`, at most `size`, of every record that has arrived: `done` with
    // at least one byte when `size` is not zero.
    Result read(void* data, std::size_t size);
    // Decrypted bytes are left of a record a read did not take whole: the next read gives them
    // at once.
    bool has_decrypted_input();
    // Encrypts up to kMaxWriteBytes of the buffers, in order, in records of at most
    // kMaxRecordBytes, and sends them. `bytes` is the plaintext taken; `want_write` when some of
    // its ciphertext is still to be sent. Nothing new is taken while ciphertext waits: such a
    // call first sends what waits, and takes nothing (`want_write`, 0) if it stays.
    Result write(const platform::SendBuffer* buffers, std::size_t count);
    // Sends close_notify (once; later calls only send what is left of it). The client's own is
    // not waited for. `failed` when the session cannot send one (handshake not done, an error).
    Result shutdown();
    // Ciphertext waits to be sent.
    bool has_unsent_output();
    // Sends what waits: `done` when nothing is left, `want_write` when some is.
    Result send_pending_output();
    // What OpenSSL reported for the failure that made a call `failed`, or 0 when the socket
    // failed (or nothing has failed).
    unsigned long failure_code();

  private:
    friend struct TlsSessionBio;

    // Called by OpenSSL inside the public calls, under `mutex_`.
    int receive(char* data, int size, bio_st* bio);
    int take_output(const char* data, int size);

    // The outcome of a failed library call `ret`; under `mutex_`.
    Status classify(int ret);
    // Sends what `out_` holds; `done`, `want_write` or `failed`. Under `mutex_`.
    Status send_output();
    // `status`, unless the output failed or waits; under `mutex_`.
    Result after_output(Status status, std::size_t bytes);
    bool usable() const;

    std::mutex mutex_;
    // Everything below is guarded by mutex_.
    ssl_st* ssl_ = nullptr;  // owns the BIO
    const platform::SocketHandle socket_;
    // Bytes read before TLS began that OpenSSL has not taken yet.
    std::string received_;
    std::size_t received_taken_ = 0;
    // Ciphertext not yet sent; the first `out_sent_` bytes of it have been. Emptied, with its
    // memory given back, once all of it has gone.
    std::string out_;
    std::size_t out_sent_ = 0;
    unsigned long failure_code_ = 0;
    bool handshake_done_ = false;
    bool close_notify_sent_ = false;
    // The client ended its stream (without close_notify, or after it).
    bool peer_ended_ = false;
    // The library reported a fatal error: no call may use the SSL object again (what it made
    // for the error may still be sent).
    bool broken_ = false;
    // A send or receive failed: the socket is not used again.
    bool socket_failed_ = false;
};

}  // namespace pairhub
