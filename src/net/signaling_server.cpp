#include "net/signaling_server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <system_error>

#include "app/log_share.h"
#include "app/log_writer.h"
#include "app/platform_listener.h"
#include "conn/client_connection.h"
#include "net/intake.h"
#include "net/local_addresses.h"

namespace pairhub {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::vector<std::unique_ptr<net::io_context>> make_network_loops(int threads) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (int i = 0; i < std::max(1, threads); ++i) {
        // Run by one thread: the loop's own queue needs no hand-over between threads.
        loops.push_back(std::make_unique<net::io_context>(1));
        // A timer makes the loop open what it waits on (its descriptors, on most systems) now,
        // with the server, not when its first connection comes.
        net::steady_timer opens_the_loop(*loops.back());
    }
    return loops;
}

}  // namespace

SignalingServer::SignalingServer(std::string credentials_path, ServerLimits limits)
    : limits_(limits),
      addresses_(limits.address),
      hub_(std::move(credentials_path), limits.hub, limits.network_threads, registry_),
      network_loops_(make_network_loops(limits.network_threads)),
      accept_strand_(net::make_strand(*network_loops_.front())),
      accept_retry_timer_(accept_strand_) {
    connection_events_.input_ready = [this](std::shared_ptr<ClientConnection> connection) {
        hub_.connection_ready(std::move(connection));
    };
    connection_events_.going_away_finished = [this] { going_away_finished(); };
    connection_events_.stopping = [this] { return stopping(); };
}

SignalingServer::~SignalingServer() {
    stop();
}

void SignalingServer::set_web_root(std::string web_root) {
    web_root_ = std::move(web_root);
}

void SignalingServer::set_tls(std::shared_ptr<net::ssl::context> context, bool tls_only) {
    tls_context_ = std::move(context);
    tls_only_ = tls_context_ != nullptr && tls_only;
}

bool SignalingServer::start(int port) {
    acceptor_ = std::make_unique<tcp::acceptor>(accept_strand_);
    const tcp::endpoint endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    acceptor_->open(tcp::v4(), ec);
    if (ec) {
        log_line("open failed: " + ec.message());
        return false;
    }
    platform::prepare_listening_socket(*acceptor_);
    // The accepts that refuse connections with no descriptor left must not wait; the usual
    // asynchronous accepts are unaffected.
    acceptor_->non_blocking(true, ec);
    spare_descriptor_.take();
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

    stop_requested_.store(false);
    set_log_share(limits_.address.log_bytes_per_second, limits_.address.log_burst_bytes);
    if (!hub_.start()) {
        stop();
        return false;
    }
    try {
        for (const auto& loop : network_loops_) {
            network_work_.push_back(net::make_work_guard(*loop));
        }
        for (const auto& loop : network_loops_) {
            network_threads_.emplace_back([this, &loop = *loop] { network_thread_main(loop); });
        }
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
    if (tls_context_ != nullptr) {
        log_line("TLS on the same port: wss://0.0.0.0:" + shown_port +
                 (web_root_.empty() ? std::string() : " and https://0.0.0.0:" + shown_port + "/"));
    }
    if (tls_only_) {
        log_line(
            "plain connections refused (--tls-only): ws:// upgrades are answered 403, "
            "http:// requests are sent to https://");
    }
    log_local_addresses();
    return true;
}

// A handler that throws (memory exhausted, say) costs that one operation, not the whole server.
void SignalingServer::network_thread_main(net::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& error) {
            log_line(std::string("network thread: unexpected failure: ") + error.what());
        }
    }
}

unsigned short SignalingServer::bound_port() const {
    return listen_endpoint_ ? listen_endpoint_->port() : 0;
}

std::shared_ptr<ClientConnection> SignalingServer::make_connection(ClientTransport transport,
                                                                   AddressSlot slot) {
    return std::make_shared<ClientConnection>(std::move(transport), std::move(slot),
                                              next_connection_serial_++, limits_.connection,
                                              connection_events_);
}

bool SignalingServer::register_connection(const std::shared_ptr<ClientConnection>& connection) {
    return registry_.add(connection);
}

bool SignalingServer::track_intake(std::uint64_t id, const std::shared_ptr<IntakeSession>& intake) {
    std::lock_guard<std::mutex> lock(intakes_mutex_);
    if (stopping()) {
        return false;
    }
    intakes_.emplace(id, intake);
    return true;
}

void SignalingServer::untrack_intake(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(intakes_mutex_);
    intakes_.erase(id);
}

void SignalingServer::close_intakes() {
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

void SignalingServer::stop() {
    // From here on no connection is accepted, tracked or registered: each of those checks the
    // flag, or the registry's own, under the lock that this sequence takes after setting it.
    stop_requested_.store(true);
    hub_.begin_stop();
    if (acceptor_ != nullptr) {
        net::post(accept_strand_, [this] {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
            accept_retry_timer_.cancel();
        });
    }
    close_intakes();
    const std::vector<std::shared_ptr<ClientConnection>> registered = registry_.close();
    // Every open WebSocket client is told the server is going away, then given a short grace to
    // finish the closing handshake; the hub's threads end meanwhile. Whatever is still open after
    // that is closed at once, answered or not.
    const auto going_away_deadline = std::chrono::steady_clock::now() + kGoingAwayGrace;
    say_going_away(registered);
    hub_.finish_stop();
    wait_for_going_away(going_away_deadline);
    for (const auto& connection : registered) {
        connection->close_transport();
    }
    wait_for_network_threads();
    if (acceptor_ != nullptr) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    registry_.clear();
    spare_descriptor_.give_up();
    // What was held back of each address's lines is reported before the server's last lines.
    log_suppressed_summaries();
    // Every thread that could hold the hub has ended: what it kept is the main thread's now.
    hub_.forget_work();
    {
        std::lock_guard<std::mutex> lock(intakes_mutex_);
        intakes_.clear();
    }
}

void SignalingServer::say_going_away(
    const std::vector<std::shared_ptr<ClientConnection>>& connections) {
    {
        std::lock_guard<std::mutex> lock(going_away_mutex_);
        going_away_pending_ = connections.size();
    }
    for (const auto& connection : connections) {
        connection->say_going_away();
    }
}

void SignalingServer::going_away_finished() {
    std::lock_guard<std::mutex> lock(going_away_mutex_);
    if (going_away_pending_ > 0 && --going_away_pending_ == 0) {
        going_away_changed_.notify_all();
    }
}

// Returns as soon as every handshake has ended: a stop whose clients all answered, or that had
// none, does not wait out the grace.
void SignalingServer::wait_for_going_away(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(going_away_mutex_);
    going_away_changed_.wait_until(lock, deadline, [this] { return going_away_pending_ == 0; });
}

// The closed sockets cancel every operation, so the network threads normally run out of work at
// once. Whatever is still running after the grace period is cut off: stop has a time bound.
void SignalingServer::wait_for_network_threads() {
    network_work_.clear();
    if (network_threads_.empty()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    const auto all_stopped = [this] {
        return std::all_of(network_loops_.begin(), network_loops_.end(),
                           [](const auto& loop) { return loop->stopped(); });
    };
    while (!all_stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const auto& loop : network_loops_) {
        loop->stop();
    }
    for (std::thread& thread : network_threads_) {
        thread.join();
    }
    network_threads_.clear();
}

}  // namespace pairhub
