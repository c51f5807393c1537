// tls-handshakes: as many full TLS handshakes a second as one address can ask for, against a
// server started with --tls, while the pair (plain ws://) measures. Each handshake costs the
// server some 400 µs of CPU (bench/tls.sh), so a few hundred a second take a good part of a core.
//
// New wss:// connections from the load's address are started at --rate a second (410 by
// default), at most --in-flight under way at once: TCP connect, TLS handshake, WebSocket
// upgrade; the moment the upgrade is answered the connection is dropped, as `handshakes` does.
// The figures are the handshakes done and refused (any connection that did not get through)
// per second over the window, and what a done one took.

#include <map>
#include <set>

#include "hostile_load.h"

namespace load {
namespace {

constexpr Millis kTick{5};

class TlsFloodLoad : public HostileLoad, public LoadClient::Events {
  public:
    TlsFloodLoad(const LoadContext& context, net::ip::address_v4 source, double rate,
                 long long in_flight)
        : io_(context.io),
          target_(context.target),
          limits_(context.limits),
          source_(source),
          rate_(rate),
          in_flight_limit_(in_flight),
          timer_(context.io) {
        target_.tls = client_tls_context();
    }

    void prepare(Done done) override { done(""); }

    void start() override {
        running_ = true;
        started_at_ = Clock::now();
        tick();
    }

    void open_window() override { window_.open(); }
    void close_window() override { window_.close(); }

    void stop(Done done) override {
        abort_all();
        net::post(io_, [done = std::move(done)] { done(""); });
    }

    void abort_all() override {
        running_ = false;
        aborting_ = true;
        timer_.cancel();
        for (const auto& [index, client] : under_way_) {
            client->abort();
        }
        under_way_.clear();
    }

    void report() const override {
        load::report("load_kind", "tls-handshakes");
        report_fixed("load_target_per_s", rate_, 0);
        load::report("load_in_flight", in_flight_limit_);
        load::report("load_started", started_);
        load::report("load_handshakes_done", done_);
        load::report("load_handshakes_refused", refused_);
        load::report("load_window_started", window_started_);
        load::report("load_window_done", window_done_);
        load::report("load_window_refused", window_refused_);
        report_fixed("load_started_per_s", window_.per_second(window_started_), 1);
        report_fixed("load_handshakes_per_s", window_.per_second(window_done_), 1);
        report_fixed("load_refused_per_s", window_.per_second(window_refused_), 1);
        report_spread("load_handshake", handshake_ms_, "ms", 2);
        if (!first_refusal_.empty()) {
            load::report("load_first_refusal", first_refusal_);
        }
    }

    bool healthy() const override { return started_ > 0; }

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        const auto it = under_way_.find(client.index());
        if (aborting_ || it == under_way_.end()) {
            return;
        }
        const bool counted = counted_.erase(client.index()) > 0;
        if (ec) {
            ++refused_;
            window_refused_ += counted ? 1 : 0;
            if (first_refusal_.empty()) {
                first_refusal_ = ec.message();
            }
        } else {
            ++done_;
            if (counted) {
                ++window_done_;
                handshake_ms_.push_back(to_ms(client.handshake_time()));
            }
            // The read the client starts next fails at once on the closed socket and reports as
            // lost, which is ignored.
            client.abort();
        }
        under_way_.erase(it);
        launch();
    }

    void on_message(LoadClient&) override {}
    void on_lost(LoadClient&, boost::system::error_code) override {}
    void on_closed(LoadClient&, boost::system::error_code) override {}

  private:
    // Starts what the rate allows by now, within the window of connections under way.
    void launch() {
        if (!running_) {
            return;
        }
        const double due =
            rate_ * std::chrono::duration<double>(Clock::now() - started_at_).count();
        while (static_cast<double>(scheduled_) < due &&
               static_cast<long long>(under_way_.size()) < in_flight_limit_) {
            const std::size_t index = next_index_++;
            auto client = std::make_shared<LoadClient>(io_, target_, *this, index, source_);
            under_way_.emplace(index, client);
            if (window_.is_open()) {
                counted_.insert(index);
                ++window_started_;
            }
            ++started_;
            ++scheduled_;
            client->open(limits_.handshake, limits_.handshake);
        }
        // A rate the window cannot keep up with is not made up later in one burst.
        scheduled_ = std::max(scheduled_, static_cast<long long>(due) - in_flight_limit_);
    }

    void tick() {
        launch();
        if (!running_) {
            return;
        }
        timer_.expires_after(kTick);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    }

    net::io_context& io_;
    Target target_;
    const HostileLimits limits_;
    const net::ip::address_v4 source_;
    const double rate_;
    const long long in_flight_limit_;
    net::steady_timer timer_;
    LoadWindow window_;
    std::map<std::size_t, std::shared_ptr<LoadClient>> under_way_;
    std::set<std::size_t> counted_;
    std::size_t next_index_ = 0;
    bool running_ = false;
    bool aborting_ = false;
    Clock::time_point started_at_{};
    long long scheduled_ = 0;  // what the rate has allowed so far, less what was given up
    long long started_ = 0;
    long long done_ = 0;
    long long refused_ = 0;
    long long window_started_ = 0;
    long long window_done_ = 0;
    long long window_refused_ = 0;
    std::vector<double> handshake_ms_;
    std::string first_refusal_;
};

}  // namespace

std::unique_ptr<HostileLoad> make_tls_flood_load(const LoadContext& context, Arguments& args) {
    const net::ip::address_v4 source = parse_load_source(args);
    const double rate = args.number("--rate", 410, 1, 100'000);
    const long long in_flight = args.integer("--in-flight", 16, 1, kMaxInFlight);
    ensure_descriptors(in_flight + 256);
    return std::make_unique<TlsFloodLoad>(context, source, rate, in_flight);
}

}  // namespace load
