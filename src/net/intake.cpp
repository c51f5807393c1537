#include "net/intake.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "net/console_files.h"
#include "net/plain_response.h"
#include "net/signaling_server.h"

namespace pairhub {

namespace http = boost::beast::http;

IntakeSession::IntakeSession(SignalingServer& server, boost::asio::ip::tcp::socket socket)
    : server_(server),
      id_(server.next_intake_id()),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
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
    arm_deadline();
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->on_request(ec);
                     });
}

void IntakeSession::abort() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        if (!self->finished_) {
            self->close_now();
            self->finish();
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
    close_now();
    finish();
}

void IntakeSession::on_request(boost::system::error_code ec) {
    if (finished_) {
        return;
    }
    if (ec) {
        // Closed early, not HTTP, or over a limit: dropped without an answer or a log line.
        close_now();
        finish();
        return;
    }
    request_ = parser_->release();
    parser_.reset();
    buffer_ = {};  // bytes after the request are not part of anything the server answers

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
        socket_, *serializer_,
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
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    close_now();
    finish();
}

void IntakeSession::upgrade() {
    connection_ = server_.make_connection(std::move(socket_));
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
    socket_.close(ignored);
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
