#include <boost/asio/post.hpp>
#include <system_error>

#include "app/log_writer.h"
#include "app/platform_listener.h"
#include "conn/client_connection.h"
#include "hub/signaling_hub.h"
#include "net/intake.h"
#include "net/local_addresses.h"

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

bool SignalingHub::start(int port) {
    acceptor_ = std::make_unique<tcp::acceptor>(accept_strand_);
    const tcp::endpoint endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    acceptor_->open(tcp::v4(), ec);
    if (ec) {
        log_line("open failed: " + ec.message());
        return false;
    }
    platform::prepare_listening_socket(*acceptor_);
    acceptor_->bind(endpoint, ec);
    if (ec) {
        log_line("bind " + endpoint.address().to_string() + ":" + std::to_string(port) +
                 " failed: " + ec.message());
        return false;
    }
    acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        log_line("listen failed: " + ec.message());
        return false;
    }
    const tcp::endpoint local = acceptor_->local_endpoint(ec);
    listen_endpoint_ =
        std::make_unique<tcp::endpoint>(ec ? tcp::endpoint(net::ip::address_v4::any(), 0) : local);

    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        stop_requested_.store(false);
    }
    derivations_.before_each = before_derivation;
    table_writer_.before_each_save = before_table_save;
    const int workers = limits_.hub.derivation_workers > 0
                            ? limits_.hub.derivation_workers
                            : derivation_workers_for_machine(limits_.network_threads);
    if (!derivations_.start(workers) ||
        !table_writer_.start(credentials_, credentials_loaded_whole_)) {
        log_line("cannot start a server thread: no thread for password checks or saves");
        stop();
        return false;
    }
    try {
        network_work_.emplace(io_context_.get_executor());
        for (int i = 0; i < std::max(1, limits_.network_threads); ++i) {
            network_threads_.emplace_back([this] { network_thread_main(); });
        }
        hub_thread_ = std::thread([this] { hub_thread_main(); });
    } catch (const std::system_error& error) {
        log_line(std::string("cannot start a server thread: ") + error.what());
        stop();
        return false;
    }
    net::post(accept_strand_, [this] { accept_next(); });

    // With port 0 the operator needs the port the system chose, not the one asked for.
    const std::string shown_port = std::to_string(bound_port());
    log_line("signaling hub listening on ws://0.0.0.0:" + shown_port + " (all local interfaces)");
    if (!web_root_.empty()) {
        log_line("console served on the same port: http://0.0.0.0:" + shown_port + "/  (from " +
                 web_root_ + ")");
    }
    log_local_addresses();
    return true;
}

// A handler that throws (memory exhausted, say) costs that one operation, not the whole server.
void SignalingHub::network_thread_main() {
    for (;;) {
        try {
            io_context_.run();
            return;
        } catch (const std::exception& error) {
            log_line(std::string("network thread: unexpected failure: ") + error.what());
        }
    }
}

unsigned short SignalingHub::bound_port() const {
    return listen_endpoint_ ? listen_endpoint_->port() : 0;
}

void SignalingHub::accept_next() {
    // Every connection gets a strand of its own: its operations never run at the same time, and
    // different connections never wait on each other.
    acceptor_->async_accept(net::any_io_executor(net::make_strand(io_context_)),
                            [this](boost::system::error_code ec, tcp::socket socket) {
                                on_accept(ec, std::move(socket));
                            });
}

void SignalingHub::on_accept(boost::system::error_code ec, tcp::socket socket) {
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

void SignalingHub::start_intake(tcp::socket socket) {
    const net::any_io_executor strand = socket.get_executor();
    auto intake = std::make_shared<IntakeSession>(*this, std::move(socket));
    net::post(strand, [intake] { intake->start(); });
}

bool SignalingHub::track_intake(std::uint64_t id, const std::shared_ptr<IntakeSession>& intake) {
    std::lock_guard<std::mutex> lock(intakes_mutex_);
    if (stopping()) {
        return false;
    }
    intakes_.emplace(id, intake);
    return true;
}

void SignalingHub::untrack_intake(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(intakes_mutex_);
    intakes_.erase(id);
}

void SignalingHub::close_intakes() {
    std::vector<std::shared_ptr<IntakeSession>> running;
    {
        std::lock_guard<std::mutex> lock(intakes_mutex_);
        for (const auto& [id, weak] : intakes_) {
            if (auto intake = weak.lock()) {
                running.push_back(std::move(intake));
            }
        }
    }
    for (const auto& intake : running) {
        intake->abort();
    }
}

void SignalingHub::stop() {
    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        stop_requested_.store(true);
    }
    hub_cv_.notify_all();

    // From here on no connection is accepted, tracked or registered: each of those checks the
    // flag under the lock that this sequence takes after setting it.
    if (acceptor_ != nullptr) {
        net::post(accept_strand_, [this] {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
            accept_retry_timer_.cancel();
        });
    }
    close_intakes();
    std::vector<std::shared_ptr<ClientConnection>> registered;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        for (const auto& [serial, connection] : connections_) {
            registered.push_back(connection);
        }
    }
    // Every open WebSocket client is told the server is going away, then given a short grace to
    // finish the closing handshake; the hub thread ends meanwhile. Whatever is still open after
    // that is closed at once, answered or not.
    const auto going_away_deadline = std::chrono::steady_clock::now() + kGoingAwayGrace;
    say_going_away(registered);
    if (hub_thread_.joinable()) {
        hub_thread_.join();
    }
    {
        // A network thread may still hold the hub; it lets go at its next look at the flag, and
        // nobody takes it after that.
        std::unique_lock<std::mutex> lock(hub_mutex_);
        hub_cv_.wait(lock, [this] { return !hub_taken_; });
    }
    // A check or save under way ends in milliseconds; what is still queued is dropped unanswered
    // along with its connection, and changes nothing.
    derivations_.stop();
    table_writer_.stop();
    wait_for_going_away(going_away_deadline);
    for (const auto& connection : registered) {
        connection->close_transport();
    }
    wait_for_network_threads();
    if (acceptor_ != nullptr) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }

    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        ready_connections_.clear();
        completions_.clear();
    }
    // The hub thread has ended and nobody holds the hub: what it kept is the main thread's now.
    turns_.clear();
    unflushed_.clear();
    waiting_ = WaitingWork{};
    {
        std::lock_guard<std::mutex> lock(intakes_mutex_);
        intakes_.clear();
    }
}

void SignalingHub::say_going_away(
    const std::vector<std::shared_ptr<ClientConnection>>& connections) {
    {
        std::lock_guard<std::mutex> lock(going_away_mutex_);
        going_away_pending_ = connections.size();
    }
    for (const auto& connection : connections) {
        connection->say_going_away();
    }
}

void SignalingHub::going_away_finished() {
    std::lock_guard<std::mutex> lock(going_away_mutex_);
    if (going_away_pending_ > 0 && --going_away_pending_ == 0) {
        going_away_changed_.notify_all();
    }
}

// Returns as soon as every handshake has ended: a stop whose clients all answered, or that had
// none, does not wait out the grace.
void SignalingHub::wait_for_going_away(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(going_away_mutex_);
    going_away_changed_.wait_until(lock, deadline, [this] { return going_away_pending_ == 0; });
}

// The closed sockets cancel every operation, so the network threads normally run out of work at
// once. Whatever is still running after the grace period is cut off: stop has a time bound.
void SignalingHub::wait_for_network_threads() {
    network_work_.reset();
    if (network_threads_.empty()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!io_context_.stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    io_context_.stop();
    for (std::thread& thread : network_threads_) {
        thread.join();
    }
    network_threads_.clear();
}

}  // namespace pairhub
