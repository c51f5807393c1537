// idle: many connections that only stay open, taking whatever the server sends.

#include <boost/beast/websocket/error.hpp>

#include "load_common.h"

namespace load {
namespace {

struct IdleOptions {
    Target target;
    long long clients = 0;
    long long in_flight = 64;
    Millis handshake_limit{10'000};
    Millis connect_phase_limit{120'000};
    Millis hold{20'000};
    Millis close_limit{5'000};
    bool expect_server_stop = false;
};

// Phases: connect every client (at most `in_flight` handshakes at once), hold them open with a
// read outstanding so the server's pings are taken, then close them all. Each phase ends on its
// own deadline at the latest.
class IdleRun : public LoadClient::Events {
  public:
    IdleRun(net::io_context& io, IdleOptions options)
        : io_(io),
          options_(std::move(options)),
          phase_timer_(io),
          outcome_(io),
          first_after_hold_(static_cast<std::size_t>(options_.clients)) {}

    void start() {
        outcome_.on_interrupt([this] { on_interrupt(); });
        clients_.reserve(static_cast<std::size_t>(options_.clients));
        for (long long i = 0; i < options_.clients; ++i) {
            clients_.push_back(
                std::make_shared<LoadClient>(io_, options_.target, *this, clients_.size()));
        }
        report("subcommand", "idle");
        report("target", options_.target.host_header);
        report("clients_requested", options_.clients);
        connect_started_ = Clock::now();
        arm_phase_timer(options_.connect_phase_limit, [this] { end_connect_phase_early(); });
        launch_more();
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        --in_flight_;
        if (ec) {
            ++failed_;
            if (first_failure_.empty()) {
                first_failure_ = ec.message();
            }
        } else {
            ++connected_;
            ++open_;
            handshake_ms_.push_back(to_ms(client.handshake_time()));
        }
        if (phase_ == Phase::connecting) {
            launch_more();
            if (in_flight_ == 0 && (launched_ == clients_.size() || connect_cut_short_)) {
                finish_connect_phase();
            }
        }
    }

    void on_message(LoadClient& client) override {
        ++messages_;
        if (phase_ != Phase::holding) {
            return;
        }
        auto& first = first_after_hold_[client.index()];
        if (first != Clock::time_point{}) {
            return;
        }
        first = Clock::now();
        if (earliest_first_message_ == Clock::time_point{}) {
            earliest_first_message_ = first;
        }
        if (++clients_with_message_ == connected_) {
            // Every client existed before this round of server messages went out, so the
            // spread is how long the server took to reach them all.
            report_ms("first_message_all_ms", to_ms(first - hold_started_));
            report_ms("first_message_spread_ms", to_ms(first - earliest_first_message_));
        }
    }

    void on_lost(LoadClient&, boost::system::error_code ec) override {
        --open_;
        ++lost_;
        if (ec == websocket::error::closed) {
            ++lost_with_close_frame_;
        } else if (first_loss_reason_.empty()) {
            first_loss_reason_ = ec.message();
        }
        const long long now_us = unix_us_now();
        if (first_loss_us_ == 0) {
            first_loss_us_ = now_us;
        }
        last_loss_us_ = now_us;
        if (phase_ == Phase::holding && open_ == 0) {
            phase_timer_.cancel();
            finish_hold("server_closed_all");
        }
    }

    void on_closed(LoadClient&, boost::system::error_code ec) override {
        --closing_;
        if (ec) {
            ++close_failed_;
        } else {
            ++closed_clean_;
        }
        if (phase_ == Phase::closing && closing_ == 0) {
            finish_run();
        }
    }

  private:
    enum class Phase { connecting, holding, closing, finished };

    template <class Handler>
    void arm_phase_timer(Millis limit, Handler handler) {
        phase_timer_.expires_after(limit);
        phase_timer_.async_wait([handler](boost::system::error_code ec) {
            if (!ec) {
                handler();
            }
        });
    }

    void launch_more() {
        while (!connect_cut_short_ && in_flight_ < options_.in_flight &&
               launched_ < clients_.size()) {
            ++in_flight_;
            clients_[launched_++]->open(options_.handshake_limit, options_.close_limit);
        }
    }

    void end_connect_phase_early() {
        connect_cut_short_ = true;
        for (const auto& client : clients_) {
            if (client->state() == LoadClient::State::connecting) {
                client->abort();
            }
        }
        if (in_flight_ == 0) {
            finish_connect_phase();
        }
    }

    void finish_connect_phase() {
        phase_timer_.cancel();
        const Clock::duration took = Clock::now() - connect_started_;
        report("clients_connected", connected_);
        report("clients_failed", failed_ + static_cast<long long>(clients_.size() - launched_));
        if (!first_failure_.empty()) {
            report("first_failure", first_failure_);
        }
        report_ms("connect_all_ms", to_ms(took));
        if (connected_ > 0) {
            std::sort(handshake_ms_.begin(), handshake_ms_.end());
            report("connect_rate_per_s",
                   std::llround(connected_ / std::max(to_ms(took) / 1000.0, 1e-6)));
            report_ms("handshake_p50_ms", percentile(handshake_ms_, 50));
            report_ms("handshake_p99_ms", percentile(handshake_ms_, 99));
            report_ms("handshake_max_ms", handshake_ms_.back());
        }
        report("client_rss_kib", own_rss_kib());
        if (open_ == 0 || interrupted_) {
            start_closing(interrupted_ ? "interrupted" : "nothing_open");
            return;
        }
        phase_ = Phase::holding;
        hold_started_ = Clock::now();
        arm_phase_timer(options_.hold, [this] { finish_hold("hold_elapsed"); });
    }

    void finish_hold(const char* reason) {
        report_ms("hold_ms", to_ms(Clock::now() - hold_started_));
        start_closing(reason);
    }

    void start_closing(const char* reason) {
        phase_ = Phase::closing;
        report("hold_end", reason);
        close_started_ = Clock::now();
        for (const auto& client : clients_) {
            if (client->state() == LoadClient::State::open) {
                ++closing_;
                client->close();
            }
        }
        if (closing_ == 0) {
            finish_run();
            return;
        }
        // The WebSocket layer bounds each close; this is the backstop should one hang anyway.
        arm_phase_timer(options_.close_limit + Millis(1000), [this] {
            for (const auto& client : clients_) {
                client->abort();
            }
        });
    }

    void on_interrupt() {
        interrupted_ = true;
        if (phase_ == Phase::connecting) {
            end_connect_phase_early();
        } else if (phase_ == Phase::holding) {
            phase_timer_.cancel();
            finish_hold("interrupted");
        }
    }

    void finish_run() {
        phase_ = Phase::finished;
        phase_timer_.cancel();

        report("messages_received", messages_);
        report("closed_by_server", lost_);
        if (lost_ > 0) {
            report("closed_by_server_with_close_frame", lost_with_close_frame_);
            if (!first_loss_reason_.empty()) {
                report("closed_by_server_first_reason", first_loss_reason_);
            }
            report("server_close_first_unix_us", first_loss_us_);
            report("server_close_last_unix_us", last_loss_us_);
            report_ms("server_close_spread_ms", (last_loss_us_ - first_loss_us_) / 1000.0);
        }
        if (closed_clean_ + close_failed_ > 0) {
            report_ms("close_all_ms", to_ms(Clock::now() - close_started_));
            report("closed_clean", closed_clean_);
            report("close_failed", close_failed_);
        }

        const bool all_connected = connected_ == options_.clients;
        const bool losses_as_expected =
            options_.expect_server_stop ? (lost_ == connected_) : (lost_ == 0);
        outcome_.finish(all_connected && losses_as_expected && !interrupted_);
    }

    net::io_context& io_;
    const IdleOptions options_;
    net::steady_timer phase_timer_;
    RunOutcome outcome_;
    std::vector<std::shared_ptr<LoadClient>> clients_;

    Phase phase_ = Phase::connecting;
    bool connect_cut_short_ = false;
    bool interrupted_ = false;
    std::size_t launched_ = 0;
    long long in_flight_ = 0;
    long long connected_ = 0;
    long long failed_ = 0;
    long long open_ = 0;
    long long closing_ = 0;
    long long closed_clean_ = 0;
    long long close_failed_ = 0;
    long long lost_ = 0;
    long long lost_with_close_frame_ = 0;
    long long first_loss_us_ = 0;
    long long last_loss_us_ = 0;
    long long messages_ = 0;
    long long clients_with_message_ = 0;
    std::string first_failure_;
    std::string first_loss_reason_;
    std::vector<double> handshake_ms_;
    std::vector<Clock::time_point> first_after_hold_;
    Clock::time_point connect_started_{};
    Clock::time_point hold_started_{};
    Clock::time_point earliest_first_message_{};
    Clock::time_point close_started_{};
};

}  // namespace

int run_idle(Arguments& args) {
    IdleOptions options;
    options.target = parse_target(args);
    options.clients = args.integer("--clients", std::nullopt, 1, kMaxClients);
    options.in_flight = args.integer("--in-flight", 64, 1, kMaxInFlight);
    options.hold = seconds_to_ms(args.number("--hold", 20, 0, kMaxHoldSeconds));
    options.handshake_limit = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    options.connect_phase_limit = seconds_to_ms(args.number("--connect-timeout", 120, 1, 3600));
    options.close_limit = seconds_to_ms(args.number("--close-timeout", 5, 0.1, 120));
    options.expect_server_stop = args.flag("--expect-server-stop");
    args.require_all_used();
    ensure_descriptors(options.clients);

    // Everything runs on this thread: the figures are about the server, and one client thread
    // leaves the other core to it.
    net::io_context io(1);
    IdleRun run(io, options);
    run.start();
    // The backstop over all phases together; each phase has its own, tighter deadline.
    const Millis bound = options.connect_phase_limit + options.hold + options.close_limit +
                         options.handshake_limit + Millis(10'000);
    io.run_for(bound);
    if (!run.finished()) {
        report("result", "timeout");
        return 3;
    }
    return run.succeeded() ? 0 : 1;
}

}  // namespace load
