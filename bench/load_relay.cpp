// latency and throughput: "input" messages relayed between the members of one stream. The
// server does not log that type, so what is measured is the relay itself.

#include "load_common.h"

namespace load {
namespace {

// Something a small client sends with every input message, so the relayed text is of a
// plausible size rather than a bare envelope.
constexpr std::string_view kEventField = R"("event":{"kind":"pointer","x":640,"y":360})";

std::string padding_field(long long pad) {
    return pad > 0 ? R"(,"pad":")" + std::string(static_cast<std::size_t>(pad), 'x') + '"' : "";
}

// The text of an input message up to and including `"seq":`, and what follows the number.
struct InputTemplate {
    std::string head;
    std::string tail;

    InputTemplate(std::string_view client, std::string_view stream, std::string_view to,
                  long long pad) {
        head = R"({"type":"input","client_id":")";
        head.append(client).append(R"(","stream_id":")").append(stream).append("\"");
        if (!to.empty()) {
            head.append(R"(,"to":")").append(to).append("\"");
        }
        head.append(",").append(kEventField).append(R"(,"seq":)");
        tail = padding_field(pad) + "}";
    }

    std::string make(long long seq) const { return head + std::to_string(seq) + tail; }
};

struct RelayLimits {
    long long in_flight = 64;
    Millis handshake_limit{10'000};
    Millis connect_phase_limit{120'000};
    Millis measure_limit{60'000};
    Millis close_limit{5'000};
};

RelayLimits parse_limits(Arguments& args, double measure_default) {
    RelayLimits limits;
    limits.in_flight = args.integer("--in-flight", 64, 1, kMaxInFlight);
    limits.handshake_limit = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    limits.connect_phase_limit = seconds_to_ms(args.number("--connect-timeout", 120, 1, 3600));
    limits.measure_limit = seconds_to_ms(args.number("--timeout", measure_default, 1, 3600));
    limits.close_limit = seconds_to_ms(args.number("--close-timeout", 5, 0.1, 120));
    return limits;
}

// The backstop over every phase of a run together; each phase has its own, tighter deadline.
// Two crowds may each connect, join and close.
Millis overall_bound(const RelayLimits& limits) {
    return 4 * limits.connect_phase_limit + limits.measure_limit + 2 * limits.close_limit +
           Millis(10'000);
}

// --- latency --------------------------------------------------------------------------------

struct LatencyOptions {
    Target target;
    ServerProbe server{0};
    long long round_trips = 10'000;
    long long warmup = 1'000;
    long long idle_clients = 0;
    long long idle_streams = 0;  // 0: each idle client has a stream of its own
    long long pad = 0;
    RelayLimits limits;
};

// A viewer sends an input to the publisher, the publisher answers with one to the viewer; only
// one round trip is ever in flight and each message is sent from the handler of the read that
// brought the one before, so the tool adds no wait of its own. Beside the pair, an optional crowd
// of idle clients, joined to other streams, each with a read outstanding.
class LatencyRun : public Crowd::Listener {
  public:
    static constexpr std::size_t kPublisher = 0;
    static constexpr std::size_t kViewer = 1;

    LatencyRun(net::io_context& io, LatencyOptions options)
        : options_(std::move(options)),
          timer_(io),
          outcome_(io),
          idle_(io, idle_crowd_options()),
          pair_(io, pair_options(), this),
          to_publisher_("lat-viewer", "lat", "lat-publisher", options_.pad),
          to_viewer_("lat-publisher", "lat", "lat-viewer", options_.pad) {
        hops_us_.reserve(static_cast<std::size_t>(options_.round_trips));
    }

    void start() {
        outcome_.on_interrupt([this] { interrupt(); });
        report("subcommand", "latency");
        report("target", options_.target.host_header);
        report("message_bytes", static_cast<long long>(to_publisher_.make(0).size()));
        report("idle_clients", options_.idle_clients);
        if (options_.idle_clients == 0) {
            start_pair();
            return;
        }
        const Millis limit = options_.limits.connect_phase_limit;
        idle_.connect_all(limit, [this, limit] {
            idle_.report_connect("idle_");
            if (idle_.connected() != options_.idle_clients) {
                return fail("not every idle client connected");
            }
            idle_.join_all(limit, [this] {
                idle_.report_join("idle_");
                report_ms("idle_connect_and_join_ms", idle_.connect_ms() + idle_.join_ms());
                if (idle_.joined() != options_.idle_clients) {
                    return fail("not every idle client joined");
                }
                start_pair();
            });
        });
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

    void on_member_message(LoadClient& member, std::string_view text) override {
        if (!measuring_ || !has_type(text, "input")) {
            return;
        }
        const long long seq = read_seq(text);
        if (member.index() == kPublisher) {
            pair_.member(kPublisher).send(to_viewer_.make(seq));
            return;
        }
        const Clock::time_point now = Clock::now();
        if (seq != sent_ - 1) {
            ++mismatches_;
            return;
        }
        if (seq >= options_.warmup) {
            hops_us_.push_back(to_us(now - sent_at_) / 2);
        }
        if (sent_ < options_.warmup + options_.round_trips) {
            send_next();
        } else {
            finish_measuring("done");
        }
    }

  private:
    CrowdOptions idle_crowd_options() const {
        CrowdOptions crowd;
        crowd.target = options_.target;
        crowd.clients = options_.idle_clients;
        crowd.in_flight = options_.limits.in_flight;
        crowd.handshake_limit = options_.limits.handshake_limit;
        crowd.close_limit = options_.limits.close_limit;
        const long long streams = options_.idle_streams;
        crowd.join_spec = [streams](std::size_t i) {
            const auto n = static_cast<long long>(i);
            return JoinSpec{"idle-" + std::to_string(n),
                            "idle-" + std::to_string(streams > 0 ? n % streams : n), "viewer"};
        };
        return crowd;
    }

    CrowdOptions pair_options() const {
        CrowdOptions crowd;
        crowd.target = options_.target;
        crowd.clients = 2;
        crowd.in_flight = 2;
        crowd.handshake_limit = options_.limits.handshake_limit;
        crowd.close_limit = options_.limits.close_limit;
        crowd.join_spec = [](std::size_t i) {
            return i == kPublisher ? JoinSpec{"lat-publisher", "lat", "publisher"}
                                   : JoinSpec{"lat-viewer", "lat", "viewer"};
        };
        return crowd;
    }

    void start_pair() {
        const Millis limit = options_.limits.connect_phase_limit;
        pair_.connect_all(limit, [this, limit] {
            if (pair_.connected() != 2) {
                return fail("the pair did not connect: " + pair_.first_failure());
            }
            pair_.join_all(limit, [this] {
                if (pair_.joined() != 2) {
                    return fail("the pair did not join: " + pair_.first_failure());
                }
                start_measuring();
            });
        });
    }

    void start_measuring() {
        measuring_ = true;
        cpu_before_ = options_.server.sample().cpu_ticks;
        own_cpu_before_ = own_cpu_us();
        measure_started_ = Clock::now();
        timer_.expires_after(options_.limits.measure_limit);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && measuring_) {
                finish_measuring("timeout");
            }
        });
        send_next();
    }

    void send_next() {
        const long long seq = sent_++;
        std::string text = to_publisher_.make(seq);
        sent_at_ = Clock::now();
        pair_.member(kViewer).send(std::move(text));
    }

    void finish_measuring(const char* how) {
        measuring_ = false;
        timer_.cancel();
        const double wall_us = to_us(Clock::now() - measure_started_);
        const double own_cpu = own_cpu_us() - own_cpu_before_;
        const long long cpu_after = options_.server.sample().cpu_ticks;
        report("measure_end", how);
        report("warmup_round_trips", options_.warmup);
        report("round_trips", static_cast<long long>(hops_us_.size()));
        report("echo_mismatches", mismatches_);
        if (!hops_us_.empty()) {
            const std::vector<double> sorted = report_hops(hops_us_);
            report_ms("rtt_p50_us", 2 * percentile(sorted, 50));
            report_ms("rtt_p99_us", 2 * percentile(sorted, 99));
        }
        report_ms("measure_ms", wall_us / 1000);
        report_ms("tool_cpu_pct", 100 * own_cpu / std::max(wall_us, 1.0));
        if (cpu_before_ >= 0 && cpu_after >= 0) {
            // Warm-up included: the window is the whole exchange, two relays per round trip.
            const double server_us = ticks_to_us(cpu_after - cpu_before_);
            const double relays = 2.0 * static_cast<double>(sent_);
            report_ms("server_cpu_pct", 100 * server_us / std::max(wall_us, 1.0));
            report_fixed("server_cpu_us_per_relay", server_us / std::max(relays, 1.0), 2);
        }
        measured_all_ = std::string_view(how) == "done" && mismatches_ == 0;
        close_all();
    }

    void close_all() {
        const Millis limit = options_.limits.close_limit + Millis(1000);
        pair_.close_all(limit, [this, limit] {
            idle_.close_all(limit, [this] {
                report("closed_clean", pair_.closed_clean() + idle_.closed_clean());
                report("close_failed", pair_.close_failed() + idle_.close_failed());
                report("lost", pair_.lost() + idle_.lost());
                if (!idle_.first_failure().empty()) {
                    report("first_failure", idle_.first_failure());
                } else if (!pair_.first_failure().empty()) {
                    report("first_failure", pair_.first_failure());
                }
                finish(measured_all_ && pair_.lost() + idle_.lost() == 0 && !interrupted_);
            });
        });
    }

    void fail(const std::string& why) {
        report("failure", why);
        close_all();
    }

    void interrupt() {
        interrupted_ = true;
        idle_.abort_all();
        pair_.abort_all();
        if (measuring_) {
            finish_measuring("interrupted");
        }
    }

    void finish(bool ok) {
        timer_.cancel();
        outcome_.finish(ok);
    }

    const LatencyOptions options_;
    net::steady_timer timer_;
    RunOutcome outcome_;
    Crowd idle_;
    Crowd pair_;
    const InputTemplate to_publisher_;
    const InputTemplate to_viewer_;

    bool measuring_ = false;
    bool measured_all_ = false;
    bool interrupted_ = false;
    long long sent_ = 0;
    long long mismatches_ = 0;
    Clock::time_point sent_at_{};
    Clock::time_point measure_started_{};
    long long cpu_before_ = -1;
    double own_cpu_before_ = 0;
    std::vector<double> hops_us_;
};

// --- throughput -----------------------------------------------------------------------------

struct ThroughputOptions {
    Target target;
    ServerProbe server{0};
    long long viewers = 1;
    long long messages = 100'000;
    long long warmup = 2'000;
    long long window = 64;
    long long pad = 0;
    RelayLimits limits;
};

// One publisher broadcasts inputs to V viewers of its stream. The publisher keeps at most
// `window` messages that some viewer has not yet received; viewers count what arrives. Since a
// viewer receives the publisher's messages in the order sent, its k-th receipt is message k, and
// a ring of per-message "viewers still to receive" counters tells when a message has reached
// everyone.
class ThroughputRun : public Crowd::Listener {
  public:
    static constexpr std::size_t kPublisher = 0;

    ThroughputRun(net::io_context& io, ThroughputOptions options)
        : options_(std::move(options)),
          timer_(io),
          outcome_(io),
          crowd_(io, crowd_options(), this),
          message_(std::make_shared<const std::string>(
              InputTemplate("tp-publisher", "tp", "", options_.pad).make(0))),
          remaining_(static_cast<std::size_t>(options_.window), 0),
          received_(static_cast<std::size_t>(options_.viewers) + 1, 0) {}

    void start() {
        outcome_.on_interrupt([this] { interrupt(); });
        report("subcommand", "throughput");
        report("target", options_.target.host_header);
        report("viewers", options_.viewers);
        report("window", options_.window);
        report("message_bytes", static_cast<long long>(message_->size()));
        const Millis limit = options_.limits.connect_phase_limit;
        crowd_.connect_all(limit, [this, limit] {
            if (crowd_.connected() != options_.viewers + 1) {
                return fail("not every client connected: " + crowd_.first_failure());
            }
            crowd_.join_all(limit, [this] {
                if (crowd_.joined() != options_.viewers + 1) {
                    return fail("not every client joined: " + crowd_.first_failure());
                }
                start_sending();
            });
        });
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

    void on_member_message(LoadClient& member, std::string_view text) override {
        if (member.index() == kPublisher || !has_type(text, "input")) {
            return;
        }
        const long long k = received_[member.index()]++;
        if (k >= sent_) {
            ++unexpected_;
            return;
        }
        if (--remaining_[static_cast<std::size_t>(k % options_.window)] != 0) {
            return;
        }
        while (delivered_ < sent_ &&
               remaining_[static_cast<std::size_t>(delivered_ % options_.window)] == 0) {
            ++delivered_;
        }
        if (delivered_ == target_) {
            phase_reached();
        } else {
            pump();
        }
    }

  private:
    enum class Phase { setup, warmup, measuring, done };

    CrowdOptions crowd_options() const {
        CrowdOptions crowd;
        crowd.target = options_.target;
        crowd.clients = options_.viewers + 1;
        crowd.in_flight = options_.limits.in_flight;
        crowd.handshake_limit = options_.limits.handshake_limit;
        crowd.close_limit = options_.limits.close_limit;
        crowd.join_spec = [](std::size_t i) {
            return i == kPublisher ? JoinSpec{"tp-publisher", "tp", "publisher"}
                                   : JoinSpec{"tp-viewer-" + std::to_string(i), "tp", "viewer"};
        };
        return crowd;
    }

    void start_sending() {
        timer_.expires_after(options_.limits.measure_limit);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && (phase_ == Phase::warmup || phase_ == Phase::measuring)) {
                finish_measuring("timeout");
            }
        });
        if (options_.warmup > 0) {
            phase_ = Phase::warmup;
            target_ = options_.warmup;
            pump();
        } else {
            start_measuring();
        }
    }

    void phase_reached() {
        if (phase_ == Phase::warmup) {
            start_measuring();
        } else if (phase_ == Phase::measuring) {
            finish_measuring("done");
        }
    }

    void start_measuring() {
        phase_ = Phase::measuring;
        measured_from_ = delivered_;
        cpu_before_ = options_.server.sample().cpu_ticks;
        own_cpu_before_ = own_cpu_us();
        measure_started_ = Clock::now();
        target_ = delivered_ + options_.messages;
        pump();
    }

    void pump() {
        LoadClient& publisher = crowd_.member(kPublisher);
        while (sent_ < target_ && sent_ - delivered_ < options_.window) {
            remaining_[static_cast<std::size_t>(sent_ % options_.window)] = options_.viewers;
            ++sent_;
            publisher.send(message_);
        }
    }

    void finish_measuring(const char* how) {
        const bool was_measuring = phase_ == Phase::measuring;
        phase_ = Phase::done;
        timer_.cancel();
        report("measure_end", how);
        if (was_measuring) {
            const double wall_us = to_us(Clock::now() - measure_started_);
            const double own_cpu = own_cpu_us() - own_cpu_before_;
            const long long cpu_after = options_.server.sample().cpu_ticks;
            const long long messages = delivered_ - measured_from_;
            const double deliveries = static_cast<double>(messages * options_.viewers);
            report("warmup_messages", measured_from_);
            report("messages", messages);
            report("deliveries", static_cast<long long>(deliveries));
            report_ms("measure_ms", wall_us / 1000);
            report("deliveries_per_s", std::llround(deliveries / std::max(wall_us, 1.0) * 1e6));
            report("messages_per_s",
                   std::llround(static_cast<double>(messages) / std::max(wall_us, 1.0) * 1e6));
            report_ms("tool_cpu_pct", 100 * own_cpu / std::max(wall_us, 1.0));
            report_fixed("tool_cpu_us_per_delivery", own_cpu / std::max(deliveries, 1.0), 2);
            if (cpu_before_ >= 0 && cpu_after >= 0) {
                const double server_us = ticks_to_us(cpu_after - cpu_before_);
                report("server_cpu_ticks", cpu_after - cpu_before_);
                report_ms("server_cpu_ms", server_us / 1000);
                report_ms("server_cpu_pct", 100 * server_us / std::max(wall_us, 1.0));
                report_fixed("server_cpu_us_per_delivery", server_us / std::max(deliveries, 1.0),
                             3);
                report_fixed("server_cpu_us_per_message",
                             server_us / std::max(static_cast<double>(messages), 1.0), 2);
            }
        }
        report("unexpected_messages", unexpected_);
        measured_all_ = std::string_view(how) == "done" && unexpected_ == 0;
        close_all();
    }

    void close_all() {
        crowd_.close_all(options_.limits.close_limit + Millis(1000), [this] {
            crowd_.report_close();
            finish(measured_all_ && crowd_.lost() == 0 && !interrupted_);
        });
    }

    void fail(const std::string& why) {
        report("failure", why);
        close_all();
    }

    void interrupt() {
        interrupted_ = true;
        crowd_.abort_all();
        if (phase_ == Phase::warmup || phase_ == Phase::measuring) {
            finish_measuring("interrupted");
        }
    }

    void finish(bool ok) {
        timer_.cancel();
        outcome_.finish(ok);
    }

    const ThroughputOptions options_;
    net::steady_timer timer_;
    RunOutcome outcome_;
    Crowd crowd_;
    const std::shared_ptr<const std::string> message_;

    Phase phase_ = Phase::setup;
    bool measured_all_ = false;
    bool interrupted_ = false;
    long long sent_ = 0;
    long long delivered_ = 0;  // messages every viewer has received
    long long target_ = 0;
    long long measured_from_ = 0;
    long long unexpected_ = 0;
    std::vector<long long> remaining_;  // per message in the window, viewers still to receive it
    std::vector<long long> received_;   // per member, inputs received
    long long cpu_before_ = -1;
    double own_cpu_before_ = 0;
    Clock::time_point measure_started_{};
};

}  // namespace

int run_latency(Arguments& args) {
    LatencyOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.round_trips = args.integer("--round-trips", 10'000, 1, 10'000'000);
    options.warmup = args.integer("--warmup", 1'000, 0, 1'000'000);
    options.idle_clients = args.integer("--idle-clients", 0, 0, kMaxClients);
    options.idle_streams = args.integer("--idle-streams", 0, 0, kMaxClients);
    options.pad = args.integer("--pad", 0, 0, 60'000);
    options.limits = parse_limits(args, 60);
    args.require_all_used();
    ensure_descriptors(options.idle_clients + 2);
    const Millis bound = overall_bound(options.limits);
    return drive<LatencyRun>(std::move(options), bound);
}

int run_throughput(Arguments& args) {
    ThroughputOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.viewers = args.integer("--viewers", 1, 1, 10'000);
    options.messages = args.integer("--messages", 100'000, 1, 100'000'000);
    options.warmup = args.integer("--warmup", 2'000, 0, 10'000'000);
    options.window = args.integer("--window", 64, 1, 4'000);
    options.pad = args.integer("--pad", 0, 0, 60'000);
    options.limits = parse_limits(args, 120);
    args.require_all_used();
    ensure_descriptors(options.viewers + 1);
    const Millis bound = overall_bound(options.limits);
    return drive<ThroughputRun>(std::move(options), bound);
}

}  // namespace load
