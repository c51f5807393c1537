// The server's TLS session over a loopback socket pair, with Asio's TLS stream as the client:
// records that arrive a byte at a time or stop half way, close_notify either way, a megabyte
// each way with the server's socket full, records as the server cuts them, bytes that are not
// TLS, a reader and a writer on two threads, and the transport's operations over the session.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conn/client_transport.h"
#include "conn/tls_session.h"
#include "support/test_certificate.h"

namespace pairhub::test {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = TlsSession::Status;

std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xff);
    }
    return text;
}

// How an asynchronous client operation ended. Shared with its handler, so that a handler that
// runs after a failed test has returned writes nowhere it should not.
struct Outcome {
    bool done = false;
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// A handler that records the outcome.
auto complete(std::shared_ptr<Outcome> outcome) {
    return [outcome](boost::system::error_code ec, std::size_t bytes = 0) {
        outcome->done = true;
        outcome->ec = ec;
        outcome->bytes = bytes;
    };
}

// The client's TCP socket as the next layer of its TLS stream. While `hold_writes` is set, what
// the stream writes is kept in `held` instead of sent, so that a test can send the ciphertext in
// pieces of its choosing; everything it receives is also kept in `seen`, so that a test can look
// at the server's records.
class ClientLayer {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit ClientLayer(net::io_context& io) : socket(io) {}

    executor_type get_executor() { return socket.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket.lowest_layer(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        const net::mutable_buffer buffer = *net::buffer_sequence_begin(buffers);
        socket.async_read_some(buffer, [this, buffer, handler = std::move(handler)](
                                           boost::system::error_code ec, std::size_t n) mutable {
            seen.append(static_cast<const char*>(buffer.data()), n);
            handler(ec, n);
        });
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!hold_writes) {
            socket.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        const std::size_t at = held.size();
        held.resize(at + net::buffer_size(buffers));
        const std::size_t size =
            net::buffer_copy(net::buffer(held.data() + at, held.size() - at), buffers);
        net::post(socket.get_executor(), [size, handler = std::move(handler)]() mutable {
            handler(boost::system::error_code{}, size);
        });
    }

    tcp::socket socket;
    bool hold_writes = false;
    std::string held;
    std::string seen;
};

class TlsSessionTest : public ::testing::Test {
  protected:
    TlsSessionTest() : server_(io_), client_context_(ssl::context::tls_client) {
        client_context_.set_verify_mode(ssl::verify_none);
    }

    ~TlsSessionTest() override { disconnect(); }

    // A connected pair, anew. Small buffers (the client's receive buffer and the server's send
    // buffer) make the server's socket fill quickly.
    void connect(int buffer_bytes = 0) {
        disconnect();
        client_ = std::make_unique<ssl::stream<ClientLayer>>(io_, client_context_);
        tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        tcp::socket& client = client_->next_layer().socket;
        client.open(tcp::v4());
        if (buffer_bytes > 0) {
            client.set_option(net::socket_base::receive_buffer_size(buffer_bytes));
        }
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        // Small writes leave at once on both sides, as the server's connections do.
        client.set_option(tcp::no_delay(true));
        server_.set_option(tcp::no_delay(true));
        if (buffer_bytes > 0) {
            server_.set_option(net::socket_base::send_buffer_size(buffer_bytes));
        }
    }

    // Both ends closed, and every handler of theirs run.
    void disconnect() {
        session_.reset();
        boost::system::error_code ignored;
        server_.close(ignored);
        if (client_ != nullptr) {
            client_->next_layer().socket.close(ignored);
        }
        io_.restart();
        io_.run_for(2s);
        client_.reset();
    }

    ssl::stream<ClientLayer>& client() { return *client_; }

    // The client's hello begins, and the server reads its first `already_read` bytes (kAll:
    // whatever has arrived) before the session exists, as the intake does to tell TLS apart; the
    // session starts with them.
    static constexpr std::size_t kAll = std::size_t(-1);
    std::shared_ptr<Outcome> begin_handshake(std::size_t already_read) {
        auto outcome = client_op();
        client().async_handshake(ssl::stream_base::client, complete(outcome));
        std::string first;
        if (already_read > 0) {
            EXPECT_TRUE(wait(net::socket_base::wait_read, Clock::now() + 5s));
            if (already_read == kAll) {
                first.resize(65536);
                first.resize(server_.read_some(net::buffer(first)));
            } else {
                first.resize(already_read);
                net::read(server_, net::buffer(first));
            }
        }
        session_ = std::make_unique<TlsSession>(test_certificate().context->native_handle(),
                                                server_.native_handle(), first);
        return outcome;
    }

    void handshake(std::size_t already_read = 5) {
        auto client = begin_handshake(already_read);
        ASSERT_EQ(drive([&] { return session_->handshake(); }).status, Status::done);
        ASSERT_TRUE(run_until(*client));
        ASSERT_FALSE(client->ec) << client->ec.message();
    }

    std::shared_ptr<Outcome> client_op() { return std::make_shared<Outcome>(); }

    // Runs the client's side (and any wait) until the outcome is in, or the deadline.
    bool run_until(const Outcome& outcome, Clock::time_point deadline = Clock::now() + 5s) {
        io_.restart();
        while (!outcome.done && Clock::now() < deadline) {
            io_.run_one_until(deadline);
        }
        return outcome.done;
    }

    // Waits for the server's socket, the client's operations going on meanwhile.
    bool wait(net::socket_base::wait_type type, Clock::time_point deadline) {
        auto outcome = client_op();
        server_.async_wait(type, complete(outcome));
        if (!run_until(*outcome, deadline)) {
            server_.cancel();
            run_until(*outcome, Clock::now() + 2s);
            return false;
        }
        return !outcome->ec;
    }

    // Calls `step` until it wants neither to read nor to write, waiting on the server's socket
    // in between; what it last wanted once the time is up.
    template <class Step>
    TlsSession::Result drive(Step step, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const TlsSession::Result result = step();
            if (result.status != Status::want_read && result.status != Status::want_write) {
                return result;
            }
            if (!wait(result.status == Status::want_read ? net::socket_base::wait_read
                                                         : net::socket_base::wait_write,
                      deadline)) {
                return result;
            }
        }
    }

    // Reads from the session until `size` bytes have come, or anything but data.
    TlsSession::Result read_exactly(std::size_t size, std::string& into) {
        std::string chunk(64 * 1024, '\0');
        while (into.size() < size) {
            const TlsSession::Result result =
                drive([&] { return session_->read(chunk.data(), chunk.size()); });
            if (result.status != Status::done) {
                return result;
            }
            into.append(chunk, 0, result.bytes);
        }
        return {Status::done, into.size()};
    }

    TlsSession::Result write_all(std::string_view text) {
        std::size_t taken = 0;
        while (taken < text.size()) {
            const TlsSession::Result result = drive([&] {
                const platform::SendBuffer buffer{text.data() + taken, text.size() - taken};
                const TlsSession::Result step = session_->write(&buffer, 1);
                taken += step.bytes;
                return step;
            });
            if (result.status != Status::done) {
                return result;
            }
        }
        return drive([&] { return session_->send_pending_output(); });
    }

    // The client's plaintext as the ciphertext it would send, held back.
    std::string client_ciphertext(const std::string& plaintext) {
        client().next_layer().hold_writes = true;
        auto outcome = client_op();
        net::async_write(client(), net::buffer(plaintext), complete(outcome));
        EXPECT_TRUE(run_until(*outcome));
        client().next_layer().hold_writes = false;
        return std::exchange(client().next_layer().held, {});
    }

    void send_raw(std::string_view bytes) {
        net::write(client().next_layer().socket, net::buffer(bytes.data(), bytes.size()));
    }

    net::io_context io_;
    tcp::socket server_;
    ssl::context client_context_;
    std::unique_ptr<ssl::stream<ClientLayer>> client_;
    std::unique_ptr<TlsSession> session_;
};

// The handshake with every share of the hello already read by the intake: none, a few bytes (as
// the TLS detection reads), part of it, all that had arrived.
TEST_F(TlsSessionTest, TheHandshakeTakesTheBytesReadBeforeIt) {
    for (const std::size_t already_read :
         {std::size_t(0), std::size_t(5), std::size_t(100), kAll}) {
        SCOPED_TRACE(already_read);
        connect();
        ASSERT_NO_FATAL_FAILURE(handshake(already_read));
        auto read = client_op();
        std::string answer(5, '\0');
        net::async_read(client(), net::buffer(answer), complete(read));
        ASSERT_EQ(write_all("hello").status, Status::done);
        ASSERT_TRUE(run_until(*read));
        EXPECT_EQ(answer, "hello");
    }
}

// A record that arrives one byte at a time is no record until its last byte, and then whole.
TEST_F(TlsSessionTest, ARecordSplitAcrossManyReadsArrivesWhole) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::string message = pattern(300);
    const std::string ciphertext = client_ciphertext(message);
    ASSERT_GT(ciphertext.size(), message.size());

    std::string got(message.size(), '\0');
    for (std::size_t i = 0; i + 1 < ciphertext.size(); ++i) {
        send_raw(std::string_view(ciphertext).substr(i, 1));
        const TlsSession::Result result = session_->read(got.data(), got.size());
        ASSERT_EQ(result.status, Status::want_read) << "after byte " << i;
    }
    send_raw(std::string_view(ciphertext).substr(ciphertext.size() - 1));
    std::string whole;
    ASSERT_EQ(read_exactly(message.size(), whole).status, Status::done);
    EXPECT_TRUE(whole == message);
}

// A client that stops in the middle of a record leaves the session waiting, still able to
// write; the rest of the record completes it.
TEST_F(TlsSessionTest, ASessionIdleInTheMiddleOfARecordCompletesIt) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::string message = pattern(5000, 7);
    const std::string ciphertext = client_ciphertext(message);
    const std::size_t half = ciphertext.size() / 2;
    send_raw(std::string_view(ciphertext).substr(0, half));
    ASSERT_TRUE(wait(net::socket_base::wait_read, Clock::now() + 5s));
    std::string got(message.size(), '\0');
    EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::want_read);
    EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::want_read);

    auto reply = client_op();
    std::string answer(4, '\0');
    net::async_read(client(), net::buffer(answer), complete(reply));
    ASSERT_EQ(write_all("pong").status, Status::done);
    ASSERT_TRUE(run_until(*reply));
    EXPECT_EQ(answer, "pong");

    send_raw(std::string_view(ciphertext).substr(half));
    std::string whole;
    ASSERT_EQ(read_exactly(message.size(), whole).status, Status::done);
    EXPECT_TRUE(whole == message);
    EXPECT_FALSE(session_->has_unsent_output());
}

// One read takes every record that has arrived, as far as its buffer has room: the connection
// hands the hub one batch per read, so records taken one per call would each cost a hub turn
// and a write to every recipient. A record not yet whole, and the end of the stream after the
// records, wait for the next call.
TEST_F(TlsSessionTest, OneReadTakesEveryRecordThatHasArrived) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    constexpr unsigned kRecords = 12;
    std::string records;
    std::string expected;
    for (unsigned i = 0; i < kRecords; ++i) {
        const std::string message = pattern(100, i + 1);
        records += client_ciphertext(message);
        expected += message;
    }
    const std::string last_message = pattern(300, 99);
    const std::string last = client_ciphertext(last_message);
    const std::size_t half = last.size() / 2;
    send_raw(records + last.substr(0, half));
    ASSERT_TRUE(wait(net::socket_base::wait_read, Clock::now() + 5s));

    // A buffer smaller than a record leaves the rest of it, ready for the next read.
    std::string got(64 * 1024, '\0');
    TlsSession::Result result = session_->read(got.data(), 40);
    ASSERT_EQ(result.status, Status::done);
    ASSERT_EQ(result.bytes, 40u);
    EXPECT_TRUE(session_->has_decrypted_input());
    result = session_->read(got.data() + 40, got.size() - 40);
    ASSERT_EQ(result.status, Status::done);
    EXPECT_TRUE(got.substr(0, 40 + result.bytes) == expected) << result.bytes << " bytes";
    EXPECT_FALSE(session_->has_decrypted_input());
    EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::want_read);

    // The rest of the record, then the client's close_notify, in one arrival.
    auto client_shutdown = client_op();
    client().next_layer().hold_writes = true;
    client().async_shutdown(complete(client_shutdown));
    for (int i = 0; i < 100 && client().next_layer().held.empty(); ++i) {
        io_.run_one_for(10ms);
    }
    const std::string close_notify = std::exchange(client().next_layer().held, {});
    client().next_layer().hold_writes = false;
    ASSERT_FALSE(close_notify.empty());
    send_raw(last.substr(half) + close_notify);
    ASSERT_TRUE(wait(net::socket_base::wait_read, Clock::now() + 5s));
    result = session_->read(got.data(), got.size());
    ASSERT_EQ(result.status, Status::done);
    EXPECT_TRUE(got.substr(0, result.bytes) == last_message) << result.bytes << " bytes";
    EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::closed);
}

TEST_F(TlsSessionTest, TheClientsCloseNotifyEndsReadingAndOursAnswersIt) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    // The client's shutdown sends its alert and then waits for ours.
    auto client_shutdown = client_op();
    client().async_shutdown(complete(client_shutdown));
    std::string got(16, '\0');
    EXPECT_EQ(drive([&] { return session_->read(got.data(), got.size()); }).status, Status::closed);
    EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::closed);
    EXPECT_EQ(drive([&] { return session_->shutdown(); }).status, Status::done);
    ASSERT_TRUE(run_until(*client_shutdown));
    EXPECT_FALSE(client_shutdown->ec) << client_shutdown->ec.message();
}

TEST_F(TlsSessionTest, OurCloseNotifyEndsTheClientsReading) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_EQ(write_all("last").status, Status::done);
    EXPECT_EQ(drive([&] { return session_->shutdown(); }).status, Status::done);
    // Once more sends nothing more.
    EXPECT_EQ(session_->shutdown().status, Status::done);

    std::string got;
    auto read = client_op();
    net::async_read(client(), net::dynamic_buffer(got), complete(read));
    ASSERT_TRUE(run_until(*read));
    EXPECT_EQ(read->ec, net::error::eof) << read->ec.message();
    EXPECT_EQ(got, "last");
}

// The end of the client's stream, without its alert and in the middle of a record, ends the
// session's reading like the alert would.
TEST_F(TlsSessionTest, AClientThatEndsItsStreamWithoutAnAlertIsClosed) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::string ciphertext = client_ciphertext("cut short");
    // Half a record, then the end of the stream.
    send_raw(std::string_view(ciphertext).substr(0, ciphertext.size() / 2));
    client().next_layer().socket.shutdown(tcp::socket::shutdown_send);
    std::string got(64, '\0');
    EXPECT_EQ(drive([&] { return session_->read(got.data(), got.size()); }).status, Status::closed);
    EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::closed);
    // No alert can follow a stream the library counts as broken.
    EXPECT_EQ(session_->shutdown().status, Status::failed);
}

TEST_F(TlsSessionTest, AMegabyteFromTheClientArrivesWhole) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::string message = pattern(1 << 20, 3);
    auto sent = client_op();
    net::async_write(client(), net::buffer(message), complete(sent));
    std::string got;
    ASSERT_EQ(read_exactly(message.size(), got).status, Status::done);
    EXPECT_TRUE(got == message);
    ASSERT_TRUE(run_until(*sent));
    EXPECT_FALSE(sent->ec);
}

// Writing into a full socket: the session takes its 64 KiB, keeps the ciphertext the socket did
// not take, takes nothing more until that is out, and the rest follows as the client reads.
TEST_F(TlsSessionTest, AMegabyteToAClientThatDoesNotReadYetGoesOutOnceItDoes) {
    connect(4096);
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::string message = pattern(1 << 20, 5);
    std::size_t taken = 0;
    bool full = false;
    while (taken < message.size() && !full) {
        const platform::SendBuffer buffer{message.data() + taken, message.size() - taken};
        const TlsSession::Result result = session_->write(&buffer, 1);
        ASSERT_TRUE(result.status == Status::done || result.status == Status::want_write);
        ASSERT_LE(result.bytes, TlsSession::kMaxWriteBytes);
        taken += result.bytes;
        full = result.status == Status::want_write;
    }
    ASSERT_TRUE(full) << "the socket took a whole megabyte";
    EXPECT_TRUE(session_->has_unsent_output());
    const platform::SendBuffer rest{message.data() + taken, message.size() - taken};
    const TlsSession::Result refused = session_->write(&rest, 1);
    EXPECT_EQ(refused.status, Status::want_write);
    EXPECT_EQ(refused.bytes, 0u);

    std::string got;
    auto read = client_op();
    net::async_read(client(), net::dynamic_buffer(got), net::transfer_exactly(message.size()),
                    complete(read));
    ASSERT_EQ(drive([&] { return session_->send_pending_output(); }).status, Status::done);
    ASSERT_EQ(write_all(std::string_view(message).substr(taken)).status, Status::done);
    EXPECT_FALSE(session_->has_unsent_output());
    ASSERT_TRUE(run_until(*read, Clock::now() + 10s));
    EXPECT_FALSE(read->ec) << read->ec.message();
    EXPECT_TRUE(got == message);
}

// Small buffers are gathered into records, a large one cut at 16 KiB: 40,015 bytes in three
// buffers make three records, not one per buffer.
TEST_F(TlsSessionTest, AWriteGathersItsBuffersIntoRecordsOfAtMost16KiB) {
    connect();
    ASSERT_NO_FATAL_FAILURE(handshake());
    // The session tickets that follow the handshake go to the client first.
    auto first = client_op();
    std::string ready(5, '\0');
    net::async_read(client(), net::buffer(ready), complete(first));
    ASSERT_EQ(write_all("ready").status, Status::done);
    ASSERT_TRUE(run_until(*first));
    client().next_layer().seen.clear();

    const std::string head = pattern(10, 1);
    const std::string body = pattern(40000, 2);
    const std::string tail = pattern(5, 3);
    const platform::SendBuffer buffers[] = {
        {head.data(), head.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}};
    EXPECT_EQ(drive([&] { return session_->write(buffers, 3); }).bytes, 40015u);

    std::string got;
    auto read = client_op();
    net::async_read(client(), net::dynamic_buffer(got), net::transfer_exactly(40015),
                    complete(read));
    ASSERT_TRUE(run_until(*read));
    EXPECT_TRUE(got == head + body + tail);

    const std::string& seen = client().next_layer().seen;
    std::vector<std::size_t> records;
    for (std::size_t at = 0; at + 5 <= seen.size();) {
        const std::size_t length = (static_cast<unsigned char>(seen[at + 3]) << 8) |
                                   static_cast<unsigned char>(seen[at + 4]);
        records.push_back(length);
        at += 5 + length;
    }
    ASSERT_EQ(records.size(), 3u);
    for (const std::size_t length : records) {
        // A record's plaintext and what the cipher adds to it (256 bytes at most).
        EXPECT_LE(length, TlsSession::kMaxRecordBytes + 256);
    }
    EXPECT_GT(records[0], TlsSession::kMaxRecordBytes);
    EXPECT_GT(records[1], TlsSession::kMaxRecordBytes);
}

// Bytes that are not TLS fail the handshake, whether the intake had read them or they come from
// the socket, and every later call fails too.
TEST_F(TlsSessionTest, BytesThatAreNotTlsFail) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string not_hello("\x16\x03\x01\x00\x05zzzzz", 10);
    const struct {
        const char* name;
        std::string already_read;
        std::string from_socket;
    } cases[] = {
        {"request read before", request, ""},
        {"request from the socket", "", request},
        {"a handshake record that is no hello", not_hello.substr(0, 3), not_hello.substr(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        session_ = std::make_unique<TlsSession>(test_certificate().context->native_handle(),
                                                server_.native_handle(), c.already_read);
        if (!c.from_socket.empty()) {
            send_raw(c.from_socket);
        }
        EXPECT_EQ(drive([&] { return session_->handshake(); }).status, Status::failed);
        EXPECT_NE(session_->failure_code(), 0u);
        std::string got(16, '\0');
        EXPECT_EQ(session_->read(got.data(), got.size()).status, Status::failed);
        const platform::SendBuffer buffer{"x", 1};
        EXPECT_EQ(session_->write(&buffer, 1).status, Status::failed);
        EXPECT_EQ(session_->shutdown().status, Status::failed);
    }
}

// Waits for the socket in a thread of its own, at most until the deadline.
bool poll_socket(tcp::socket& socket, short events, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return false;
    }
    pollfd entry{socket.native_handle(), events, 0};
    return ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 100))) >= 0;
}

// The connection's reader and a writer call the session from two threads at once, as the
// strand and the hub's thread will: each gets its bytes whole.
TEST_F(TlsSessionTest, AReaderAndAWriterOnTwoThreads) {
    connect(16384);
    ASSERT_NO_FATAL_FAILURE(handshake());
    const std::string inbound = pattern(300000, 11);
    const std::string outbound = pattern(300000, 12);
    const auto deadline = Clock::now() + 20s;

    std::string read_by_server;
    Status reader_end = Status::want_read;
    std::thread reader([&] {
        std::string chunk(4096, '\0');
        while (read_by_server.size() < inbound.size() && Clock::now() < deadline) {
            const TlsSession::Result result = session_->read(chunk.data(), chunk.size());
            if (result.status == Status::done) {
                read_by_server.append(chunk, 0, result.bytes);
            } else if (result.status == Status::want_read) {
                poll_socket(server_, POLLIN, deadline);
            } else {
                reader_end = result.status;
                return;
            }
        }
        reader_end = Status::done;
    });
    Status writer_end = Status::want_write;
    std::thread writer([&] {
        // Messages of 1,000 bytes, one write call each, as a connection's frames go.
        std::size_t taken = 0;
        while ((taken < outbound.size() || session_->has_unsent_output()) &&
               Clock::now() < deadline) {
            const platform::SendBuffer buffer{outbound.data() + taken,
                                              std::min<std::size_t>(1000, outbound.size() - taken)};
            const TlsSession::Result result = taken < outbound.size()
                                                  ? session_->write(&buffer, 1)
                                                  : session_->send_pending_output();
            taken += result.bytes;
            if (result.status == Status::want_write) {
                poll_socket(server_, POLLOUT, deadline);
            } else if (result.status != Status::done) {
                writer_end = result.status;
                return;
            }
        }
        writer_end = Status::done;
    });

    auto sent = client_op();
    net::async_write(client(), net::buffer(inbound), complete(sent));
    std::string got;
    auto received = client_op();
    net::async_read(client(), net::dynamic_buffer(got), net::transfer_exactly(outbound.size()),
                    complete(received));
    io_.restart();
    while (!(sent->done && received->done) && Clock::now() < deadline) {
        io_.run_one_until(deadline);
    }
    reader.join();
    writer.join();
    EXPECT_EQ(reader_end, Status::done);
    EXPECT_EQ(writer_end, Status::done);
    EXPECT_TRUE(read_by_server == inbound);
    EXPECT_TRUE(received->done && !received->ec);
    EXPECT_TRUE(got == outbound);
}

// The transport's operations over the session: a handshake, a read of what has already arrived
// and a close_notify, each completed through the executor even when nothing was waited for.
TEST_F(TlsSessionTest, TheTransportsOperationsCompleteThroughTheExecutor) {
    connect();
    auto hello = client_op();
    client().async_handshake(ssl::stream_base::client, complete(hello));
    ASSERT_TRUE(wait(net::socket_base::wait_read, Clock::now() + 5s));
    std::string first(5, '\0');
    net::read(server_, net::buffer(first));
    ClientTransport transport(std::move(server_));
    transport.start_tls(*test_certificate().context, first);

    auto handshake = client_op();
    transport.async_handshake(complete(handshake));
    EXPECT_FALSE(handshake->done);
    ASSERT_TRUE(run_until(*handshake));
    ASSERT_FALSE(handshake->ec) << handshake->ec.message();
    ASSERT_TRUE(run_until(*hello));

    auto sent = client_op();
    net::async_write(client(), net::buffer(std::string_view("hello")), complete(sent));
    ASSERT_TRUE(run_until(*sent));
    auto readable = client_op();
    transport.socket().async_wait(net::socket_base::wait_read, complete(readable));
    ASSERT_TRUE(run_until(*readable));
    std::string got(16, '\0');
    auto read = client_op();
    transport.async_read_some(net::buffer(got), complete(read));
    EXPECT_FALSE(read->done);
    ASSERT_TRUE(run_until(*read));
    EXPECT_EQ(got.substr(0, read->bytes), "hello");

    auto written = client_op();
    transport.async_write_some(net::buffer(std::string_view("world")), complete(written));
    EXPECT_FALSE(written->done);
    ASSERT_TRUE(run_until(*written));
    EXPECT_EQ(written->bytes, 5u);

    auto shutdown = client_op();
    transport.async_shutdown(complete(shutdown));
    EXPECT_FALSE(shutdown->done);
    ASSERT_TRUE(run_until(*shutdown));
    EXPECT_FALSE(shutdown->ec);
    std::string rest;
    auto end = client_op();
    net::async_read(client(), net::dynamic_buffer(rest), complete(end));
    ASSERT_TRUE(run_until(*end));
    EXPECT_EQ(rest, "world");
    EXPECT_EQ(end->ec, net::error::eof);
}

}  // namespace
}  // namespace pairhub::test
