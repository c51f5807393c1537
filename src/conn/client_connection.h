#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn/client_stream.h"

namespace pairhub {

class SignalingHub;

// The server's side of one WebSocket client.
//
// Three parties meet here. The connection's strand (on the network threads) owns the WebSocket
// stream: it keeps one read outstanding, appends each received message to the inbox, and writes
// the queued outgoing messages one at a time. The hub thread takes messages out of the inbox,
// queues messages to send, and handles the departure once the connection has closed. Stop, on
// the main thread, asks the connection to say it is going away and then closes the transport. No
// two threads are ever inside the stream at once: every operation on it runs on the strand.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  public:
    using WebSocket = boost::beast::websocket::stream<ClientStream>;

    ClientConnection(SignalingHub& hub, boost::asio::ip::tcp::socket socket);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The stream; touched only on the connection's strand.
    WebSocket ws;

    // The client's IPv4 address in dotted decimal ("" when the system could not tell), fixed at
    // construction. Password failures and new protections count per address.
    std::string remote_address;

    // --- strand side ---

    // Starts the read loop; called once, after registration.
    void start_reading();

    // --- any thread ---

    // Queues one text message (see SignalingHub::send_to_client).
    void queue_message(std::shared_ptr<const std::string> text);
    // Ends the transport at once: the socket is closed on the strand, pending operations fail,
    // and the read loop ends (which marks the connection closed).
    void close_transport();
    // At stop: starts the closing handshake with status 1001 (going away) on the strand, after
    // the write in flight, if any; what is still queued is not sent. Reports to the hub
    // (SignalingHub::going_away_finished) once the handshake has ended, or at once when the
    // stream is no longer open. Called once, while the server is stopping.
    void say_going_away();

    // --- hub thread ---

    enum class Take {
        taken,  // the oldest message not yet taken is in `message`
        empty,  // nothing to take now; the hub is told when something arrives
        ended,  // nothing to take, and the read loop has ended: nothing more will arrive
    };
    // Takes the oldest received message not yet taken.
    Take take_message(std::string& message);
    // Messages received and not yet taken (for tests that need input to pile up).
    std::size_t inbox_count();

    // Set once at registration, under the registry's lock; orders connections in a hub pass.
    std::uint64_t serial = 0;
    // The read loop has ended; set under inbox_mutex together with the last message.
    std::atomic<bool> closed{false};
    // The hub thread has taken up the departure (exchanged once, on the hub thread).
    std::atomic<bool> close_handled{false};
    // The client ids whose records are bound to this connection, in order of their first join
    // on it; hub thread only. An id moves to another connection's list when a join through that
    // connection takes it over.
    std::vector<std::string> client_ids;
    // Hub thread only: the connection is in the hub's queue of connections with a turn to come.
    bool hub_queued = false;
    // Hub thread only: a message of this connection waits on another thread (a password check,
    // a key derivation, a save of the credential table); its later messages wait behind it.
    bool hub_waiting = false;

  private:
    friend void transport_write_started(ClientConnection& connection);
    friend void transport_write_finished(ClientConnection& connection);
    friend void transport_teardown_started(ClientConnection& connection);

    void read_next();
    void on_read(boost::system::error_code ec, std::size_t size);
    void finish_reading();
    bool deliver_to_inbox(std::string message);

    void start_going_away();

    void write_next();
    void on_write(boost::system::error_code ec);
    void stop_sending();

    void watch_until(std::chrono::steady_clock::time_point deadline);
    void on_watchdog();
    void drop(const char* reason);
    void close_socket_now();

    // The strand of the socket: every operation on `ws` runs here.
    const boost::asio::any_io_executor strand_;
    SignalingHub& hub_;

    // Strand only.
    boost::beast::flat_buffer read_buffer_;
    bool transport_closed_ = false;
    // The close frame has been asked for: no message is written after it.
    bool going_away_ = false;
    bool writing_ = false;
    // Messages taken from the queue in one go, written one after the other.
    std::vector<std::shared_ptr<const std::string>> batch_;
    std::size_t batch_next_ = 0;

    // The watchdog: one timer for the write-progress and closing deadlines. Strand only.
    boost::asio::steady_timer watchdog_;
    bool watchdog_armed_ = false;
    std::chrono::steady_clock::time_point watchdog_due_{};
    std::chrono::steady_clock::time_point write_started_{};     // zero: no write pending
    std::chrono::steady_clock::time_point teardown_started_{};  // zero: no teardown under way

    // Received messages not yet taken by the hub thread. Vectors, not deques: an empty vector
    // costs no memory, and most clients are idle.
    std::mutex inbox_mutex_;
    // Messages before inbox_taken_ have been taken (moved out); the rest wait in arrival order.
    std::vector<std::string> inbox_;
    std::size_t inbox_taken_ = 0;
    std::size_t inbox_bytes_ = 0;
    // The hub knows the inbox has something: the connection is on its ready list, or the hub
    // keeps it for a later turn. Cleared when the hub finds the inbox empty.
    bool hub_notified_ = false;

    // Outgoing messages not yet taken by the strand, and the count and size of every message not
    // yet written (queued, or taken and waiting in the batch).
    std::mutex send_mutex_;
    std::vector<std::shared_ptr<const std::string>> outbox_;
    std::size_t unsent_messages_ = 0;
    std::size_t unsent_bytes_ = 0;
    bool write_scheduled_ = false;  // the strand has been asked to write, or is writing
    bool sending_stopped_ = false;  // the client is gone or was dropped: queue nothing more
};

}  // namespace pairhub
