#include <boost/asio/post.hpp>

#include "net/intake.h"
#include "net/signaling_server.h"

namespace pairhub {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Failures that repeat at once for as long as the system lacks descriptors or memory.
bool is_resource_exhaustion(const boost::system::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

void SignalingServer::accept_next() {
    // Every connection gets a strand of its own: its operations never run at the same time, and
    // different connections never wait on each other.
    acceptor_->async_accept(net::any_io_executor(net::make_strand(io_context_)),
                            [this](boost::system::error_code ec, tcp::socket socket) {
                                on_accept(ec, std::move(socket));
                            });
}

void SignalingServer::on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (stopping()) {
        // Also a client that connected while the stop began: closed unread and unanswered.
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (ec == net::error::operation_aborted) {
        return;
    }
    if (ec && is_resource_exhaustion(ec)) {
        accept_retry_timer_.expires_after(kAcceptRetryDelay);
        accept_retry_timer_.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec && !stopping()) {
                accept_next();
            }
        });
        return;
    }
    if (!ec) {
        start_intake(std::move(socket));
    }
    accept_next();
}

void SignalingServer::start_intake(tcp::socket socket) {
    const net::any_io_executor strand = socket.get_executor();
    auto intake = std::make_shared<IntakeSession>(*this, std::move(socket));
    net::post(strand, [intake] { intake->start(); });
}

}  // namespace pairhub
