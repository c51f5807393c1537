// storm: many devices coming back at once, each to its own protected stream, as after a restart
// of the server or of a network everyone shares. The credential table already holds every
// stream (bench/make_credential_table.cpp writes it), so each join costs the server one key
// derivation on its decision thread and nothing else; the figure is how long the last device
// waits, and what an unrelated pair's relaying goes through meanwhile.
//
// Before the storm a probe times a few protected joins and a few open ones on the quiet server,
// one at a time: their difference is one derivation as the server does it, so the storm's time
// can be set against N derivations done one after the other.

#include <map>

#include "hostile_common.h"

namespace load {
namespace {

struct StormOptions {
    Target target;
    ServerProbe server{0};
    long long publishers = 1'000;
    long long in_flight = 64;
    long long probe_joins = 9;
    std::string prefix;
    std::string password;
    Millis pair_warmup{500};
    Millis handshake_limit{10'000};
    Millis setup_limit{30'000};
    Millis storm_limit{120'000};
    Millis close_limit{5'000};
};

class StormRun : public LoadClient::Events {
  public:
    StormRun(net::io_context& io, StormOptions options)
        : io_(io),
          options_(std::move(options)),
          timer_(io),
          outcome_(io),
          pair_(io, options_.target, options_.handshake_limit, options_.close_limit),
          join_sent_(static_cast<std::size_t>(options_.publishers)),
          answered_(static_cast<std::size_t>(options_.publishers), false) {}

    void start() {
        outcome_.on_interrupt([this] { interrupt(); });
        report("subcommand", "storm");
        report("target", options_.target.host_header);
        report("storm_publishers", options_.publishers);
        report("storm_in_flight", options_.in_flight);
        start_probe();
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        if (client.index() == kProbe) {
            if (ec) {
                return fail("probe connect: " + ec.message());
            }
            return probe_next();
        }
        --connecting_;
        const std::size_t i = client.index();
        if (ec) {
            --open_;
            if (!aborting_ && !winding_down_) {
                ++connect_failed_;
                note_failure("connect: " + ec.message());
            }
            answered_[i] = true;
            ++done_;
            maybe_closed_all();
        } else {
            ++connected_;
            last_opened_ = Clock::now();
            // Sent the moment it is connected: every device asks at once.
            join_sent_[i] = Clock::now();
            if (!first_join_sent_) {
                first_join_sent_ = true;
                first_join_at_ = join_sent_[i];
                pair_.start_counting();
                cpu_before_ = options_.server.sample().cpu_ticks;
            }
            client.send(join_with_password(options_.prefix + std::to_string(i) + "-device",
                                           options_.prefix + std::to_string(i), "publisher",
                                           options_.password));
        }
        launch();
        maybe_storm_over();
    }

    void on_message(LoadClient& client) override {
        const std::string_view text = client.text();
        if (client.index() == kProbe) {
            return on_probe_message(text);
        }
        const std::size_t i = client.index();
        const bool ack = has_type(text, "ack");
        if (answered_[i] || (!ack && !has_type(text, "auth_failed"))) {
            return;
        }
        answered_[i] = true;
        ++done_;
        last_answer_at_ = Clock::now();
        join_ms_.push_back(to_ms(last_answer_at_ - join_sent_[i]));
        if (ack) {
            ++admitted_;
            last_admitted_at_ = last_answer_at_;
        } else {
            ++refused_;
            note_failure("refused: " + reason_of(text));
        }
        maybe_storm_over();
    }

    void on_lost(LoadClient& client, boost::system::error_code ec) override {
        if (client.index() == kProbe) {
            if (probing_) {
                fail("probe connection lost: " + ec.message());
            }
            return;
        }
        const std::size_t i = client.index();
        --open_;
        if (!aborting_) {
            ++lost_;
            note_failure("lost: " + ec.message());
        }
        if (!answered_[i]) {
            answered_[i] = true;
            ++done_;
            maybe_storm_over();
        }
        maybe_closed_all();
    }

    void on_closed(LoadClient& client, boost::system::error_code ec) override {
        if (client.index() == kProbe) {
            return after_probe();
        }
        --open_;
        close_failed_ += ec ? 1 : 0;
        maybe_closed_all();
    }

  private:
    static constexpr std::size_t kProbe = static_cast<std::size_t>(-1);

    void note_failure(const std::string& what) {
        if (first_failure_.empty()) {
            first_failure_ = what;
        }
    }

    // --- the probe: one derivation, timed from outside ---

    void start_probe() {
        if (options_.probe_joins == 0) {
            return after_probe();
        }
        probing_ = true;
        probe_ = std::make_shared<LoadClient>(io_, options_.target, *this, kProbe);
        probe_->open(options_.handshake_limit, options_.close_limit);
        arm(options_.setup_limit, [this] { fail("probe deadline"); });
    }

    // Protected joins first (a viewer of the first storm stream, which the table holds), then
    // as many to an open stream; one at a time, each timed from send to answer.
    void probe_next() {
        const long long n =
            static_cast<long long>(probe_protected_ms_.size() + probe_open_ms_.size());
        probe_sent_at_ = Clock::now();
        if (n < options_.probe_joins) {
            probe_->send(join_with_password("storm-probe", options_.prefix + "0", "viewer",
                                            options_.password));
        } else if (n < 2 * options_.probe_joins) {
            probe_->send(join_text("storm-probe", "storm-probe-open", "viewer"));
        } else {
            probing_ = false;
            probe_->close();
        }
    }

    void on_probe_message(std::string_view text) {
        if (!probing_) {
            return;
        }
        if (has_type(text, "auth_failed")) {
            return fail("probe join refused (is the table made for this prefix and password?): " +
                        std::string(text));
        }
        if (!has_type(text, "ack")) {
            return;
        }
        const double ms = to_ms(Clock::now() - probe_sent_at_);
        if (static_cast<long long>(probe_protected_ms_.size()) < options_.probe_joins) {
            if (!ack_says_protected(text)) {
                return fail("the first storm stream is not protected: is the table loaded?");
            }
            probe_protected_ms_.push_back(ms);
        } else {
            probe_open_ms_.push_back(ms);
        }
        probe_next();
    }

    void after_probe() {
        timer_.cancel();
        if (outcome_.finished() || winding_down_) {
            return;
        }
        if (!probe_protected_ms_.empty() && !probe_open_ms_.empty()) {
            std::sort(probe_protected_ms_.begin(), probe_protected_ms_.end());
            std::sort(probe_open_ms_.begin(), probe_open_ms_.end());
            const double protected_ms = percentile(probe_protected_ms_, 50);
            const double open_ms = percentile(probe_open_ms_, 50);
            one_derivation_ms_ = protected_ms - open_ms;
            report_fixed("probe_protected_join_p50_ms", protected_ms, 2);
            report_fixed("probe_open_join_p50_ms", open_ms, 3);
            report_fixed("one_derivation_ms", one_derivation_ms_, 2);
            report_fixed("storm_serial_estimate_ms",
                         one_derivation_ms_ * static_cast<double>(options_.publishers), 0);
        }
        if (options_.server.enabled()) {
            report("server_threads", options_.server.sample().threads);
        }
        pair_.setup(options_.setup_limit, [this](const std::string& failure) {
            if (!failure.empty()) {
                return fail(failure);
            }
            pair_.start_exchange();
            arm(options_.pair_warmup, [this] { start_storm(); });
        });
    }

    // --- the storm ---

    void start_storm() {
        storm_started_ = true;
        storm_started_at_ = Clock::now();
        own_cpu_before_ = own_cpu_us();
        clients_.reserve(static_cast<std::size_t>(options_.publishers));
        for (long long i = 0; i < options_.publishers; ++i) {
            clients_.push_back(std::make_shared<LoadClient>(io_, options_.target, *this,
                                                            static_cast<std::size_t>(i)));
        }
        arm(options_.storm_limit, [this] {
            note_failure("storm deadline");
            storm_over("deadline");
        });
        launch();
    }

    void launch() {
        while (storm_started_ && !storm_over_ && connecting_ < options_.in_flight &&
               next_ < clients_.size()) {
            ++connecting_;
            ++open_;
            clients_[next_++]->open(options_.handshake_limit, options_.close_limit);
        }
    }

    void maybe_storm_over() {
        if (!storm_over_ && done_ == options_.publishers) {
            storm_over("done");
        }
    }

    void storm_over(const char* how) {
        storm_over_ = true;
        timer_.cancel();
        const Clock::time_point end = Clock::now();
        report("storm_end", how);
        pair_.stop(options_.setup_limit, [this, end, how] {
            const double own_cpu = own_cpu_us() - own_cpu_before_;
            const long long cpu_after = options_.server.sample().cpu_ticks;
            const double storm_ms = to_ms(end - storm_started_at_);
            report("storm_connected", connected_);
            report("storm_connect_failed", connect_failed_);
            if (connected_ > 0) {
                report_ms("storm_connect_all_ms", to_ms(last_opened_ - storm_started_at_));
            }
            report("storm_admitted", admitted_);
            report("storm_refused", refused_);
            report("storm_lost", lost_);
            if (first_join_sent_) {
                if (admitted_ == options_.publishers) {
                    report_ms("storm_all_admitted_ms", to_ms(last_admitted_at_ - first_join_at_));
                }
                if (done_ > 0) {
                    report_ms("storm_last_answer_ms", to_ms(last_answer_at_ - first_join_at_));
                    report("storm_admitted_per_s",
                           std::llround(static_cast<double>(admitted_) /
                                        std::max(to_ms(last_answer_at_ - first_join_at_), 1.0) *
                                        1000.0));
                }
            }
            report_spread("storm_join", join_ms_, "ms", 1);
            pair_.report();
            report_ms("tool_cpu_pct", 100 * own_cpu / std::max(storm_ms * 1000, 1.0));
            if (cpu_before_ >= 0 && cpu_after >= 0 && first_join_sent_) {
                const double wall_us = to_us(end - first_join_at_);
                report_ms("server_cpu_pct",
                          100 * ticks_to_us(cpu_after - cpu_before_) / std::max(wall_us, 1.0));
            }
            measured_ = std::string_view(how) == "done";
            wind_down();
        });
    }

    // --- closing ---

    void wind_down() {
        if (winding_down_) {
            return;
        }
        winding_down_ = true;
        storm_over_ = true;
        timer_.cancel();
        if (probe_) {
            probe_->abort();
        }
        for (const auto& client : clients_) {
            if (client->state() == LoadClient::State::open) {
                client->close();
            } else if (client->state() == LoadClient::State::connecting) {
                client->abort();
            }
        }
        arm(options_.close_limit + Millis(1'000), [this] {
            note_failure("close deadline");
            aborting_ = true;
            for (const auto& client : clients_) {
                client->abort();
            }
        });
        maybe_closed_all();
    }

    void maybe_closed_all() {
        if (!winding_down_ || open_ != 0 || pair_closing_) {
            return;
        }
        timer_.cancel();
        pair_closing_ = true;
        pair_.close(options_.close_limit + Millis(1'000), [this] {
            report("storm_close_failed", close_failed_);
            report("pair_lost", pair_.crowd().lost());
            if (!first_failure_.empty()) {
                report("first_failure", first_failure_);
            }
            finish(measured_ && pair_.healthy() && admitted_ == options_.publishers && lost_ == 0 &&
                   !interrupted_);
        });
    }

    void fail(const std::string& why) {
        report("failure", why);
        probing_ = false;
        wind_down();
    }

    void interrupt() {
        interrupted_ = true;
        aborting_ = true;
        report("failure", "interrupted");
        pair_.abort();
        for (const auto& client : clients_) {
            client->abort();
        }
        wind_down();
    }

    void arm(Millis limit, std::function<void()> on_deadline) {
        const unsigned armed = ++timer_serial_;
        timer_.expires_after(limit);
        timer_.async_wait(
            [this, armed, on_deadline = std::move(on_deadline)](boost::system::error_code ec) {
                if (!ec && armed == timer_serial_) {
                    on_deadline();
                }
            });
    }

    void finish(bool ok) {
        timer_.cancel();
        outcome_.finish(ok);
    }

    net::io_context& io_;
    const StormOptions options_;
    net::steady_timer timer_;
    unsigned timer_serial_ = 0;
    RunOutcome outcome_;
    HopPair pair_;

    std::shared_ptr<LoadClient> probe_;
    bool probing_ = false;
    Clock::time_point probe_sent_at_{};
    std::vector<double> probe_protected_ms_;
    std::vector<double> probe_open_ms_;
    double one_derivation_ms_ = 0;

    std::vector<std::shared_ptr<LoadClient>> clients_;
    std::vector<Clock::time_point> join_sent_;
    std::vector<bool> answered_;
    std::size_t next_ = 0;
    long long connecting_ = 0;
    long long open_ = 0;
    long long connected_ = 0;
    long long connect_failed_ = 0;
    long long done_ = 0;
    long long admitted_ = 0;
    long long refused_ = 0;
    long long lost_ = 0;
    long long close_failed_ = 0;
    bool storm_started_ = false;
    bool storm_over_ = false;
    bool first_join_sent_ = false;
    bool winding_down_ = false;
    bool pair_closing_ = false;
    bool measured_ = false;
    bool aborting_ = false;
    bool interrupted_ = false;
    Clock::time_point storm_started_at_{};
    Clock::time_point last_opened_{};
    Clock::time_point first_join_at_{};
    Clock::time_point last_answer_at_{};
    Clock::time_point last_admitted_at_{};
    long long cpu_before_ = -1;
    double own_cpu_before_ = 0;
    std::vector<double> join_ms_;
    std::string first_failure_;
};

}  // namespace

int run_storm(Arguments& args) {
    StormOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.publishers = args.integer("--publishers", 1'000, 1, kMaxClients);
    options.in_flight = args.integer("--in-flight", 64, 1, kMaxInFlight);
    options.probe_joins = args.integer("--probe-joins", 9, 0, 100);
    options.prefix = args.text("--prefix", "storm-");
    options.password = args.text("--password", "correct horse battery");
    if (options.password.find_first_of("\"\\") != std::string::npos ||
        options.prefix.find_first_of("\"\\") != std::string::npos) {
        throw UsageError("--password and --prefix may not hold quotes or backslashes");
    }
    options.pair_warmup = seconds_to_ms(args.number("--pair-warmup", 0.5, 0, 60));
    options.handshake_limit = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    options.setup_limit = seconds_to_ms(args.number("--setup-timeout", 30, 1, 600));
    options.storm_limit = seconds_to_ms(args.number("--timeout", 120, 1, 3600));
    options.close_limit = seconds_to_ms(args.number("--close-timeout", 5, 0.1, 120));
    args.require_all_used();
    ensure_descriptors(options.publishers + 3);
    const Millis bound = 3 * options.setup_limit + options.pair_warmup + options.storm_limit +
                         3 * options.close_limit + Millis(15'000);
    return drive<StormRun>(std::move(options), bound);
}

}  // namespace load
