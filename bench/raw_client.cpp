/*
 * Speaks the client side of WebSocket by hand over a plain TCP socket, so that a load can send
 * whatever bytes it likes and read as slowly as it likes. open() leads through the connect and the
 * HTTP upgrade to opened(); from there read_next() and on_read() take turns, and parse() cuts the
 * bytes into frames for the Events object. Outgoing buffers wait in a queue and are written one at
 * a time. The handlers keep the client alive through shared_from_this(), so a shared_ptr must own
 * it before open(), and they check the state first, because a completion can still arrive after
 * the connection has ended.
 */
#include "raw_client.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace load {

namespace {

// A paced reader asks for at most this much at once, and waits until it may take at least the
// smaller amount: reads of a few bytes would cost more than they measure.
constexpr double kPacedChunk = 16 * 1024;
// Must not exceed kPacedChunk, the smallest cap the token count can have: at a low rate a higher
// minimum would never be reached and reading would stop for good.
constexpr double kPacedMinimum = 4 * 1024;
// Bounds what is collected while the blank line that ends the reply's headers has not come.
constexpr std::size_t kMaxUpgradeReply = 16 * 1024;

}  // namespace

// Sets the mask bit whatever the payload, since the protocol requires it of clients. Lengths up to
// 125 sit in the second byte; 126 and 127 there announce 2 or 8 length bytes, highest first. A
// final text frame of 300 bytes starts 81 FE 01 2C, then the four key bytes. The length is only
// announced here, so the payload can be sent apart from it.
std::string client_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin) {
    std::string header;
    header.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    if (length < 126) {
        header.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        header.push_back(static_cast<char>(0x80 | 126));
        header.push_back(static_cast<char>(length >> 8));
        header.push_back(static_cast<char>(length & 0xFF));
    } else {
        header.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            header.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    // The masking key, 0: the payload goes out as it is.
    header.append(4, '\0');
    return header;
}

// The payload can be appended unchanged only because the header carries a masking key of zero.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame = client_frame_header(opcode, payload.size());
    frame.append(payload);
    return frame;
}

// Decodes each sequence and then checks the code point, because well-formed bit patterns alone do
// not make valid UTF-8. Empty input is valid.
bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t least = 0;
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes. E2 82 at the end leaves 2 with extra = 2, so it is
        // refused before the loop could read past the end.
        if (n - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses overlong forms (C0 AF decodes to 0x2F, below the least 0x80 for two bytes),
        // values beyond Unicode's end, and surrogates such as ED A0 80, which is 0xD800.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

RawClient::RawClient(net::io_context& io, const Target& target, Events& events, std::size_t index,
                     std::optional<net::ip::address_v4> source, RawOptions options)
    : socket_(io),
      timer_(io),
      target_(target),
      events_(events),
      index_(index),
      source_(source),
      options_(options) {}

// `limit` covers the connect and the upgrade together, as the timer runs on until opened() cancels
// it. The outcome comes through on_opened, for failures too.
void RawClient::open(Clock::duration limit) {
    state_ = State::connecting;
    started_at_ = Clock::now();
    boost::system::error_code ec;
    if (source_) {
        bind_source(socket_, *source_, ec);
    } else {
        socket_.open(tcp::v4(), ec);
    }
    if (!ec && options_.receive_buffer > 0) {
        // Before the connect, so the window the client offers is small from the first byte.
        socket_.set_option(net::socket_base::receive_buffer_size(options_.receive_buffer), ec);
    }
    if (ec) {
        // Posted, so that on_opened runs from the io_context and not inside the caller's open().
        net::post(socket_.get_executor(), [self = shared_from_this(), ec] { self->fail_open(ec); });
        return;
    }
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code timer_ec) {
        // Cancelling cannot call back an expiry that is already queued, so the state is checked
        // besides the error code.
        if (!timer_ec && self->state_ == State::connecting) {
            self->fail_open(beast::error::timeout);
        }
    });
    socket_.async_connect(target_.endpoint,
                          [self = shared_from_this()](boost::system::error_code connect_ec) {
                              self->on_connect(connect_ec);
                          });
}

void RawClient::on_connect(boost::system::error_code ec) {
    if (state_ != State::connecting) {
        return;
    }
    if (ec) {
        return fail_open(ec);
    }
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Without the upgrade the TCP connection itself counts as open, and what arrives is counted
    // but not parsed.
    if (!options_.upgrade) {
        return opened();
    }
    // The write handler holds the request too, because async_write reads from the buffer until it
    // completes.
    auto request = std::make_shared<const std::string>(
        "GET / HTTP/1.1\r\nHost: " + target_.host_header +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "User-Agent: pairhub_load\r\n\r\n");
    net::async_write(
        socket_, net::buffer(*request),
        [self = shared_from_this(), request](boost::system::error_code write_ec, std::size_t) {
            self->on_upgrade_written(write_ec);
        });
}

void RawClient::on_upgrade_written(boost::system::error_code ec) {
    if (state_ != State::connecting) {
        return;
    }
    if (ec) {
        return fail_open(ec);
    }
    read_upgrade();
}

void RawClient::read_upgrade() {
    read_buffer_.resize(4096);
    socket_.async_read_some(
        net::buffer(read_buffer_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
            self->on_upgrade_read(ec, size);
        });
}

void RawClient::on_upgrade_read(boost::system::error_code ec, std::size_t size) {
    if (state_ != State::connecting) {
        return;
    }
    if (ec) {
        return fail_open(ec);
    }
    bytes_read_ += static_cast<long long>(size);
    upgrade_reply_.append(read_buffer_.data(), size);
    // Searches everything received so far, so a blank line split between two reads is still found.
    const std::size_t end = upgrade_reply_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (upgrade_reply_.size() > kMaxUpgradeReply) {
            return fail_open(beast::websocket::error::bad_http_version);
        }
        return read_upgrade();
    }
    if (upgrade_reply_.rfind("HTTP/1.1 101", 0) != 0) {
        // A refusal (an HTTP status instead of the upgrade) is an open that failed.
        return fail_open(beast::websocket::error::upgrade_declined);
    }
    // The server may send frames right behind its reply, in the same read. They are copied out
    // before the reply is cleared and would be lost otherwise.
    const std::string rest = upgrade_reply_.substr(end + 4);
    upgrade_reply_.clear();
    // This already starts the next read, but its completion cannot run before this handler
    // returns, so the leftover bytes are parsed first and stay in order. The state is checked
    // because on_opened may have aborted the client.
    opened();
    if (state_ == State::open && !rest.empty()) {
        parse(rest.data(), rest.size());
    }
}

// The state becomes open before on_opened is called, since send() drops bytes in any other state
// and the callback may want to send.
void RawClient::opened() {
    timer_.cancel();
    opened_at_ = Clock::now();
    state_ = State::open;
    // Starts with a full allowance: 20 ms worth of the rate, but at least 16 KiB. At 5,000,000
    // bytes/s that is 100,000 bytes, at 100,000 bytes/s it is 16,384.
    tokens_ = std::max(kPacedChunk, options_.read_bytes_per_s * 0.02);
    tokens_at_ = opened_at_;
    events_.on_opened(*this, {});
    if (state_ == State::open) {
        read_next();
    }
}

void RawClient::fail_open(boost::system::error_code ec) {
    state_ = State::done;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    events_.on_opened(*this, ec);
}

// Ends the connection without any event, unlike lose(). Operations under way still complete later
// and return at their state check.
void RawClient::abort() {
    state_ = State::done;
    timer_.cancel();
    queue_.clear();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Paces by a token count in bytes: elapsed time adds to it up to the burst, and on_read() takes
// off what actually arrived. Only one read or wait is under way at a time, which is what allows
// read_buffer_ to be resized here.
void RawClient::read_next() {
    std::size_t want = options_.read_chunk;
    if (options_.read_bytes_per_s > 0) {
        const Clock::time_point now = Clock::now();
        const double burst = std::max(kPacedChunk, options_.read_bytes_per_s * 0.02);
        tokens_ =
            std::min(burst, tokens_ + options_.read_bytes_per_s *
                                          std::chrono::duration<double>(now - tokens_at_).count());
        tokens_at_ = now;
        if (tokens_ < kPacedMinimum) {
            // Waits until the minimum is there: with 1,096 tokens at 100,000 bytes/s, 3,000 are
            // missing, so 30 ms. The floor of 1 ms keeps tiny waits from turning into a busy loop.
            const double wait_s = (kPacedMinimum - tokens_) / options_.read_bytes_per_s;
            timer_.expires_after(std::max(Clock::duration(std::chrono::milliseconds(1)),
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(wait_s))));
            timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (!ec && self->state_ == State::open) {
                    self->read_next();
                }
            });
            return;
        }
        want = static_cast<std::size_t>(std::min(tokens_, kPacedChunk));
    }
    read_buffer_.resize(want);
    socket_.async_read_some(
        net::buffer(read_buffer_.data(), want),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
            self->on_read(ec, size);
        });
}

void RawClient::on_read(boost::system::error_code ec, std::size_t size) {
    if (state_ != State::open) {
        return;
    }
    if (ec) {
        return lose(ec);
    }
    bytes_read_ += static_cast<long long>(size);
    tokens_ -= static_cast<double>(size);
    // False means the connection ended while parsing, so no further read may be started.
    if (options_.upgrade && !parse(read_buffer_.data(), size)) {
        return;
    }
    read_next();
}

// Keeps its progress in members, so a frame may be split between reads at any byte, even within
// its header. Returns false once the connection is no longer open.
bool RawClient::parse(const char* data, std::size_t size) {
    while (size > 0) {
        if (!in_payload_) {
            const std::size_t take = std::min(size, header_needed_ - header_.size());
            header_.append(data, take);
            data += take;
            size -= take;
            if (header_.size() < header_needed_) {
                continue;
            }
            const auto second = static_cast<unsigned char>(header_[1]);
            // The first two bytes tell how long the header really is: 2, 4 or 10 bytes, plus 4
            // with a mask. If more is needed the loop collects it, and this step is skipped the
            // next time because header_needed_ is then above 2.
            if (header_needed_ == 2) {
                const std::size_t extended = (second & 0x7F) == 126   ? 2
                                             : (second & 0x7F) == 127 ? 8
                                                                      : 0;
                header_needed_ = 2 + extended + ((second & 0x80) != 0 ? 4 : 0);
                if (header_needed_ > 2) {
                    continue;
                }
            }
            const auto first = static_cast<unsigned char>(header_[0]);
            std::uint64_t length = second & 0x7F;
            std::size_t at = 2;
            if (length >= 126) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                length = 0;
                for (std::size_t k = 0; k < bytes; ++k) {
                    length = (length << 8) | static_cast<unsigned char>(header_[at + k]);
                }
            }
            frame_ = RawFrame{};
            frame_.opcode = first & 0x0F;
            frame_.fin = (first & 0x80) != 0;
            frame_.length = length;
            // A longer payload is still counted down to find the next frame, but not stored, so
            // big frames take no memory here.
            frame_.kept = length <= options_.keep_payload_max;
            payload_.clear();
            remaining_ = length;
            in_payload_ = true;
        } else {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
            if (frame_.kept) {
                payload_.append(data, take);
            }
            data += take;
            size -= take;
            remaining_ -= take;
        }
        // Tested right after the header as well: an empty frame has no payload bytes to wait for
        // and would otherwise stay unreported until more data came.
        if (in_payload_ && remaining_ == 0 && !frame_done()) {
            return false;
        }
    }
    return true;
}

// Handles control frames itself and passes the others to on_frame one by one; fragments of a
// message are not joined.
bool RawClient::frame_done() {
    header_.clear();
    header_needed_ = 2;
    in_payload_ = false;
    // The server does not mask its frames; a masked one is taken as it is.
    frame_.payload = payload_;
    switch (frame_.opcode) {
        case kOpPing:
            send(client_frame(kOpPong, payload_));
            return true;
        case kOpPong:
            return true;
        case kOpClose:
            // The code is the first two payload bytes, highest first: 03 E8 is 1000. It is set
            // before lose(), so on_lost can already read it.
            close_code_ = payload_.size() >= 2 ? (static_cast<unsigned char>(payload_[0]) << 8) |
                                                     static_cast<unsigned char>(payload_[1])
                                               : 0;
            lose(beast::websocket::error::closed);
            return false;
        default:
            events_.on_frame(*this, frame_);
            return state_ == State::open;
    }
}

// Leaves writing_ alone, because a write under way may still use that buffer; its handler releases
// it.
void RawClient::lose(boost::system::error_code ec) {
    state_ = State::done;
    timer_.cancel();
    queue_.clear();
    boost::system::error_code ignored;
    socket_.close(ignored);
    events_.on_lost(*this, ec);
}

// Bytes given while the client is not open are dropped silently. A non-null writing_ marks a write
// under way, whose handler then takes up the queue; two overlapping async_write calls could mix
// their bytes.
void RawClient::send(std::shared_ptr<const std::string> bytes) {
    if (state_ != State::open) {
        return;
    }
    queue_.push_back(std::move(bytes));
    if (!writing_) {
        write_next();
    }
}

// Needs a queue that is not empty and no write under way.
void RawClient::write_next() {
    writing_ = std::move(queue_.front());
    queue_.pop_front();
    net::async_write(socket_, net::buffer(*writing_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                         self->bytes_written_ += static_cast<long long>(size);
                         self->writing_.reset();
                         if (self->state_ != State::open) {
                             return;
                         }
                         if (ec) {
                             // A connection the server ended: the read under way says how
                             // (its close frame, or the end of the stream), so nothing is
                             // reported from here.
                             self->queue_.clear();
                             return;
                         }
                         if (self->queue_.empty()) {
                             // Reported when the queue has run dry, not for each buffer. writing_
                             // is already reset, so a send() from the callback starts its write at
                             // once.
                             self->events_.on_sent(*self);
                         } else {
                             self->write_next();
                         }
                     });
}

}  // namespace load
