// A WebSocket client written by hand on a bare TCP socket, for the hostile loads that must do
// what a well-behaved library will not: send a frame header and less than the payload it
// announces, take text frames that are not UTF-8 without failing, read at a pace of its own
// through a small receive buffer, or open a TCP connection and send nothing at all.
//
// Frames it sends are masked with the key 0, which the protocol allows and which leaves the
// payload as it is: one buffer of 16 MiB then serves every connection of a load. Frames it
// receives are taken apart as they come; a payload is kept only up to a bound, past which only
// its length is counted. Pings are answered with pongs. Everything runs on the one thread that
// runs the io_context.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "load_common.h"

namespace load {

// WebSocket opcodes.
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

// A frame header as a client sends it (masked, key 0) for a payload of `length` bytes.
std::string client_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin = true);
// A whole frame: header and payload.
std::string client_frame(std::uint8_t opcode, std::string_view payload);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF), as a browser requires of every text frame.
bool valid_utf8(std::string_view bytes);

struct RawFrame {
    std::uint8_t opcode = 0;
    bool fin = true;
    std::uint64_t length = 0;
    // The payload when it is at most the client's keep bound, else empty.
    std::string_view payload;
    bool kept = false;
};

struct RawOptions {
    // false: a bare TCP connection, opened and then left silent.
    bool upgrade = true;
    // SO_RCVBUF before the connect; 0 leaves the system's.
    int receive_buffer = 0;
    // Bytes a second the client reads at most; 0 reads whatever comes, at once.
    double read_bytes_per_s = 0;
    std::size_t keep_payload_max = 64 * 1024;
    // The most one read takes; an idle crowd of thousands keeps it small, as its buffer lives as
    // long as the connection.
    std::size_t read_chunk = 64 * 1024;
};

class RawClient : public std::enable_shared_from_this<RawClient> {
  public:
    enum class State { fresh, connecting, open, done };

    struct Events {
        virtual ~Events() = default;
        // Connected (and upgraded, unless RawOptions::upgrade is false); `ec` empty on success.
        virtual void on_opened(RawClient& client, boost::system::error_code ec) = 0;
        // A whole frame has arrived (pings and pongs are answered here and not passed on).
        virtual void on_frame(RawClient&, const RawFrame&) {}
        // The server ended the open connection: a close frame (close_code() says which), end of
        // stream or reset. Never called after abort().
        virtual void on_lost(RawClient& client, boost::system::error_code ec) = 0;
        // Everything queued so far has been written.
        virtual void on_sent(RawClient&) {}
    };

    RawClient(net::io_context& io, const Target& target, Events& events, std::size_t index,
              std::optional<net::ip::address_v4> source, RawOptions options);

    std::size_t index() const { return index_; }
    State state() const { return state_; }
    Clock::time_point started_at() const { return started_at_; }
    Clock::duration open_time() const { return opened_at_ - started_at_; }
    // The status code of the server's close frame, 0 for one without a code, -1 when none came.
    int close_code() const { return close_code_; }
    long long bytes_read() const { return bytes_read_; }
    long long bytes_written() const { return bytes_written_; }
    bool writing() const { return writing_ != nullptr; }

    void open(Clock::duration limit);
    // Queues bytes exactly as given (frames from client_frame, or anything else).
    void send(std::shared_ptr<const std::string> bytes);
    void send(std::string bytes) { send(std::make_shared<const std::string>(std::move(bytes))); }
    // Drops the connection at once; nothing is reported for it afterwards.
    void abort();

  private:
    void on_connect(boost::system::error_code ec);
    void on_upgrade_written(boost::system::error_code ec);
    void read_upgrade();
    void on_upgrade_read(boost::system::error_code ec, std::size_t size);
    void opened();
    void fail_open(boost::system::error_code ec);
    void read_next();
    void on_read(boost::system::error_code ec, std::size_t size);
    // Takes apart what has been read; false once the connection has ended.
    bool parse(const char* data, std::size_t size);
    bool frame_done();
    void lose(boost::system::error_code ec);
    void write_next();

    tcp::socket socket_;
    net::steady_timer timer_;
    const Target target_;
    Events& events_;
    const std::size_t index_;
    const std::optional<net::ip::address_v4> source_;
    const RawOptions options_;
    State state_ = State::fresh;
    Clock::time_point started_at_{};
    Clock::time_point opened_at_{};
    int close_code_ = -1;
    long long bytes_read_ = 0;
    long long bytes_written_ = 0;

    std::string upgrade_reply_;
    std::string read_buffer_;
    // The read pace: bytes the client may still read, and when that was last topped up.
    double tokens_ = 0;
    Clock::time_point tokens_at_{};

    // The frame being read.
    std::string header_;
    std::size_t header_needed_ = 2;
    bool in_payload_ = false;
    std::uint64_t remaining_ = 0;
    RawFrame frame_;
    std::string payload_;

    std::deque<std::shared_ptr<const std::string>> queue_;
    std::shared_ptr<const std::string> writing_;
};

}  // namespace load
