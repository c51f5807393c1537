#include "net/intake.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "app/log_share.h"
#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "net/console_files.h"
#include "net/plain_response.h"
#include "net/signaling_server.h"
#include "net/tls_only_response.h"

namespace pairhub {

namespace http = boost::beast::http;

IntakeSession::IntakeSession(SignalingServer& server, boost::asio::ip::tcp::socket socket,
                             AddressSlot address)
    : server_(server),
      id_(server.next_intake_id()),
      strand_(socket.get_executor()),
      transport_(std::move(socket)),
      address_(std::move(address)),
      deadline_(strand_) {
    // The parser's default limits: 8 KiB of header section, 1 MiB of body.
    parser_.emplace();
}

void IntakeSession::start() {
    if (!server_.track_intake(id_, shared_from_this())) {
        // The server is stopping: close without reading or writing anything.
        close_now();
        finished_ = true;
        return;
    }
    // One deadline for the TLS handshake and the request together: both are the client's to
    // send, and neither may hold the server longer than the intake timeout.
    arm_deadline();
    if (server_.tls_context() == nullptr) {
        read_request();
        return;
    }
    boost::beast::async_detect_ssl(
        transport_, buffer_, [self = shared_from_this()](boost::system::error_code ec, bool tls) {
            self->on_detected(ec, tls);
        });
}

void IntakeSession::on_detected(boost::system::error_code ec, bool tls) {
    if (finished_) {
        return;
    }
    if (ec) {
        drop();
        return;
    }
    if (!tls) {
        // What was read to tell is the start of the request.
        read_request();
        return;
    }
    if (!server_.addresses().admit_tls_handshake(address_.address())) {
        drop();
        return;
    }
    // What was read to tell is the start of the client's hello: the session reads it first.
    const auto received = buffer_.data();
    transport_.start_tls(
        *server_.tls_context(),
        std::string_view(static_cast<const char*>(received.data()), received.size()));
    buffer_ = {};
    transport_.async_handshake(
        [self = shared_from_this()](boost::system::error_code ec) { self->on_tls_handshake(ec); });
}

void IntakeSession::on_tls_handshake(boost::system::error_code ec) {
    if (finished_) {
        return;
    }
    if (ec) {
        // Not TLS after all, no protocol or cipher in common, or a client that gave up (a browser
        // that does not yet trust the certificate does): dropped without a log line, like a
        // request that is not HTTP.
        drop();
        return;
    }
    read_request();
}

void IntakeSession::read_request() {
    http::async_read(transport_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->on_request(ec);
                     });
}

void IntakeSession::abort() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        if (!self->finished_) {
            self->drop();
        }
    });
}

// Each phase (the request, then the answer or the handshake) gets the full intake timeout; an
// answer being taken gets it again after each part the client takes.
void IntakeSession::arm_deadline() {
    deadline_.expires_after(server_.limits().intake_timeout);
    deadline_.async_wait(
        [self = shared_from_this()](boost::system::error_code ec) { self->on_deadline(ec); });
}

void IntakeSession::on_deadline(boost::system::error_code ec) {
    // A wait that completed just before the deadline was moved on is not a timeout.
    if (ec || finished_ || deadline_.expiry() > std::chrono::steady_clock::now()) {
        return;
    }
    drop();
}

void IntakeSession::on_request(boost::system::error_code ec) {
    if (finished_) {
        return;
    }
    if (ec) {
        // Closed early, not HTTP, or over a limit: dropped without an answer or a log line.
        drop();
        return;
    }
    request_ = parser_->release();
    parser_.reset();
    buffer_ = {};  // bytes after the request are not part of anything the server answers

    if (server_.tls_only() && !transport_.is_tls()) {
        answer(make_tls_only_response(request_));
        return;
    }
    if (request_.count(http::field::upgrade) > 0) {
        upgrade();
        return;
    }
    if (server_.web_root().empty()) {
        answer(make_plain_response(http::status::not_found,
                                   "404 Not Found (console web root not configured)\n"));
        return;
    }
    answer(serve_console_file(request_, server_.web_root()));
}

void IntakeSession::answer(Response response) {
    response_ = std::move(response);
    serializer_.emplace(*response_);
    arm_deadline();
    write_answer();
}

void IntakeSession::write_answer() {
    http::async_write_some(
        transport_, *serializer_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t written) {
            self->on_answer_written(ec, written);
        });
}

// The deadline bounds a stall, not the whole answer: a client on a slow link that keeps taking
// bytes gets a large file, one that stops taking them is dropped.
void IntakeSession::on_answer_written(boost::system::error_code ec, std::size_t written) {
    if (finished_) {
        return;
    }
    if (!ec && !serializer_->is_done()) {
        if (written > 0) {
            arm_deadline();
        }
        write_answer();
        return;
    }
    if (!ec && transport_.is_tls()) {
        // The close_notify alert before our side ends, as TLS asks; the client's own alert is
        // not waited for, since nothing it sends now is read.
        transport_.async_shutdown(
            [self = shared_from_this()](boost::system::error_code) { self->end_answered(); });
        return;
    }
    end_answered();
}

void IntakeSession::end_answered() {
    if (finished_) {
        return;
    }
    boost::system::error_code ignored;
    transport_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    drop();
}

void IntakeSession::upgrade() {
    connection_ = server_.make_connection(std::move(transport_), std::move(address_));
    arm_deadline();
    connection_->accept(request_, [self = shared_from_this()](boost::system::error_code ec) {
        self->on_handshake(ec);
    });
}

void IntakeSession::on_handshake(boost::system::error_code ec) {
    std::shared_ptr<ClientConnection> connection = std::move(connection_);
    if (finished_) {
        // Timed out or stopped; the transport is already being closed.
        return;
    }
    if (ec) {
        const LogSource source(connection->remote_address);
        log_line("handshake failed: " + ec.message());
        connection->close_transport();
        finish();
        return;
    }
    finish();
    if (!server_.register_connection(connection)) {
        connection->close_transport();
        return;
    }
    connection->start_reading();
}

void IntakeSession::close_now() {
    if (connection_ != nullptr) {
        connection_->close_transport();
        return;
    }
    boost::system::error_code ignored;
    transport_.socket().close(ignored);
}

void IntakeSession::drop() {
    close_now();
    finish();
}

void IntakeSession::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    deadline_.cancel();
    server_.untrack_intake(id_);
}

}  // namespace pairhub
