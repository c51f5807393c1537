#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform_listener.h"
#include "conn/client_addresses.h"
#include "conn/client_transport.h"
#include "conn/connection_events.h"
#include "conn/connection_registry.h"
#include "hub/signaling_hub.h"
#include "net/server_limits.h"

namespace pairhub {

class ClientConnection;
class IntakeSession;

// The server: the listening socket, the network threads, the registry of WebSocket clients, and
// the hub they report to. It starts and stops all of it, and wires the pieces together: the
// intake hands each upgraded connection to the registry, and each connection reports its input
// to the hub.
//
// Threads: start and stop run on the caller's thread (the main thread). The network threads run
// the accept loop, every intake, and each connection's reads and writes, one strand per
// connection; a network thread that brings input to the hub while nobody holds it runs the
// hub's passes for it (see SignalingHub).
//
// Each network thread runs an event loop of its own, and an accepted connection is given to the
// loops in turn, staying on its loop for life. A connection's work that is handed on (the
// library's completions, a read continued from what is already buffered) then runs on the thread
// that is already at it, where one loop shared by all threads would wake another thread to run
// it, a switch per message that costs more than the message.
class SignalingServer {
  public:
    explicit SignalingServer(std::string credentials_path, ServerLimits limits = {});
    ~SignalingServer();
    SignalingServer(const SignalingServer&) = delete;
    SignalingServer& operator=(const SignalingServer&) = delete;

    // The console's directory; empty disables the console. Set before start.
    void set_web_root(std::string web_root);
    const std::string& web_root() const { return web_root_; }
    // TLS on the same port, beside plain connections (refused with `tls_only`); a null context
    // turns it off. Set before start.
    void set_tls(std::shared_ptr<boost::asio::ssl::context> context, bool tls_only);
    boost::asio::ssl::context* tls_context() const { return tls_context_.get(); }
    bool tls_only() const { return tls_only_; }
    const ServerLimits& limits() const { return limits_; }
    // The hub; its hooks are set before start.
    SignalingHub& hub() { return hub_; }

    // Listens on 0.0.0.0:port and starts the threads; false (after logging why) when it cannot.
    bool start(int port);
    // Ends every connection and joins every thread the server started, within about two seconds
    // whatever the clients do. Harmless after a failed start.
    void stop();
    // The port the listening socket is bound to (the system's choice for port 0); 0 before start.
    unsigned short bound_port() const;
    // WebSocket clients registered and not yet released.
    std::size_t registered_connections() { return registry_.size(); }

    // --- used by the intake (network threads) ---

    bool stopping() const { return stop_requested_.load(); }
    // What each client address holds of the server.
    ClientAddresses& addresses() { return addresses_; }
    // A connection for the socket, reporting to this server's hub.
    std::shared_ptr<ClientConnection> make_connection(ClientTransport transport, AddressSlot slot);
    // Adds a connection whose handshake succeeded; false when the server is stopping.
    bool register_connection(const std::shared_ptr<ClientConnection>& connection);
    // Intakes in progress, so that stop can end them.
    bool track_intake(std::uint64_t id, const std::shared_ptr<IntakeSession>& intake);
    void untrack_intake(std::uint64_t id);
    std::uint64_t next_intake_id() { return next_intake_id_.fetch_add(1); }

  private:
    void accept_next();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    // With no descriptor left: refuses the waiting connections through the spare descriptor,
    // then accepts again (or after a pause, when even that did not help).
    void refuse_without_descriptors();
    void start_intake(boost::asio::ip::tcp::socket socket);
    void close_intakes();
    void say_going_away(const std::vector<std::shared_ptr<ClientConnection>>& connections);
    void going_away_finished();
    void wait_for_going_away(std::chrono::steady_clock::time_point deadline);
    void wait_for_network_threads();
    void network_thread_main(boost::asio::io_context& loop);

    const ServerLimits limits_;
    std::string web_root_;
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    bool tls_only_ = false;
    std::atomic<bool> stop_requested_{false};

    // Declared before everything that holds connections, which count against their address
    // until they are destroyed.
    ClientAddresses addresses_;
    // Declared before the hub, which keeps a reference to both.
    ConnectionRegistry registry_;
    ConnectionEvents connection_events_;
    SignalingHub hub_;
    std::atomic<std::uint64_t> next_connection_serial_{1};

    // One per network thread; the accept loop runs on the first. Their number is fixed at
    // construction.
    std::vector<std::unique_ptr<boost::asio::io_context>> network_loops_;
    // Accept strand only: the loop the next accepted connection goes to.
    std::size_t next_loop_ = 0;
    boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::ip::tcp::endpoint> listen_endpoint_;
    boost::asio::steady_timer accept_retry_timer_;
    // Accept strand only: the reserve for refusing connections with no descriptor left, and how
    // such refusals were last logged.
    platform::SpareDescriptor spare_descriptor_;
    std::chrono::steady_clock::time_point refusals_logged_at_{};
    std::size_t refusals_unlogged_ = 0;

    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        network_work_;
    std::vector<std::thread> network_threads_;

    // Closing handshakes that stop started and that have not ended: set by stop (main thread),
    // counted down from the connections' strands; guarded by going_away_mutex_.
    std::size_t going_away_pending_ = 0;
    std::mutex going_away_mutex_;
    std::condition_variable going_away_changed_;

    std::map<std::uint64_t, std::weak_ptr<IntakeSession>> intakes_;
    std::mutex intakes_mutex_;
    std::atomic<std::uint64_t> next_intake_id_{1};
};

}  // namespace pairhub
