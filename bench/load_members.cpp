// scale and churn: what joined clients cost the server while they stay, and whether it gives
// everything back when they come and go.

#include "load_common.h"

namespace load {
namespace {

// --- scale ----------------------------------------------------------------------------------

struct ScaleOptions {
    Target target;
    ServerProbe server{0};
    long long clients = 0;
    long long streams = 0;  // 0: each client has a stream of its own
    long long in_flight = 64;
    Millis settle{1'000};
    Millis hold{0};
    Millis handshake_limit{10'000};
    Millis phase_limit{120'000};
    Millis close_limit{5'000};
};

// Connects N clients, then has each join, and reads the server's memory, threads and descriptors
// before, in between and after: the difference between the last two is what the hub's records of
// the joined clients cost, on top of the connections themselves.
class ScaleRun {
  public:
    ScaleRun(net::io_context& io, ScaleOptions options)
        : options_(std::move(options)), timer_(io), outcome_(io), crowd_(io, crowd_options()) {}

    void start() {
        outcome_.on_interrupt([this] {
            interrupted_ = true;
            crowd_.abort_all();
        });
        report("subcommand", "scale");
        report("target", options_.target.host_header);
        report("clients", options_.clients);
        report("streams", options_.streams > 0 ? options_.streams : options_.clients);
        idle_ = options_.server.sample();
        options_.server.report_sample("server_idle", idle_);
        crowd_.connect_all(options_.phase_limit, [this] {
            crowd_.report_connect("");
            if (crowd_.connected() != options_.clients || interrupted_) {
                return fail("not every client connected");
            }
            after(options_.settle, [this] { joined_phase(); });
        });
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

  private:
    CrowdOptions crowd_options() const {
        CrowdOptions crowd;
        crowd.target = options_.target;
        crowd.clients = options_.clients;
        crowd.in_flight = options_.in_flight;
        crowd.handshake_limit = options_.handshake_limit;
        crowd.close_limit = options_.close_limit;
        const long long streams = options_.streams;
        crowd.join_spec = [streams](std::size_t i) {
            const auto n = static_cast<long long>(i);
            return JoinSpec{"scale-" + std::to_string(n),
                            "scale-" + std::to_string(streams > 0 ? n % streams : n), "viewer"};
        };
        return crowd;
    }

    void joined_phase() {
        connected_ = options_.server.sample();
        options_.server.report_sample("server_connected", connected_);
        crowd_.join_all(options_.phase_limit, [this] {
            crowd_.report_join("");
            report_ms("connect_and_join_ms", crowd_.connect_ms() + crowd_.join_ms());
            const double total_s = (crowd_.connect_ms() + crowd_.join_ms()) / 1000;
            report("connect_and_join_per_s",
                   std::llround(static_cast<double>(crowd_.joined()) / std::max(total_s, 1e-6)));
            if (crowd_.joined() != options_.clients || interrupted_) {
                return fail("not every client joined");
            }
            after(options_.settle, [this] { measure_joined(); });
        });
    }

    void measure_joined() {
        const ProcessSample joined = options_.server.sample();
        options_.server.report_sample("server_joined", joined);
        if (options_.server.enabled()) {
            const auto per_client = [this](long long from, long long to) {
                return static_cast<double>(to - from) / static_cast<double>(options_.clients);
            };
            report_fixed("kib_per_client_connected", per_client(idle_.rss_kib, connected_.rss_kib),
                         2);
            report_fixed("kib_per_client_joined", per_client(idle_.rss_kib, joined.rss_kib), 2);
            report_fixed("kib_per_join", per_client(connected_.rss_kib, joined.rss_kib), 2);
        }
        report("client_rss_kib", own_rss_kib());
        after(options_.hold, [this] { close_all(true); });
    }

    void close_all(bool as_expected) {
        crowd_.close_all(options_.close_limit + Millis(1000), [this, as_expected] {
            report_ms("close_all_ms", crowd_.close_ms());
            crowd_.report_close();
            finish(as_expected && crowd_.lost() == 0 && !interrupted_);
        });
    }

    void fail(const std::string& why) {
        report("failure",
               why + (crowd_.first_failure().empty() ? "" : ": ") + crowd_.first_failure());
        close_all(false);
    }

    // Runs `next` after `delay`, unless the run has been interrupted meanwhile.
    void after(Millis delay, std::function<void()> next) {
        timer_.expires_after(delay);
        timer_.async_wait([this, next = std::move(next)](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            if (interrupted_) {
                return fail("interrupted");
            }
            next();
        });
    }

    void finish(bool ok) {
        timer_.cancel();
        outcome_.finish(ok);
    }

    ScaleOptions options_;
    net::steady_timer timer_;
    RunOutcome outcome_;
    Crowd crowd_;
    ProcessSample idle_;
    ProcessSample connected_;
    bool interrupted_ = false;
};

// --- churn ----------------------------------------------------------------------------------

struct ChurnOptions {
    Target target;
    ServerProbe server{0};
    long long cycles = 10'000;
    long long in_flight = 16;
    long long streams = 1;  // 0: each cycle has a stream of its own
    Millis handshake_limit{10'000};
    Millis close_limit{5'000};
    Millis cycles_limit{300'000};
    Millis settle_limit{10'000};
};

// Cycles of connect, join, wait for the answer, closing handshake, with at most `in_flight`
// cycles under way. Afterwards the server's descriptors and threads are read until they are back
// where they started (or the settle time is up): a connection that leaves something behind shows
// up as growth.
class ChurnRun : public LoadClient::Events {
  public:
    ChurnRun(net::io_context& io, ChurnOptions options)
        : io_(io),
          options_(std::move(options)),
          timer_(io),
          outcome_(io),
          slots_(static_cast<std::size_t>(options_.in_flight)) {
        cycle_ms_.reserve(static_cast<std::size_t>(options_.cycles));
        for (std::size_t i = slots_.size(); i-- > 0;) {
            free_slots_.push_back(i);
        }
    }

    void start() {
        outcome_.on_interrupt([this] {
            interrupted_ = true;
            stop_cycles();
        });
        report("subcommand", "churn");
        report("target", options_.target.host_header);
        report("cycles_requested", options_.cycles);
        report("in_flight", options_.in_flight);
        before_ = options_.server.sample();
        options_.server.report_sample("server_before", before_);
        started_ = Clock::now();
        own_cpu_before_ = own_cpu_us();
        timer_.expires_after(options_.cycles_limit);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && !cycles_over_) {
                timed_out_ = true;
                stop_cycles();
            }
        });
        launch();
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        Slot* slot = slot_of(client);
        if (slot == nullptr) {
            return;
        }
        if (ec) {
            end_cycle(client, "connect: " + ec.message());
            return;
        }
        const long long n = slot->cycle;
        const long long streams = options_.streams;
        client.send(join_text("churn-" + std::to_string(n),
                              "churn-" + std::to_string(streams > 0 ? n % streams : n), "viewer"));
    }

    void on_message(LoadClient& client) override {
        Slot* slot = slot_of(client);
        if (slot == nullptr || slot->answered) {
            return;
        }
        // Pings and notices of other members leaving are not the answer.
        const std::string_view text = client.text();
        if (has_type(text, "ack")) {
            slot->answered = true;
            client.close();
        } else if (has_type(text, "auth_failed")) {
            slot->answered = true;
            slot->failure = "join refused";
            client.close();
        }
    }

    void on_lost(LoadClient& client, boost::system::error_code ec) override {
        end_cycle(client,
                  stopping_ ? "stopped by the tool" : "closed by the server: " + ec.message());
    }

    void on_closed(LoadClient& client, boost::system::error_code ec) override {
        Slot* slot = slot_of(client);
        if (slot == nullptr) {
            return;
        }
        if (ec) {
            ++close_failed_;
            end_cycle(client, "close: " + ec.message());
        } else {
            end_cycle(client, slot->failure);
        }
    }

  private:
    struct Slot {
        std::shared_ptr<LoadClient> client;
        long long cycle = 0;
        Clock::time_point started{};
        bool answered = false;
        std::string failure;
    };

    // The slot the client is running a cycle in; null for a client whose cycle has already
    // ended (its last operations may still report).
    Slot* slot_of(LoadClient& client) {
        Slot& slot = slots_[client.index()];
        return slot.client.get() == &client ? &slot : nullptr;
    }

    void launch() {
        while (!stopping_ && launched_ < options_.cycles && !free_slots_.empty()) {
            const std::size_t index = free_slots_.back();
            free_slots_.pop_back();
            Slot& slot = slots_[index];
            slot.client = std::make_shared<LoadClient>(io_, options_.target, *this, index);
            slot.cycle = launched_++;
            slot.started = Clock::now();
            slot.answered = false;
            slot.failure.clear();
            ++active_;
            slot.client->open(options_.handshake_limit, options_.close_limit);
        }
        if (active_ == 0 && (stopping_ || launched_ == options_.cycles)) {
            finish_cycles();
        }
    }

    void end_cycle(LoadClient& client, const std::string& failure) {
        Slot* slot = slot_of(client);
        if (slot == nullptr) {
            return;
        }
        if (failure.empty()) {
            ++completed_;
            cycle_ms_.push_back(to_ms(Clock::now() - slot->started));
        } else {
            ++failed_;
            if (first_failure_.empty()) {
                first_failure_ = "cycle " + std::to_string(slot->cycle) + ": " + failure;
            }
        }
        // The client object lives on until its pending operations have reported.
        slot->client.reset();
        free_slots_.push_back(client.index());
        --active_;
        launch();
    }

    void stop_cycles() {
        stopping_ = true;
        for (Slot& slot : slots_) {
            if (slot.client) {
                slot.client->abort();
            }
        }
    }

    void finish_cycles() {
        if (cycles_over_) {
            return;
        }
        cycles_over_ = true;
        timer_.cancel();
        const double took_ms = to_ms(Clock::now() - started_);
        const double own_cpu = own_cpu_us() - own_cpu_before_;
        const long long cpu_after = options_.server.sample().cpu_ticks;
        report("cycles_done", completed_);
        report("cycles_failed", failed_ + (options_.cycles - launched_));
        report("close_failed", close_failed_);
        if (!first_failure_.empty()) {
            report("first_failure", first_failure_);
        }
        report_ms("cycles_ms", took_ms);
        report("cycles_per_s",
               std::llround(static_cast<double>(completed_) / std::max(took_ms / 1000, 1e-6)));
        if (!cycle_ms_.empty()) {
            std::sort(cycle_ms_.begin(), cycle_ms_.end());
            report_fixed("cycle_p50_ms", percentile(cycle_ms_, 50), 2);
            report_fixed("cycle_p99_ms", percentile(cycle_ms_, 99), 2);
            report_fixed("cycle_max_ms", cycle_ms_.back(), 2);
        }
        report_ms("tool_cpu_pct", 100 * own_cpu / std::max(took_ms * 1000, 1.0));
        if (before_.cpu_ticks >= 0 && cpu_after >= 0 && completed_ > 0) {
            const double server_us = ticks_to_us(cpu_after - before_.cpu_ticks);
            report_ms("server_cpu_pct", 100 * server_us / std::max(took_ms * 1000, 1.0));
            report_ms("server_cpu_us_per_cycle", server_us / static_cast<double>(completed_));
        }
        settle_started_ = Clock::now();
        settle();
    }

    // The server lets go of a connection a little after the client has seen it close (the hub
    // handles the departure on its next pass); the figures are read once they stop changing.
    void settle() {
        const ProcessSample now = options_.server.sample();
        const bool back = !options_.server.enabled() ||
                          (now.fds <= before_.fds && now.threads <= before_.threads);
        if (back || Clock::now() - settle_started_ >= options_.settle_limit || interrupted_) {
            report_ms("settle_ms", to_ms(Clock::now() - settle_started_));
            options_.server.report_sample("server_after", now);
            if (options_.server.enabled()) {
                report("server_fds_growth", now.fds - before_.fds);
                report("server_threads_growth", now.threads - before_.threads);
                report("server_rss_growth_kib", now.rss_kib - before_.rss_kib);
            }
            finish(back && failed_ == 0 && completed_ == options_.cycles && !interrupted_ &&
                   !timed_out_);
            return;
        }
        timer_.expires_after(Millis(50));
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                settle();
            }
        });
    }

    void finish(bool ok) { outcome_.finish(ok); }

    net::io_context& io_;
    const ChurnOptions options_;
    net::steady_timer timer_;
    RunOutcome outcome_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> free_slots_;
    ProcessSample before_;
    Clock::time_point started_{};
    Clock::time_point settle_started_{};
    double own_cpu_before_ = 0;
    bool stopping_ = false;
    bool cycles_over_ = false;
    bool timed_out_ = false;
    bool interrupted_ = false;
    long long launched_ = 0;
    long long active_ = 0;
    long long completed_ = 0;
    long long failed_ = 0;
    long long close_failed_ = 0;
    std::string first_failure_;
    std::vector<double> cycle_ms_;
};

}  // namespace

int run_scale(Arguments& args) {
    ScaleOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.clients = args.integer("--clients", std::nullopt, 1, kMaxClients);
    options.streams = args.integer("--streams", 0, 0, kMaxClients);
    options.in_flight = args.integer("--in-flight", 64, 1, kMaxInFlight);
    options.settle = seconds_to_ms(args.number("--settle", 1, 0, 60));
    options.hold = seconds_to_ms(args.number("--hold", 0, 0, kMaxHoldSeconds));
    options.handshake_limit = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    options.phase_limit = seconds_to_ms(args.number("--connect-timeout", 120, 1, 3600));
    options.close_limit = seconds_to_ms(args.number("--close-timeout", 5, 0.1, 120));
    args.require_all_used();
    ensure_descriptors(options.clients);
    const Millis bound = 2 * options.phase_limit + 2 * options.settle + options.hold +
                         options.close_limit + Millis(10'000);
    return drive<ScaleRun>(std::move(options), bound);
}

int run_churn(Arguments& args) {
    ChurnOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.cycles = args.integer("--cycles", 10'000, 1, 10'000'000);
    options.in_flight = args.integer("--in-flight", 16, 1, kMaxInFlight);
    options.streams = args.integer("--streams", 1, 0, kMaxClients);
    options.handshake_limit = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    options.close_limit = seconds_to_ms(args.number("--close-timeout", 5, 0.1, 120));
    options.cycles_limit = seconds_to_ms(args.number("--timeout", 300, 1, 3600));
    options.settle_limit = seconds_to_ms(args.number("--settle-timeout", 10, 0, 120));
    args.require_all_used();
    ensure_descriptors(options.in_flight);
    const Millis bound = options.cycles_limit + options.settle_limit + options.handshake_limit +
                         options.close_limit + Millis(10'000);
    return drive<ChurnRun>(std::move(options), bound);
}

}  // namespace load
