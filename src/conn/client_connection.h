#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform_socket.h"
#include "conn/client_addresses.h"
#include "conn/client_stream.h"
#include "conn/client_transport.h"
#include "conn/connection_events.h"
#include "conn/connection_limits.h"
#include "conn/websocket_frame.h"

namespace pairhub {

// The server's side of one WebSocket client: its socket, what it has received and not yet been
// taken, and what is queued for it and not yet sent.
//
// Who owns what:
// - The connection's strand (on the network threads) owns the WebSocket stream. It keeps one read
//   outstanding and appends each received message to the inbox; the library answers pings and
//   close frames from inside that read. A message is read a bounded part at a time, each part
//   counted against what the client's address may hold (ClientAddress) until the hub takes the
//   message, and a message that has begun must arrive at a minimum pace.
// - The strand's watchdog, one timer, keeps every deadline of the connection: a queue the client
//   does not take, a message that does not finish, a closing handshake that does not end, and
//   the keep-alive: a client silent for a while is pinged, and dropped when it does not answer.
// - The inbox is shared with the hub under `inbox_mutex_`: the strand appends, the hub takes.
// - Every byte that goes to the socket after the handshake goes through one queue of whole
//   frames under `send_mutex_`: the messages the hub sends and the library's own pongs and close
//   frames alike. Whoever flushes the queue (the hub at the end of a turn, the strand for the
//   library's frames) writes it straight to the socket unless the strand is already waiting for
//   the socket to take more; what the socket does not take waits, and the strand writes it when
//   the socket is writable. So frames reach the wire whole and in queue order, one writer at a
//   time, and nothing follows a close frame.
// - Under TLS the same: whoever flushes encrypts what is queued and writes it, through the TLS
//   session, which the strand's reads share under the session's own lock.
// - `hub` belongs to the hub alone; the connection only carries it.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    ClientConnection(ClientTransport transport, AddressSlot address, std::uint64_t serial,
                     const ConnectionLimits& limits, const ConnectionEvents& events);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // A number unique to this connection, growing with each one accepted; fixed.
    const std::uint64_t serial;
    // The client's IPv4 address in dotted decimal; fixed. Password failures and new protections
    // count per address.
    const std::string remote_address;
    // The same address as a number (ClientAddress::key): a relayed message's sender; fixed.
    const std::uint32_t address_key;
    // The client speaks TLS; fixed.
    const bool encrypted;

    // --- strand ---

    // The WebSocket handshake for the upgrade request already read.
    template <class Handler>
    void accept(const Request& request, Handler&& handler) {
        ws_.async_accept(request, std::forward<Handler>(handler));
    }
    // Starts the read loop and the frame queue; called once, after the handshake.
    void start_reading();

    // --- any thread ---

    enum class Queued {
        first,    // queued, the first since the last flush: the caller owes the connection one
        more,     // queued behind others not yet flushed
        refused,  // not queued: its sender has as much waiting for this client as it may
        dropped,  // not queued: the client is gone, was dropped, or a close frame is queued
    };
    // Queues one whole frame and returns at once. `flush` then writes everything queued in one
    // system call (or leaves it to the strand while the socket takes no more). A client whose
    // queue passes its bounds is dropped; a relayed frame past its sender's share of the queue
    // is refused, and the client stays.
    Queued queue(Frame frame);
    void flush();
    // Ends the transport at once: the socket is closed on the strand, pending operations fail,
    // and the read loop ends (which marks the connection ended).
    void close_transport();
    // At stop: starts the closing handshake with status 1001 (going away). What is queued and
    // not yet begun is not sent; nothing is sent after the close frame. Reports through
    // `going_away_finished` once the handshake has ended, or at once when the stream is no longer
    // open. Called once.
    void say_going_away();
    // The read loop has ended: nothing more will arrive.
    bool has_ended();
    // System calls that have written frames to the socket so far: messages that leave together
    // show as fewer writes than messages.
    std::uint64_t socket_writes();

    // --- the hub ---

    enum class Take {
        taken,  // the oldest message not yet taken is in `message`
        empty,  // nothing to take now; `input_ready` is called when something arrives
        ended,  // nothing to take, and the read loop has ended: nothing more will arrive
    };
    // Takes the oldest received message not yet taken; its bytes no longer count against the
    // address.
    Take take_message(std::string& message);
    // Messages received and not yet taken (for tests that need input to pile up).
    std::size_t inbox_count();

    // What the hub keeps about the connection. Touched by the hub alone.
    struct HubSide {
        // The client ids whose records are bound to this connection, in order of their first
        // join on it. An id moves to another connection's list when a join through that
        // connection takes it over.
        std::vector<std::string> client_ids;
        // In the hub's queue of connections with a turn to come.
        bool queued = false;
        // A message of this connection waits on another thread (a password check, a key
        // derivation, a save of the credential table); its later messages wait behind it.
        bool waiting = false;
        // The departure has been handled: the hub is finished with the connection.
        bool departed = false;
    };
    HubSide hub;

  private:
    friend bool stream_frames(ClientConnection& connection);
    friend void stream_reading(ClientConnection& connection);
    friend bool stream_queue_control(ClientConnection& connection, std::string bytes);
    friend void stream_teardown_started(ClientConnection& connection);
    friend void stream_teardown_finished(ClientConnection& connection);

    void read_next();
    void on_read(boost::system::error_code ec, std::size_t size);
    // The message read so far is whole: it goes to the inbox, or is dropped with a log line.
    void take_whole_message();
    void finish_reading();
    // Moves the message, whose bytes count against the address already, into the inbox.
    bool deliver_to_inbox(std::string message);
    // Tells the hub of messages delivered since it was last told, if it does not know yet.
    void hand_inbox_to_hub();
    // The part of a message read so far no longer counts against the address.
    void give_back_partial_input();
    // Ends the connection from the server's side with a close frame carrying `code`, after
    // logging why; the client has close_timeout to answer before the socket is closed.
    void close_with(boost::beast::websocket::close_code code, const std::string& why);
    void send_keep_alive_ping();
    // When the message being read must be whole.
    std::chrono::steady_clock::time_point message_deadline() const;

    // The library's own frames (pong, close), from the stream layer on the strand; false when
    // they cannot be queued (the client is gone or was dropped).
    bool queue_control(std::string bytes);
    // Sends what is queued, as far as the socket takes it now (under TLS: hands it to the
    // strand); under send_mutex_.
    void write_queued(std::unique_lock<std::mutex>& lock);
    // Plain sockets: sends what is queued as far as the socket takes it now; false when it took
    // less than all of it. Under send_mutex_.
    bool send_queued();
    // Once the queue is out: gives back its memory, and ends our side when the teardown asked
    // for it. Under send_mutex_.
    void finish_sending();
    // Counts `sent` bytes of the queue as gone; under send_mutex_.
    void advance_queue(std::size_t sent);
    // Under TLS, once the queue is out: sends the ciphertext the session still holds; false
    // while the socket takes less than all of it. Under send_mutex_.
    bool send_pending_ciphertext();
    // Under TLS, on the strand: ends our side of the connection once the queue is out.
    void send_close_notify();
    // True when `size` more bytes in one more frame stay within the queue's bounds; otherwise the
    // client is dropped. Under send_mutex_.
    bool within_bounds(std::size_t size);
    // Bytes of the sender's relayed frames in the queue, and the count to change as they leave.
    std::size_t& sender_bytes(std::uint32_t sender);
    // Empties the queue and gives its memory back; under send_mutex_.
    void discard_queue();
    void wait_writable();
    void on_writable(boost::system::error_code ec);
    // The teardown after the closing handshake: our side is shut once everything queued is out.
    void shut_down_send_when_sent();

    void start_going_away();
    void watch_until(std::chrono::steady_clock::time_point deadline);
    void on_watchdog();
    void drop(std::string_view reason);
    void close_socket_now();
    boost::asio::ip::tcp::socket& socket() { return ws_.next_layer().next_layer().socket(); }

    const ConnectionLimits& limits_;
    const ConnectionEvents& events_;
    // The connection's place among its address's; given back when the object goes.
    const AddressSlot address_slot_;
    ClientAddress& address_;

    // Strand only.
    boost::beast::websocket::stream<ClientStream> ws_;
    // The transport's TLS session (null when plain): read by the strand through the stream, and
    // written under send_mutex_ by whoever flushes; it guards itself.
    TlsSession* const tls_;
    const boost::asio::any_io_executor strand_;
    // The message being read; its bytes count against the address (`input_held_`).
    boost::beast::flat_buffer read_buffer_;
    std::size_t input_held_ = 0;
    std::chrono::steady_clock::time_point message_started_{};  // zero: between messages
    std::chrono::steady_clock::time_point last_received_{};
    std::chrono::steady_clock::time_point ping_sent_at_{};  // zero: no ping awaiting an answer
    bool ping_under_way_ = false;
    bool transport_closed_ = false;
    bool going_away_ = false;
    // The server began the closing handshake itself (close_with), at `closing_since_`.
    bool closing_ = false;
    std::chrono::steady_clock::time_point closing_since_{};
    // The watchdog: one timer for the write-stall and closing deadlines.
    boost::asio::steady_timer watchdog_;
    bool watchdog_armed_ = false;
    std::chrono::steady_clock::time_point watchdog_due_{};
    std::chrono::steady_clock::time_point teardown_started_{};  // zero: no teardown under way

    // Received messages not yet taken by the hub. Vectors, not deques: an empty vector costs no
    // memory, and most clients are idle.
    std::mutex inbox_mutex_;
    // Messages before inbox_taken_ have been taken (moved out); the rest wait in arrival order.
    std::vector<std::string> inbox_;
    std::size_t inbox_taken_ = 0;
    std::size_t inbox_bytes_ = 0;
    // The read loop has ended; set together with the last message.
    bool ended_ = false;
    // The hub knows the inbox has something: `input_ready` was called and the hub has not yet
    // found the inbox empty.
    bool hub_notified_ = false;
    // Strand only: messages were delivered that the hub has not been told of. It is told when
    // the read loop next has to wait for the socket, after `input_per_hub_turn` bytes read
    // meanwhile, or when the loop ends: every message of one burst is taken in one turn, and
    // their copies leave in one write per recipient. `read_untold_` counts those bytes (of a
    // control frame, its header and payload).
    bool hub_owed_ = false;
    std::size_t read_untold_ = 0;

    // The frame queue; everything below is guarded by send_mutex_.
    std::mutex send_mutex_;
    // The socket's handle, used for sends only while the socket is open (`socket_closed_` false).
    const platform::SocketHandle handle_;
    // Frames not yet wholly sent, oldest first from `queue_head_`; `head_sent_` bytes of the
    // first have gone.
    std::vector<Frame> queue_;
    // Per sending address with relayed frames in the queue, their bytes; few at a time.
    std::vector<std::pair<std::uint32_t, std::size_t>> sender_bytes_;
    std::size_t queue_head_ = 0;
    std::size_t head_sent_ = 0;
    std::uint64_t socket_writes_ = 0;
    std::size_t queued_bytes_ = 0;
    // Frames go to the socket only once the handshake is done.
    bool framing_ = false;
    // The socket took less than was queued: the strand waits for it to be writable, and nobody
    // else writes meanwhile (under TLS: the strand is writing). `stalled_since_` is when it last
    // took a byte.
    bool waiting_for_socket_ = false;
    std::chrono::steady_clock::time_point stalled_since_{};
    // A frame was queued and `flush` has not been called since.
    bool flush_owed_ = false;
    // A close frame is queued: nothing more is.
    bool close_queued_ = false;
    // The teardown shuts our side once the queue is empty.
    bool shut_down_when_sent_ = false;
    // The client is gone or was dropped: queue nothing more.
    bool sending_stopped_ = false;
    bool socket_closed_ = false;
};

}  // namespace pairhub
