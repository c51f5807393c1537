// hostile: one-hop latency of an unrelated publisher/viewer pair while one hostile client loads
// the server beside it. The loads are all joins, because a join is what the hub does on its one
// decision thread that can cost far more than a relay: a key derivation for a protected stream,
// a derivation plus a synced rewrite of the credential table for a fresh protection, and the
// departures (with notices to other members) of everything a connection had joined.
//
// Every load is a flood of joins with a bounded number awaiting their answer (the window),
// spread over connections opened one after the other:
//   rejoin               one connection re-joins a protected stream with the right password;
//   protect              publishers protect fresh streams, ten per connection, each connection
//                        from the next address of 127.0.0.0/8 (the server allows an address ten
//                        new protections per ten minutes);
//   fresh-ids            joins under fresh ids, each to an open stream of its own; a connection
//                        takes at most 64 ids, so the load moves to a new connection after 64
//                        and closes the old one once its joins are answered;
//   many-ids-disconnect  connections that join 64 ids each (to one shared stream by default) and
//                        close once all are in, several at a time, so every departure notifies
//                        the members on the other connections;
//   set-password         a publisher protects its stream, then changes its password again and
//                        again (every change a derivation and a synced rewrite of the table);
//   join-loop            one connection re-joins an open stream, a window of joins in flight
//                        (each costs the server its log lines and little else).
// With --connections, rejoin runs that many connections at once from one address, each with one
// join in flight, over streams the load protected in setup.
//
// The loads that are not joins (bad UTF-8, partial messages, idle floods, big offers, TLS
// handshakes) live in files of their own behind the same interface (hostile_load.h). Beside
// the pair and the load, a legitimate client (legit_probe.h) keeps joining from an address of
// its own, and the server's memory, disk writes and log are watched (server_watch.h).
//
// By default the pair and the load share the tool's one thread: the load's handlers are a few
// microseconds each, and a second busy thread would take the core the server needs. With
// --load-thread the load runs on a second thread, to see whether sharing the thread shows in
// the pair's figures.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <thread>

#include "hostile_load.h"
#include "legit_probe.h"
#include "server_watch.h"

namespace load {
namespace {

using Limits = HostileLimits;

// How a flood spreads its joins; see the file comment.
struct FloodPlan {
    std::string kind;
    long long in_flight = 1;        // joins awaiting their answer, all connections together
    long long per_connection = 0;   // joins sent on a connection before the next; 0: no limit
    long long max_connections = 1;  // open or opening at once
    bool own_source = false;        // every connection from the next source address
    net::ip::address_v4 first_source;
    long long max_sources = 0;
    // Every connection (and the setup's) from this one address; unbound (127.0.0.1) when empty.
    std::optional<net::ip::address_v4> source;
    // Connections opened at once, each with one join in flight; a connection the server refuses
    // or ends is a figure and is not replaced. 0: joins go out on one connection after another.
    long long parallel = 0;
    // The first answer must be an ack that says the stream is now protected (set-password's
    // protecting join).
    bool first_must_protect = false;
    // The n-th join (n counted over the whole run) on connection `connection`, its `nth` there.
    std::function<std::string(long long connection, long long nth, long long n)> join;
    // Sent one at a time before the flood on a connection of their own that stays open for the
    // run; each must be acked, and the ack must say the stream is protected.
    std::vector<std::string> setup_joins;
};

// The hostile client. All of it runs on the load's io_context; the run reads its figures only
// once stop() has reported back, when nothing of it runs any more.
class JoinFlood : public HostileLoad, public LoadClient::Events {
  public:
    JoinFlood(net::io_context& io, Target target, Limits limits, FloodPlan plan)
        : io_(io),
          target_(std::move(target)),
          limits_(limits),
          plan_(std::move(plan)),
          timer_(io) {}

    void prepare(Done done) override {
        if (plan_.setup_joins.empty()) {
            return done("");
        }
        prepared_ = std::move(done);
        prepare_started_ = Clock::now();
        setup_ = std::make_shared<LoadClient>(io_, target_, *this, kSetupIndex, plan_.source);
        setup_->open(limits_.handshake, limits_.close);
        timer_.expires_after(limits_.setup);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && prepared_) {
                end_prepare("setup deadline");
            }
        });
    }

    void start() override {
        started_ = true;
        if (plan_.parallel > 0) {
            open_parallel();
        }
        pump();
    }

    void open_window() override {
        window_open_ = true;
        window_started_ = Clock::now();
        for (const auto& [index, conn] : conns_) {
            open_at_window_ += conn.client->state() == LoadClient::State::open ? 1 : 0;
        }
    }

    void close_window() override {
        if (window_open_) {
            window_open_ = false;
            window_ms_ = to_ms(Clock::now() - window_started_);
        }
    }

    // No more joins; the ones awaiting an answer get `drain` to come back, then every
    // connection is closed with a closing handshake (aborted at the close limit).
    void stop(Done done) override {
        stopped_ = std::move(done);
        stopping_ = true;
        close_window();
        timer_.expires_after(limits_.drain);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && stopped_ && !closing_all_) {
                note_failure("answers still missing at the drain deadline");
                close_everything();
            }
        });
        maybe_close_everything();
    }

    void abort_all() override {
        aborting_ = true;
        stopping_ = true;
        if (setup_) {
            setup_->abort();
        }
        for (auto& [index, conn] : conns_) {
            conn.client->abort();
        }
    }

    // Figures of the whole run and of the window.
    void report() const override {
        load::report("load_kind", plan_.kind);
        load::report("load_in_flight", plan_.in_flight);
        if (setup_ms_ > 0) {
            report_fixed("load_setup_join_ms", setup_ms_, 2);
        }
        load::report("load_joins_sent", joins_sent_);
        load::report("load_answers", answers_);
        load::report("load_acks", acks_);
        load::report("load_acks_protected", acks_protected_);
        if (password_set_ > 0) {
            load::report("load_password_set", password_set_);
        }
        load::report("load_refused", refused_);
        for (const auto& [reason, count] : refusals_) {
            load::report("load_refused_" + reason, count);
        }
        load::report("load_connections", connections_);
        load::report("load_connect_failed", connect_failed_);
        if (plan_.parallel > 0) {
            load::report("load_connections_open_at_window", open_at_window_);
        }
        load::report("load_lost", lost_);
        load::report("load_close_failed", close_failed_);
        load::report("load_unexpected_answers", unexpected_);
        if (plan_.own_source) {
            load::report("load_sources_used", connections_);
            load::report("load_sources_ran_out", sources_ran_out_ ? 1 : 0);
        }
        load::report("load_notices", notices_);
        report_ms("load_window_ms", window_ms_);
        const double window_s = std::max(window_ms_, 1.0) / 1000.0;
        const auto in_window = static_cast<long long>(answer_ms_.size());
        load::report("load_window_answers", in_window);
        load::report("load_answers_per_s", std::llround(static_cast<double>(in_window) / window_s));
        if (plan_.kind == "protect") {
            load::report("load_window_protections", window_protected_);
            report_fixed("load_protections_per_s",
                         static_cast<double>(window_protected_) / window_s, 1);
        }
        report_spread("load_answer", answer_ms_, "ms", 2);
        if (plan_.per_connection > 0) {
            load::report("load_cycles", cycles_);
            load::report("load_window_cycles", static_cast<long long>(cycle_ms_.size()));
            report_fixed("load_cycles_per_s", static_cast<double>(cycle_ms_.size()) / window_s, 1);
            report_spread("load_cycle", cycle_ms_, "ms", 2);
            load::report("load_window_notices", window_notices_);
        }
        if (!first_loss_.empty()) {
            load::report("load_first_loss", first_loss_);
        }
        if (!first_failure_.empty()) {
            load::report("load_first_failure", first_failure_);
        }
    }

    // What the run expects of the load: it ran (answers came in the window), every connection
    // opened, every answer was one awaited, and nothing hit a deadline. Refusals and connections
    // the server ended are figures, not faults: they are how a server defends itself.
    bool healthy() const override {
        return first_failure_.empty() && unexpected_ == 0 && !answer_ms_.empty();
    }

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        if (client.index() == kSetupIndex) {
            if (ec) {
                return end_prepare("setup connect: " + ec.message());
            }
            next_setup_join();
            return;
        }
        const auto it = conns_.find(client.index());
        if (it == conns_.end()) {
            return;
        }
        if (ec) {
            ++connect_failed_;
            if (plan_.parallel > 0) {
                // A server that refuses some of many connections from one address defends
                // itself; the rest go on.
                if (!aborting_ && !closing_all_) {
                    note_loss("connect: " + ec.message());
                }
                forget(it);
                maybe_close_everything();
                return;
            }
            // A connect still under way when the load ends is aborted by the load itself.
            if (!aborting_ && !closing_all_) {
                note_failure("connect: " + ec.message());
            }
            forget(it);
            // Nothing else stops a server that refuses every connection from being asked again
            // and again; one failure is enough to see.
            stopping_ = true;
            maybe_close_everything();
            return;
        }
        if (plan_.parallel > 0) {
            return send_join(it);
        }
        pump();
    }

    void on_message(LoadClient& client) override {
        const std::string_view text = client.text();
        if (client.index() == kSetupIndex) {
            return on_setup_message(text);
        }
        const auto it = conns_.find(client.index());
        if (it == conns_.end()) {
            return;
        }
        Conn& conn = it->second;
        const bool ack = has_type(text, "ack");
        const bool set = has_type(text, "password_set");
        if (!ack && !set && !has_type(text, "auth_failed") && !has_type(text, "password_failed")) {
            if (has_type(text, "client-left")) {
                ++notices_;
                window_notices_ += window_open_ ? 1 : 0;
            }
            return;
        }
        if (conn.pending.empty()) {
            ++unexpected_;
            return;
        }
        // One connection's joins are answered in the order sent.
        const double ms = to_ms(Clock::now() - conn.pending.front());
        conn.pending.pop_front();
        ++conn.answered;
        ++answers_;
        --in_flight_;
        if (ack) {
            ++acks_;
            const bool made = ack_says_protected(text);
            acks_protected_ += made ? 1 : 0;
            window_protected_ += made && window_open_ ? 1 : 0;
            if (plan_.first_must_protect && answers_ == 1 && !made) {
                note_failure("the load's stream was not protected: " + std::string(text));
                stopping_ = true;
            }
        } else if (set) {
            ++password_set_;
        } else {
            ++refused_;
            ++refusals_[reason_of(text)];
        }
        if (window_open_) {
            answer_ms_.push_back(ms);
        }
        if (plan_.per_connection > 0 && conn.answered == plan_.per_connection) {
            conn.client->close();
        }
        if (plan_.parallel > 0) {
            send_join(it);
        } else {
            pump();
        }
        maybe_close_everything();
    }

    void on_lost(LoadClient& client, boost::system::error_code ec) override {
        if (client.index() == kSetupIndex) {
            setup_lost_ = true;
            if (!aborting_) {
                ++lost_;
                note_failure("setup connection lost: " + ec.message());
            }
            if (prepared_) {
                end_prepare("setup connection lost: " + ec.message());
            }
            maybe_finish_stop();
            return;
        }
        const auto it = conns_.find(client.index());
        if (it == conns_.end()) {
            return;
        }
        if (!aborting_) {
            ++lost_;
            note_loss("connection " + std::to_string(client.index()) + " lost: " + ec.message());
        }
        forget(it);
        pump();
        maybe_close_everything();
    }

    void on_closed(LoadClient& client, boost::system::error_code ec) override {
        if (client.index() == kSetupIndex) {
            setup_lost_ = true;
            close_failed_ += ec ? 1 : 0;
            maybe_finish_stop();
            return;
        }
        const auto it = conns_.find(client.index());
        if (it == conns_.end()) {
            return;
        }
        if (ec) {
            ++close_failed_;
            note_loss("close: " + ec.message());
        } else if (plan_.per_connection > 0 && it->second.answered == plan_.per_connection) {
            ++cycles_;
            if (window_open_) {
                cycle_ms_.push_back(to_ms(Clock::now() - it->second.client->started_at()));
            }
        }
        forget(it);
        pump();
        maybe_close_everything();
    }

  private:
    static constexpr std::size_t kSetupIndex = static_cast<std::size_t>(-1);

    struct Conn {
        std::shared_ptr<LoadClient> client;
        long long sent = 0;
        long long answered = 0;
        std::deque<Clock::time_point> pending;
    };
    using ConnMap = std::map<std::size_t, Conn>;

    void note_failure(const std::string& what) {
        if (first_failure_.empty()) {
            first_failure_ = what;
        }
    }

    // A connection the server ended is a figure, not a fault of the run: the server drops a
    // client whose queue passes its bound, and a hostile client that makes it send thousands of
    // notices may be one, however fast the tool reads.
    void note_loss(const std::string& what) {
        if (first_loss_.empty()) {
            first_loss_ = what;
        }
    }

    // --- setup ---

    void next_setup_join() {
        if (setup_next_ == plan_.setup_joins.size()) {
            setup_ms_ = to_ms(Clock::now() - prepare_started_);
            return end_prepare("");
        }
        setup_sent_at_ = Clock::now();
        setup_->send(plan_.setup_joins[setup_next_++]);
    }

    void on_setup_message(std::string_view text) {
        if (!prepared_) {
            return;
        }
        if (has_type(text, "auth_failed")) {
            return end_prepare("setup join refused: " + std::string(text));
        }
        if (!has_type(text, "ack")) {
            return;
        }
        if (!ack_says_protected(text)) {
            return end_prepare("setup join did not protect the stream: " + std::string(text));
        }
        setup_join_ms_ = to_ms(Clock::now() - setup_sent_at_);
        next_setup_join();
    }

    void end_prepare(const std::string& failure) {
        timer_.cancel();
        if (Done done = std::move(prepared_)) {
            prepared_ = nullptr;
            if (failure.empty()) {
                // The time of the (last) protecting join alone, not the connect before it.
                setup_ms_ = setup_join_ms_;
            }
            done(failure);
        }
    }

    // --- the flood ---

    // Parallel: every connection opened at once, all from the load's address.
    void open_parallel() {
        for (long long i = 0; i < plan_.parallel; ++i) {
            const auto index = static_cast<std::size_t>(connections_++);
            auto client = std::make_shared<LoadClient>(io_, target_, *this, index, plan_.source);
            conns_.emplace(index, Conn{client, 0, 0, {}});
            client->open(limits_.handshake, limits_.close);
        }
    }

    // Parallel: the connection's next join, once its last one is answered.
    void send_join(ConnMap::iterator it) {
        Conn& conn = it->second;
        if (!started_ || stopping_ || !conn.pending.empty() ||
            conn.client->state() != LoadClient::State::open) {
            return;
        }
        conn.pending.push_back(Clock::now());
        const long long nth = conn.sent++;
        ++in_flight_;
        ++joins_sent_;
        conn.client->send(plan_.join(static_cast<long long>(it->first), nth, next_join_++));
    }

    void pump() {
        if (plan_.parallel > 0) {
            return;
        }
        while (started_ && !stopping_ && in_flight_ < plan_.in_flight) {
            auto it = conns_.find(current_);
            if (it == conns_.end()) {
                open_next();
                return;  // a new connection is sent to once it is open
            }
            Conn& conn = it->second;
            if (conn.client->state() != LoadClient::State::open) {
                return;
            }
            conn.pending.push_back(Clock::now());
            const long long nth = conn.sent++;
            ++in_flight_;
            ++joins_sent_;
            conn.client->send(plan_.join(static_cast<long long>(it->first), nth, next_join_++));
            if (plan_.per_connection > 0 && conn.sent == plan_.per_connection) {
                current_ = kNone;
            }
        }
    }

    bool open_next() {
        if (static_cast<long long>(conns_.size()) >= plan_.max_connections) {
            return false;
        }
        std::optional<net::ip::address_v4> source = plan_.source;
        const auto index = static_cast<std::size_t>(connections_);
        if (plan_.own_source) {
            source = connections_ < plan_.max_sources ? nth_source(plan_.first_source, connections_)
                                                      : std::nullopt;
            if (!source) {
                if (!sources_ran_out_) {
                    sources_ran_out_ = true;
                    note_failure("ran out of source addresses");
                }
                return false;
            }
        }
        ++connections_;
        auto client = std::make_shared<LoadClient>(io_, target_, *this, index, source);
        conns_.emplace(index, Conn{client, 0, 0, {}});
        current_ = index;
        client->open(limits_.handshake, limits_.close);
        return true;
    }

    void forget(ConnMap::iterator it) {
        in_flight_ -= static_cast<long long>(it->second.pending.size());
        if (current_ == it->first) {
            current_ = kNone;
        }
        conns_.erase(it);
    }

    // --- stopping ---

    // Called after every answer and every connection's end: once stopping, the last answer
    // starts the closes, and the last close ends the stop.
    void maybe_close_everything() {
        if (stopped_ && !closing_all_ && in_flight_ == 0) {
            close_everything();
        } else {
            maybe_finish_stop();
        }
    }

    void close_everything() {
        closing_all_ = true;
        for (auto& [index, conn] : conns_) {
            if (conn.client->state() == LoadClient::State::open) {
                conn.client->close();
            } else if (conn.client->state() == LoadClient::State::connecting) {
                conn.client->abort();
            }
        }
        if (setup_ && !setup_lost_) {
            setup_->close();
        }
        timer_.expires_after(limits_.close + Millis(1'000));
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && stopped_) {
                note_failure("close deadline");
                abort_all();
            }
        });
        maybe_finish_stop();
    }

    void maybe_finish_stop() {
        if (!closing_all_ || !conns_.empty() || (setup_ && !setup_lost_)) {
            return;
        }
        timer_.cancel();
        if (Done done = std::move(stopped_)) {
            stopped_ = nullptr;
            done(first_failure_);
        }
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-2);

    net::io_context& io_;
    const Target target_;
    const Limits limits_;
    const FloodPlan plan_;
    net::steady_timer timer_;

    std::shared_ptr<LoadClient> setup_;
    std::size_t setup_next_ = 0;
    bool setup_lost_ = false;
    Clock::time_point prepare_started_{};
    Clock::time_point setup_sent_at_{};
    double setup_join_ms_ = 0;
    double setup_ms_ = 0;
    Done prepared_;
    Done stopped_;

    ConnMap conns_;
    std::size_t current_ = kNone;
    bool started_ = false;
    bool stopping_ = false;
    bool closing_all_ = false;
    bool aborting_ = false;
    bool sources_ran_out_ = false;
    long long in_flight_ = 0;
    long long next_join_ = 0;

    bool window_open_ = false;
    Clock::time_point window_started_{};
    double window_ms_ = 0;

    long long joins_sent_ = 0;
    long long answers_ = 0;
    long long acks_ = 0;
    long long acks_protected_ = 0;
    long long window_protected_ = 0;
    long long password_set_ = 0;
    long long open_at_window_ = 0;
    long long refused_ = 0;
    std::map<std::string, long long> refusals_;
    long long connections_ = 0;
    long long connect_failed_ = 0;
    long long lost_ = 0;
    long long close_failed_ = 0;
    long long unexpected_ = 0;
    long long cycles_ = 0;
    long long notices_ = 0;
    long long window_notices_ = 0;
    std::vector<double> answer_ms_;
    std::vector<double> cycle_ms_;
    std::string first_failure_;
    std::string first_loss_;
};

// --- the run --------------------------------------------------------------------------------

struct HostileOptions {
    Target target;
    ServerProbe server{0};
    std::string server_log;
    std::string kind;
    Limits limits;
    LegitOptions legit;
    Millis load_warmup{1'000};
    Millis duration{10'000};
    long long round_trips = 0;  // 0: the duration alone ends the measurement
    bool load_thread = false;
};

// The pair, the legitimate client and the load beside them. The pair and the legitimate client
// live on the run's io_context, the load on the load's, which is the same one unless
// --load-thread was given. Every call across goes through post(), so the two never touch each
// other's state.
class HostileRun {
  public:
    HostileRun(net::io_context& io, net::io_context& load_io, HostileOptions options,
               std::unique_ptr<HostileLoad> load)
        : io_(io),
          load_io_(load_io),
          options_(std::move(options)),
          timer_(io),
          outcome_(io),
          pair_(io, options_.target, options_.limits.handshake, options_.limits.close),
          legit_(io, options_.target, options_.legit),
          watch_(io, options_.server.pid(), options_.server_log),
          load_(std::move(load)) {}

    void start() {
        outcome_.on_interrupt([this] { interrupt(); });
        report("subcommand", "hostile");
        report("target", options_.target.host_header);
        report("load", options_.kind);
        report("load_thread", options_.load_thread ? "own" : "shared");
        watch_.start();
        pair_.setup(options_.limits.setup, [this](const std::string& failure) {
            if (!failure.empty()) {
                return fail(failure);
            }
            legit_.prepare(options_.limits.setup, [this](const std::string& legit_failure) {
                if (!legit_failure.empty()) {
                    return fail(legit_failure);
                }
                prepare_load();
            });
        });
    }

    bool finished() const { return outcome_.finished(); }
    bool succeeded() const { return outcome_.succeeded(); }

  private:
    void on_load(std::function<void()> work) { net::post(load_io_, std::move(work)); }
    void on_main(std::function<void()> work) { net::post(io_, std::move(work)); }

    void prepare_load() {
        if (!load_) {
            return begin();
        }
        on_load([this] {
            load_->prepare([this](const std::string& failure) {
                on_main([this, failure] {
                    if (!failure.empty()) {
                        return fail("load setup: " + failure);
                    }
                    begin();
                });
            });
        });
    }

    void begin() {
        pair_.start_exchange();
        legit_.start();
        if (load_) {
            on_load([this] { load_->start(); });
        }
        // The load reaches its steady state (windows full, connections cycling) before the
        // pair's round trips count.
        timer_.expires_after(options_.load_warmup);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && !winding_down_) {
                open_window();
            }
        });
    }

    void open_window() {
        cpu_before_ = options_.server.sample().cpu_ticks;
        own_cpu_before_ = own_cpu_us();
        window_started_ = Clock::now();
        watch_.open_window();
        legit_.open_window();
        pair_.start_counting();
        if (options_.round_trips > 0) {
            pair_.on_count(options_.round_trips, [this] { close_window("round_trips"); });
        }
        if (load_) {
            on_load([this] { load_->open_window(); });
        }
        timer_.expires_after(options_.duration);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                close_window("duration");
            }
        });
    }

    void close_window(const char* how) {
        if (window_closed_ || winding_down_) {
            return;
        }
        window_closed_ = true;
        timer_.cancel();
        report("measure_end", how);
        watch_.close_window();
        legit_.close_window();
        if (load_) {
            on_load([this] { load_->close_window(); });
        }
        pair_.stop(options_.limits.drain, [this] {
            const double wall_us = to_us(Clock::now() - window_started_);
            const double own_cpu = own_cpu_us() - own_cpu_before_;
            const long long cpu_after = options_.server.sample().cpu_ticks;
            pair_.report();
            report_ms("tool_cpu_pct", 100 * own_cpu / std::max(wall_us, 1.0));
            if (cpu_before_ >= 0 && cpu_after >= 0) {
                report_ms("server_cpu_pct",
                          100 * ticks_to_us(cpu_after - cpu_before_) / std::max(wall_us, 1.0));
            }
            measured_ = true;
            wind_down();
        });
    }

    // Stops the load (its answers drained, its connections closed) and the legitimate client,
    // then closes the pair.
    void wind_down() {
        if (winding_down_) {
            return;
        }
        winding_down_ = true;
        timer_.cancel();
        const auto stop_legit = [this] { legit_.stop([this] { close_pair(); }); };
        if (!load_) {
            return stop_legit();
        }
        on_load([this, stop_legit] {
            load_->stop([this, stop_legit](const std::string&) { on_main(stop_legit); });
        });
    }

    void close_pair() {
        pair_.close(options_.limits.close + Millis(1'000), [this] {
            watch_.stop();
            if (load_) {
                load_->report();
            }
            legit_.report();
            watch_.report();
            report("pair_lost", pair_.crowd().lost());
            report("pair_close_failed", pair_.crowd().close_failed());
            const bool load_ok = !load_ || load_->healthy();
            finish(measured_ && pair_.healthy() && load_ok && !interrupted_);
        });
    }

    void fail(const std::string& why) {
        report("failure", why);
        wind_down();
    }

    void interrupt() {
        interrupted_ = true;
        report("failure", "interrupted");
        pair_.abort();
        legit_.abort_all();
        if (load_) {
            on_load([this] { load_->abort_all(); });
        }
        wind_down();
    }

    void finish(bool ok) {
        timer_.cancel();
        outcome_.finish(ok);
        if (&load_io_ != &io_) {
            load_io_.stop();
        }
    }

    net::io_context& io_;
    net::io_context& load_io_;
    const HostileOptions options_;
    net::steady_timer timer_;
    RunOutcome outcome_;
    HopPair pair_;
    LegitProbe legit_;
    ServerWatch watch_;
    std::unique_ptr<HostileLoad> load_;

    bool window_closed_ = false;
    bool winding_down_ = false;
    bool measured_ = false;
    bool interrupted_ = false;
    Clock::time_point window_started_{};
    long long cpu_before_ = -1;
    double own_cpu_before_ = 0;
};

std::string set_password_text(std::string_view client, std::string_view stream,
                              std::string_view password) {
    std::string text = R"({"type":"set_password","client_id":")";
    text.append(client).append(R"(","stream_id":")").append(stream);
    text.append(R"(","password":")").append(password).append(R"("})");
    return text;
}

// The join floods: FloodPlan says what each sends. "none" has no load.
FloodPlan make_plan(Arguments& args, const std::string& kind, const std::string& run_id,
                    const std::string& password) {
    FloodPlan plan;
    plan.kind = kind;
    if (kind == "rejoin") {
        const long long connections = args.integer("--connections", 0, 0, 1'000);
        if (connections == 0) {
            const std::string stream = "rj-" + run_id;
            plan.in_flight = args.integer("--in-flight", 1, 1, kMaxInFlight);
            plan.setup_joins.push_back(
                join_with_password("rj-publisher", stream, "publisher", password));
            plan.join = [stream, password](long long, long long, long long) {
                return join_with_password("rj-viewer", stream, "viewer", password);
            };
            return plan;
        }
        // The server allows one address ten new protections per ten minutes.
        const long long streams = args.integer("--streams", 8, 1, 10);
        plan.parallel = connections;
        plan.in_flight = connections;
        plan.max_connections = connections;
        plan.source = parse_load_source(args);
        for (long long k = 0; k < streams; ++k) {
            plan.setup_joins.push_back(join_with_password("rj-publisher-" + std::to_string(k),
                                                          "rj-" + run_id + "-" + std::to_string(k),
                                                          "publisher", password));
        }
        plan.join = [run_id, password, streams](long long connection, long long, long long) {
            return join_with_password("rj-viewer-" + std::to_string(connection),
                                      "rj-" + run_id + "-" + std::to_string(connection % streams),
                                      "viewer", password);
        };
    } else if (kind == "protect") {
        plan.in_flight = args.integer("--in-flight", 10, 1, kMaxInFlight);
        plan.per_connection = args.integer("--per-source", 10, 1, 64);
        plan.max_connections = 1 + (plan.in_flight + plan.per_connection - 1) / plan.per_connection;
        plan.own_source = true;
        plan.first_source = parse_loopback_source(args, "--first-source", "127.0.1.1");
        plan.max_sources = args.integer("--max-sources", 5'000, 1, 1'000'000);
        plan.join = [run_id, password](long long connection, long long nth, long long) {
            const std::string id = std::to_string(connection) + "-" + std::to_string(nth);
            return join_with_password("pr-" + id, "pr-" + run_id + "-" + id, "publisher", password);
        };
    } else if (kind == "fresh-ids") {
        plan.in_flight = args.integer("--in-flight", 64, 1, kMaxInFlight);
        plan.per_connection = 64;
        plan.max_connections = 1 + (plan.in_flight + 63) / 64;
        plan.join = [](long long, long long, long long n) {
            const std::string id = "fi-" + std::to_string(n);
            return join_text(id, id, "viewer");
        };
    } else if (kind == "many-ids-disconnect") {
        const long long connections = args.integer("--connections", 2, 1, 16);
        const bool own_streams = args.flag("--own-streams");
        plan.in_flight = 64 * connections;
        plan.per_connection = 64;
        plan.max_connections = connections + 1;
        plan.join = [own_streams](long long connection, long long nth, long long) {
            const std::string id = "mid-" + std::to_string(connection) + "-" + std::to_string(nth);
            return join_text(id, own_streams ? id : "mid-shared", "viewer");
        };
    } else if (kind == "set-password") {
        // Two passwords in turn, so that every request is a change: a derivation and a synced
        // rewrite of the table.
        const std::string stream = "sp-" + run_id;
        const std::string other = password + " 2";
        plan.in_flight = 1;
        plan.source = parse_load_source(args);
        plan.first_must_protect = true;
        plan.join = [stream, password, other](long long, long long nth, long long) {
            if (nth == 0) {
                return join_with_password("sp-publisher", stream, "publisher", password);
            }
            return set_password_text("sp-publisher", stream, nth % 2 == 1 ? other : password);
        };
    } else if (kind == "join-loop") {
        const std::string stream = "jl-" + run_id;
        plan.in_flight = args.integer("--in-flight", 8, 1, kMaxInFlight);
        plan.source = parse_load_source(args);
        plan.join = [stream](long long, long long, long long) {
            return join_text("jl-client", stream, "viewer");
        };
    } else {
        throw UsageError(
            "--load must be none, rejoin, protect, fresh-ids, many-ids-disconnect, set-password, "
            "join-loop, bad-utf8, partial-messages, idle-flood, idle-tcp-flood, idle, big-offers "
            "or tls-handshakes");
    }
    return plan;
}

std::unique_ptr<HostileLoad> make_load(const LoadContext& context, Arguments& args,
                                       const std::string& kind) {
    if (kind == "none") {
        return nullptr;
    }
    if (kind == "bad-utf8") {
        return make_bad_utf8_load(context, args);
    }
    if (kind == "partial-messages") {
        return make_partial_messages_load(context, args);
    }
    if (kind == "idle-flood" || kind == "idle-tcp-flood" || kind == "idle") {
        return make_idle_load(context, args, kind);
    }
    if (kind == "big-offers") {
        return make_big_offers_load(context, args);
    }
    if (kind == "tls-handshakes") {
        return make_tls_flood_load(context, args);
    }
    FloodPlan plan = make_plan(args, kind, context.run_id, context.password);
    // The pair, the legitimate client's attempts and the flood's connections on both sides.
    ensure_descriptors(2 + 2 * (plan.max_connections + plan.parallel) + 256);
    return std::make_unique<JoinFlood>(context.io, context.target, context.limits, std::move(plan));
}

}  // namespace

int run_hostile(Arguments& args) {
    HostileOptions options;
    options.target = parse_target(args);
    options.server = parse_server(args);
    options.server_log = args.text("--server-log", "");
    options.kind = args.text("--load", "none");
    options.duration = seconds_to_ms(args.number("--duration", 10, 0.1, 3600));
    options.round_trips = args.integer("--round-trips", 0, 0, 100'000'000);
    options.load_warmup = seconds_to_ms(args.number("--load-warmup", 1, 0, 600));
    options.limits.handshake = seconds_to_ms(args.number("--handshake-timeout", 10, 0.1, 120));
    options.limits.setup = seconds_to_ms(args.number("--setup-timeout", 30, 1, 600));
    options.limits.drain = seconds_to_ms(args.number("--drain-timeout", 30, 1, 600));
    options.limits.close = seconds_to_ms(args.number("--close-timeout", 5, 0.1, 120));
    options.load_thread = args.flag("--load-thread");
    const std::string run_id = std::to_string(unix_us_now());
    const std::string password = args.text("--password", "correct horse battery");
    if (password.find_first_of("\"\\") != std::string::npos) {
        throw UsageError("--password may not hold quotes or backslashes");
    }
    options.legit = parse_legit(args);
    options.legit.password = password;
    options.legit.run_id = run_id;
    options.legit.close_limit = options.limits.close;

    net::io_context io(1);
    std::optional<net::io_context> own_load_io;
    if (options.load_thread) {
        own_load_io.emplace(1);
    }
    net::io_context& load_io = own_load_io ? *own_load_io : io;
    const LoadContext context{load_io, options.target, options.limits, run_id, password};
    std::unique_ptr<HostileLoad> load = make_load(context, args, options.kind);
    args.require_all_used();

    // Pair setup, the legitimate device's and the load's setup, warm-up, the window, the pair's
    // drain, the load's drain and close, the legitimate client's last attempts, the pair's
    // close, and a margin.
    const Millis bound = 3 * options.limits.setup + options.load_warmup + options.duration +
                         2 * options.limits.drain + 3 * options.limits.close +
                         options.legit.timeout + Millis(15'000);
    const bool load_thread = options.load_thread;
    std::optional<HostileRun> run;
    run.emplace(io, load_io, std::move(options), std::move(load));
    std::thread thread;
    if (load_thread) {
        thread = std::thread([&load_io] {
            auto guard = net::make_work_guard(load_io);
            load_io.run();
        });
    }
    run->start();
    io.run_for(bound);
    if (load_thread) {
        load_io.stop();
        thread.join();
    }
    if (!run->finished()) {
        report("result", "timeout");
        return 3;
    }
    return run->succeeded() ? 0 : 1;
}

}  // namespace load
