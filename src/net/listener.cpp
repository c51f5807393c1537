#include <boost/asio/post.hpp>

#include "app/log_writer.h"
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
    // Every connection gets a strand of its own, on the next network thread's loop: its
    // operations never run at the same time, and different connections never wait on each other.
    net::io_context& loop = *network_loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % network_loops_.size();
    acceptor_->async_accept(net::any_io_executor(net::make_strand(loop)),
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
        refuse_without_descriptors();
        return;
    }
    if (!ec) {
        start_intake(std::move(socket));
    }
    accept_next();
}

// The clients waiting to be accepted would otherwise wait until they gave up, seconds later,
// and a new client from any machine with them. With the spare descriptor given up, each is
// accepted and closed at once: refused, but told so now. Logged once a minute, with a count.
void SignalingServer::refuse_without_descriptors() {
    spare_descriptor_.give_up();
    std::size_t refused = 0;
    while (refused < kMaxRefusedAtOnce) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor_->accept(ec);
        if (ec) {
            break;
        }
        socket.close(ec);
        ++refused;
    }
    const bool spare = spare_descriptor_.take();
    refusals_unlogged_ += refused;
    const auto now = std::chrono::steady_clock::now();
    if (refusals_unlogged_ > 0 && now - refusals_logged_at_ >= std::chrono::minutes(1)) {
        log_line("connections refused: no descriptor left for them (" +
                 std::to_string(refusals_unlogged_) + " since the last such line)");
        refusals_unlogged_ = 0;
        refusals_logged_at_ = now;
    }
    if (refused > 0 && spare) {
        accept_next();
        return;
    }
    accept_retry_timer_.expires_after(kAcceptRetryDelay);
    accept_retry_timer_.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && !stopping()) {
            accept_next();
        }
    });
}

// Each new connection counts against its address from here until it is closed; one the address
// may not have now is closed unread.
void SignalingServer::start_intake(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    AddressSlot slot;
    if (!ec && peer.address().is_v4()) {
        slot = addresses_.admit_connection(peer.address().to_v4());
    }
    if (!slot) {
        socket.close(ec);
        return;
    }
    const net::any_io_executor strand = socket.get_executor();
    auto intake = std::make_shared<IntakeSession>(*this, std::move(socket), std::move(slot));
    net::post(strand, [intake] { intake->start(); });
}

}  // namespace pairhub
