// handshakes: how many new connections a second the server takes in, and what each costs it.
// With --tls every connection pays for a full TLS handshake before its upgrade; without, the
// same connections over ws:// give the figure to compare with.

#include "load_common.h"

namespace load {
namespace {

struct HandshakeOptions {
    Target target;
    ServerProbe server{0};
    long long connections = 5'000;
    long long in_flight = 16;
    Millis handshake_limit{10'000};
    Millis run_limit{120'000};
};

// Connections, at most `in_flight` under way at once: TCP connect, TLS handshake (wss:// only),
// WebSocket upgrade. The moment the upgrade is answered the tool drops the connection, with no
// closing handshake and no TLS close_notify, as a client that goes away does: each connection is
// exactly one handshake, and the server's CPU time per handshake covers its whole life on the
// server, accept and teardown included. Nothing is joined, so the hub plays no part.
class HandshakeRun : public LoadClient::Events {
  public:
    HandshakeRun(net::io_context& io, HandshakeOptions options)
        : io_(io),
          options_(std::move(options)),
          timer_(io),
          outcome_(io),
          slots_(static_cast<std::size_t>(options_.in_flight)) {
        const auto count = static_cast<std::size_t>(options_.connections);
        total_ms_.reserve(count);
        connect_ms_.reserve(count);
        tls_ms_.reserve(count);
        upgrade_ms_.reserve(count);
        for (std::size_t i = slots_.size(); i-- > 0;) {
            free_slots_.push_back(i);
        }
    }

    void start() {
        outcome_.on_interrupt([this] {
            interrupted_ = true;
            stop();
        });
        report("subcommand", "handshakes");
        report("target", options_.target.host_header);
        report("scheme", options_.target.tls ? "wss" : "ws");
        report("connections_requested", options_.connections);
        report("in_flight", options_.in_flight);
        cpu_before_ = options_.server.sample().cpu_ticks;
        own_cpu_before_ = own_cpu_us();
        started_ = Clock::now();
        timer_.expires_after(options_.run_limit);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && !over_) {
                timed_out_ = true;
                stop();
            }
        });
        launch();
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        if (!owns(client)) {
            return;
        }
        if (ec) {
            ++failed_;
            if (first_failure_.empty()) {
                first_failure_ =
                    (stopping_ ? "stopped by the tool: " : "handshake: ") + ec.message();
            }
        } else {
            ++done_;
            total_ms_.push_back(to_ms(client.handshake_time()));
            connect_ms_.push_back(to_ms(client.connect_time()));
            tls_ms_.push_back(to_ms(client.tls_time()));
            upgrade_ms_.push_back(to_ms(client.upgrade_time()));
            // The read the client starts next fails at once on the closed socket and reports as
            // lost, which is ignored: the slot is free by then.
            client.abort();
        }
        release(client);
    }

    void on_message(LoadClient&) override {}
    void on_lost(LoadClient&, boost::system::error_code) override {}
    void on_closed(LoadClient&, boost::system::error_code) override {}

  private:
    bool owns(LoadClient& client) const { return slots_[client.index()].get() == &client; }

    void release(LoadClient& client) {
        // The client object lives on until its pending operations have reported.
        slots_[client.index()].reset();
        free_slots_.push_back(client.index());
        --active_;
        launch();
    }

    void launch() {
        while (!stopping_ && launched_ < options_.connections && !free_slots_.empty()) {
            const std::size_t index = free_slots_.back();
            free_slots_.pop_back();
            slots_[index] = std::make_shared<LoadClient>(io_, options_.target, *this, index);
            ++launched_;
            ++active_;
            slots_[index]->open(options_.handshake_limit, options_.handshake_limit);
        }
        if (active_ == 0 && (stopping_ || launched_ == options_.connections)) {
            finish_run();
        }
    }

    void stop() {
        stopping_ = true;
        for (const auto& client : slots_) {
            if (client) {
                client->abort();
            }
        }
    }

    static void report_spread(const std::string& name, std::vector<double>& ms) {
        if (ms.empty()) {
            return;
        }
        std::sort(ms.begin(), ms.end());
        report_fixed(name + "_p50_ms", percentile(ms, 50), 3);
        report_fixed(name + "_p99_ms", percentile(ms, 99), 3);
        report_fixed(name + "_max_ms", ms.back(), 3);
    }

    void finish_run() {
        if (over_) {
            return;
        }
        over_ = true;
        timer_.cancel();
        const double took_us = std::max(to_us(Clock::now() - started_), 1.0);
        const double own_cpu = own_cpu_us() - own_cpu_before_;
        const long long cpu_after = options_.server.sample().cpu_ticks;
        const double done = std::max(static_cast<double>(done_), 1.0);
        report("handshakes_done", done_);
        report("handshakes_failed", failed_ + (options_.connections - launched_));
        if (!first_failure_.empty()) {
            report("first_failure", first_failure_);
        }
        report_ms("handshakes_ms", took_us / 1000);
        report("handshakes_per_s", std::llround(static_cast<double>(done_) / took_us * 1e6));
        report_spread("handshake", total_ms_);
        report_spread("connect", connect_ms_);
        if (options_.target.tls) {
            report_spread("tls", tls_ms_);
        }
        report_spread("upgrade", upgrade_ms_);
        report_ms("tool_cpu_pct", 100 * own_cpu / took_us);
        report_ms("tool_cpu_us_per_handshake", own_cpu / done);
        if (cpu_before_ >= 0 && cpu_after >= 0 && done_ > 0) {
            const double server_us = ticks_to_us(cpu_after - cpu_before_);
            report("server_cpu_ticks", cpu_after - cpu_before_);
            report_ms("server_cpu_pct", 100 * server_us / took_us);
            report_ms("server_cpu_us_per_handshake", server_us / done);
        }
        outcome_.finish(done_ == options_.connections && failed_ == 0 && !timed_out_ &&
                        !interrupted_);
    }

    net::io_context& io_;
    const HandshakeOptions options_;
    net::steady_timer timer_;
    RunOutcome outcome_;
    std::vector<std::shared_ptr<LoadClient>> slots_;
    std::vector<std::size_t> free_slots_;
    Clock::time_point started_{};
    long long cpu_before_ = -1;
    double own_cpu_before_ = 0;
    bool stopping_ = false;
    bool over_ = false;
    bool timed_out_ = false;
    bool interrupted_ = false;
    long long launched_ = 0;
    long long active_ = 0;
    long long done_ = 0;
    long long failed_ = 0;
    std::string first_failure_;
    std::vector<double> total_ms_;
    std::vector<double> connect_ms_;
    std::vector<double> tls_ms_;
    std::vector<double> upgrade_ms_;
};

}  // namespace

int run_handshakes(Arguments& args) {
    HandshakeOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.connections = args.integer("--connections", 5'000, 1, 1'000'000);
    options.in_flight = args.integer("--in-flight", 16, 1, kMaxInFlight);
    options.handshake_limit = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    options.run_limit = seconds_to_ms(args.number("--timeout", 120, 1, 3600));
    args.require_all_used();
    ensure_descriptors(options.in_flight);
    const Millis bound = options.run_limit + options.handshake_limit + Millis(10'000);
    return drive<HandshakeRun>(std::move(options), bound);
}

}  // namespace load
