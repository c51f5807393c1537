// Connections that only stay open:
//   idle-flood      WebSocket connections from the load's one address, opened as fast as they
//                   open (--in-flight at once) up to --connections (1,100 by default: more than
//                   a server under a 1,024 descriptor limit can hold), and held; one the server
//                   ends or refuses is opened again (a refused one after a tenth of a second),
//                   as a client bent on holding them would;
//   idle-tcp-flood  the same with bare TCP connections that send nothing at all;
//   idle            a crowd of idle WebSocket connections spread over many addresses
//                   (--per-source on each, from --first-source on), all connected before the
//                   window and held through it: what the server's rounds of keep-alive messages
//                   over that many connections do to everyone else. Not opened again.
// Every connection keeps one read outstanding, so the server's messages are taken.

#include <deque>
#include <map>

#include "hostile_load.h"
#include "raw_client.h"

namespace load {
namespace {

constexpr Millis kRetryAfter{100};

struct IdlePlan {
    std::string kind;
    long long connections = 0;
    long long in_flight = 64;
    bool upgrade = true;
    // Connected in prepare() and never opened again (idle); else opened from start() on.
    bool crowd = false;
    // Every connection from this address, or spread per_source to an address from first_source.
    net::ip::address_v4 source;
    long long per_source = 0;
    net::ip::address_v4 first_source;
};

class IdleLoad : public HostileLoad, public RawClient::Events {
  public:
    IdleLoad(const LoadContext& context, IdlePlan plan)
        : io_(context.io),
          target_(context.target),
          limits_(context.limits),
          plan_(std::move(plan)),
          timer_(context.io),
          slots_(static_cast<std::size_t>(plan_.connections)) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            free_.push_back(i);
        }
        options_.upgrade = plan_.upgrade;
        options_.read_chunk = 512;
        options_.keep_payload_max = 512;
    }

    void prepare(Done done) override {
        if (!plan_.crowd) {
            return done("");
        }
        prepared_ = std::move(done);
        connect_started_ = Clock::now();
        timer_.expires_after(limits_.setup);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && prepared_) {
                free_.clear();
                end_prepare("the crowd did not connect before the setup deadline");
            }
        });
        launch();
    }

    void start() override {
        if (plan_.crowd) {
            return;
        }
        running_ = true;
        connect_started_ = Clock::now();
        tick();
    }

    void open_window() override {
        window_open_ = true;
        held_at_window_open_ = held_;
    }

    void close_window() override {
        window_open_ = false;
        held_at_window_close_ = held_;
    }

    void stop(Done done) override {
        abort_all();
        net::post(io_, [done = std::move(done)] { done(""); });
    }

    void abort_all() override {
        running_ = false;
        aborting_ = true;
        timer_.cancel();
        for (const auto& client : slots_) {
            if (client) {
                client->abort();
            }
        }
    }

    void report() const override {
        load::report("load_kind", plan_.kind);
        load::report("load_connections", plan_.connections);
        if (plan_.crowd) {
            load::report("load_sources_used",
                         (plan_.connections + plan_.per_source - 1) / plan_.per_source);
            report_ms("load_connect_all_ms", connect_all_ms_);
        }
        load::report("load_opened", opened_);
        load::report("load_open_failed", failed_);
        load::report("load_held_max", held_max_);
        load::report("load_held_at_window_open", held_at_window_open_);
        load::report("load_held_at_window_close", held_at_window_close_);
        load::report("load_closed_by_server", closed_);
        load::report("load_window_opened", window_opened_);
        load::report("load_window_open_failed", window_failed_);
        load::report("load_window_closed_by_server", window_closed_);
        std::vector<double> open_ms = open_ms_;
        std::sort(open_ms.begin(), open_ms.end());
        if (!open_ms.empty()) {
            report_fixed("load_open_p50_ms", percentile(open_ms, 50), 2);
            report_fixed("load_open_p99_ms", percentile(open_ms, 99), 2);
        }
        load::report("load_close_codes", close_code_counts(close_codes_));
        if (!first_failure_.empty()) {
            load::report("load_first_open_failure", first_failure_);
        }
        if (!first_loss_.empty()) {
            load::report("load_first_loss", first_loss_);
        }
    }

    bool healthy() const override { return opened_ > 0 && (!plan_.crowd || crowd_ok_); }

    void on_opened(RawClient& client, boost::system::error_code ec) override {
        if (aborting_) {
            return;
        }
        --in_flight_;
        if (ec) {
            ++failed_;
            window_failed_ += window_open_ ? 1 : 0;
            if (first_failure_.empty()) {
                first_failure_ = ec.message();
            }
            retry_.push_back(client.index());
            slots_[client.index()].reset();
        } else {
            ++opened_;
            window_opened_ += window_open_ ? 1 : 0;
            ++held_;
            held_max_ = std::max(held_max_, held_);
            open_ms_.push_back(to_ms(client.open_time()));
        }
        launch();
        if (prepared_ && in_flight_ == 0 && free_.empty()) {
            connect_all_ms_ = to_ms(Clock::now() - connect_started_);
            crowd_ok_ = held_ == plan_.connections;
            end_prepare("");
        }
    }

    void on_lost(RawClient& client, boost::system::error_code ec) override {
        --held_;
        ++closed_;
        window_closed_ += window_open_ ? 1 : 0;
        ++close_codes_[client.close_code()];
        if (first_loss_.empty()) {
            first_loss_ = ec.message();
        }
        retry_.push_back(client.index());
        slots_[client.index()].reset();
    }

  private:
    // Opens connections into free slots, at most in_flight at once.
    void launch() {
        while (!aborting_ && in_flight_ < plan_.in_flight && !free_.empty() &&
               (running_ || prepared_)) {
            const std::size_t slot = free_.front();
            free_.pop_front();
            const net::ip::address_v4 source =
                plan_.per_source > 0
                    ? *nth_source(plan_.first_source, static_cast<long long>(slot) % sources())
                    : plan_.source;
            auto client = std::make_shared<RawClient>(io_, target_, *this, slot, source, options_);
            slots_[slot] = client;
            ++in_flight_;
            client->open(limits_.handshake);
        }
    }

    long long sources() const {
        return (plan_.connections + plan_.per_source - 1) / plan_.per_source;
    }

    // Floods only: slots whose connection failed or was ended are opened again, a tick later.
    void tick() {
        if (!running_) {
            return;
        }
        free_.insert(free_.end(), retry_.begin(), retry_.end());
        retry_.clear();
        launch();
        timer_.expires_after(kRetryAfter);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    }

    void end_prepare(const std::string& failure) {
        timer_.cancel();
        if (Done done = std::move(prepared_)) {
            prepared_ = nullptr;
            done(failure);
        }
    }

    net::io_context& io_;
    const Target target_;
    const HostileLimits limits_;
    const IdlePlan plan_;
    RawOptions options_;
    net::steady_timer timer_;
    std::vector<std::shared_ptr<RawClient>> slots_;
    std::deque<std::size_t> free_;
    std::vector<std::size_t> retry_;
    Done prepared_;
    bool running_ = false;
    bool aborting_ = false;
    bool window_open_ = false;
    bool crowd_ok_ = false;
    Clock::time_point connect_started_{};
    double connect_all_ms_ = 0;
    long long in_flight_ = 0;
    long long opened_ = 0;
    long long failed_ = 0;
    long long held_ = 0;
    long long held_max_ = 0;
    long long held_at_window_open_ = 0;
    long long held_at_window_close_ = 0;
    long long closed_ = 0;
    long long window_opened_ = 0;
    long long window_failed_ = 0;
    long long window_closed_ = 0;
    std::vector<double> open_ms_;
    std::map<int, long long> close_codes_;
    std::string first_failure_;
    std::string first_loss_;
};

}  // namespace

std::unique_ptr<HostileLoad> make_idle_load(const LoadContext& context, Arguments& args,
                                            const std::string& kind) {
    IdlePlan plan;
    plan.kind = kind;
    plan.crowd = kind == "idle";
    plan.upgrade = kind != "idle-tcp-flood";
    plan.connections = args.integer("--connections", plan.crowd ? 10'000 : 1'100, 1, kMaxClients);
    plan.in_flight = args.integer("--in-flight", 64, 1, kMaxInFlight);
    if (plan.crowd) {
        plan.per_source = args.integer("--per-source", 25, 1, kMaxClients);
        plan.first_source = parse_loopback_source(args, "--first-source", "127.0.10.1");
        if (!nth_source(plan.first_source,
                        (plan.connections + plan.per_source - 1) / plan.per_source - 1)) {
            throw UsageError(
                "--connections / --per-source addresses from --first-source leave "
                "127.0.0.0/8");
        }
    } else {
        plan.source = parse_load_source(args);
    }
    ensure_descriptors(plan.connections + 256);
    return std::make_unique<IdleLoad>(context, std::move(plan));
}

}  // namespace load
