// pairhub_load: drives pairhubd over real WebSocket connections and prints what it measured as
// key=value lines on stdout, one figure a line, so scripts can pick them up with grep.
//
//   pairhub_load idle --port P --clients N [--host 127.0.0.1] [--hold SECONDS] ...
//
// Each kind of load is a subcommand; they share the target checks, the argument reader, the
// client connection and the report. The tool only ever talks to loopback addresses, and every
// phase of a run has a deadline, so a run always ends by itself.

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Upper bounds on what a run may ask for: a typo must not turn into an unbounded load.
constexpr long long kMaxClients = 20000;
constexpr long long kMaxInFlight = 1024;
constexpr double kMaxHoldSeconds = 3600;
// Descriptors the process needs besides one per client (stdio, epoll, timers, signals).
constexpr long long kSpareDescriptors = 64;
// The server only sends small control messages; anything larger is a fault worth seeing.
constexpr std::size_t kReadMessageMax = 64 * 1024;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double to_ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

long long unix_us_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- report ---------------------------------------------------------------------------------

// One figure a line, flushed at once: a script waiting for a line must see it the moment the
// tool knows the figure, not when the run ends.
void report(std::string_view key, const std::string& value) {
    std::printf("%.*s=%s\n", static_cast<int>(key.size()), key.data(), value.c_str());
    std::fflush(stdout);
}
void report(std::string_view key, long long value) {
    report(key, std::to_string(value));
}
void report_ms(std::string_view key, double ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ms);
    report(key, std::string(text));
}

// Nearest-rank percentile; `sorted` must be sorted and not empty.
double percentile(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted.size()));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

long long own_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return -1;
}

// --- arguments ------------------------------------------------------------------------------

// `--name value` options and bare `--flag`s, in any order. Every token must be claimed by the
// subcommand, so a misspelt option is an error instead of a silently ignored default.
class Arguments {
  public:
    explicit Arguments(std::vector<std::string> tokens)
        : tokens_(std::move(tokens)), used_(tokens_.size(), false) {}

    std::optional<std::string> value(std::string_view name) {
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (!used_[i] && tokens_[i] == name) {
                if (i + 1 >= tokens_.size()) {
                    throw UsageError(std::string(name) + " needs a value");
                }
                used_[i] = used_[i + 1] = true;
                return tokens_[i + 1];
            }
        }
        return std::nullopt;
    }

    std::string text(std::string_view name, std::string fallback) {
        return value(name).value_or(std::move(fallback));
    }

    long long integer(std::string_view name, std::optional<long long> fallback, long long min,
                      long long max) {
        const std::optional<std::string> given = value(name);
        if (!given) {
            if (!fallback) {
                throw UsageError(std::string(name) + " is required");
            }
            return *fallback;
        }
        std::size_t end = 0;
        long long parsed = 0;
        try {
            parsed = std::stoll(*given, &end);
        } catch (const std::exception&) {
            end = 0;
        }
        if (end == 0 || end != given->size() || parsed < min || parsed > max) {
            throw UsageError(std::string(name) + " must be a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max));
        }
        return parsed;
    }

    double number(std::string_view name, double fallback, double min, double max) {
        const std::optional<std::string> given = value(name);
        if (!given) {
            return fallback;
        }
        std::size_t end = 0;
        double parsed = 0;
        try {
            parsed = std::stod(*given, &end);
        } catch (const std::exception&) {
            end = 0;
        }
        if (end == 0 || end != given->size() || !(parsed >= min && parsed <= max)) {
            throw UsageError(std::string(name) + " must be a number from " + std::to_string(min) +
                             " to " + std::to_string(max));
        }
        return parsed;
    }

    bool flag(std::string_view name) {
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (!used_[i] && tokens_[i] == name) {
                used_[i] = true;
                return true;
            }
        }
        return false;
    }

    void require_all_used() const {
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (!used_[i]) {
                throw UsageError("unknown argument: " + tokens_[i]);
            }
        }
    }

  private:
    std::vector<std::string> tokens_;
    std::vector<bool> used_;
};

Millis seconds_to_ms(double seconds) {
    return Millis(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// --- target ---------------------------------------------------------------------------------

struct Target {
    tcp::endpoint endpoint;
    std::string host_header;
};

// Load is only ever aimed at this machine: anything outside 127.0.0.0/8 is refused, and names
// are not resolved, so no lookup can lead elsewhere.
Target parse_target(Arguments& args) {
    std::string host = args.text("--host", "127.0.0.1");
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    boost::system::error_code ec;
    const net::ip::address_v4 address = net::ip::make_address_v4(host, ec);
    if (ec) {
        throw UsageError("--host must be an IPv4 address in 127.0.0.0/8 (names are not resolved)");
    }
    if ((address.to_uint() >> 24) != 127) {
        throw UsageError("refusing " + host + ": only loopback targets (127.0.0.0/8) are allowed");
    }
    const auto port = static_cast<unsigned short>(args.integer("--port", std::nullopt, 1, 65535));
    return Target{tcp::endpoint(address, port), host + ":" + std::to_string(port)};
}

// Connections need one descriptor each; the soft limit is raised to the hard one so a large run
// does not fail halfway through with "too many open files".
void ensure_descriptors(long long clients) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const long long needed = clients + kSpareDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long long>(limit.rlim_cur) < needed) {
        throw UsageError(std::to_string(clients) + " clients need " + std::to_string(needed) +
                         " descriptors; the limit is " + std::to_string(limit.rlim_cur) +
                         " (raise it with ulimit -n)");
    }
}

// --- one client connection ------------------------------------------------------------------

// A WebSocket client on the shared io_context. It keeps one read outstanding once open and
// reports what happens to its owner; what a subcommand does with the messages is the owner's
// business. All of it runs on the one thread that runs the io_context.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
  public:
    enum class State { fresh, connecting, open, closing, done };

    struct Events {
        virtual ~Events() = default;
        // The connect and handshake ended; `ec` is empty on success.
        virtual void on_opened(LoadClient& client, boost::system::error_code ec) = 0;
        // A whole message is in `client.message()`; it is dropped when this returns.
        virtual void on_message(LoadClient& client) = 0;
        // The server ended an open connection (close frame, reset or end of stream).
        virtual void on_lost(LoadClient& client, boost::system::error_code ec) = 0;
        // A close that this side started has finished, cleanly or not.
        virtual void on_closed(LoadClient& client, boost::system::error_code ec) = 0;
    };

    LoadClient(net::io_context& io, const Target& target, Events& events, std::size_t index)
        : ws_(io), target_(target), events_(events), index_(index) {}

    std::size_t index() const { return index_; }
    State state() const { return state_; }
    Clock::duration handshake_time() const { return opened_at_ - started_at_; }
    beast::flat_buffer& message() { return buffer_; }

    // Connect and handshake, both within `limit`.
    void open(Clock::duration limit, Clock::duration close_limit) {
        state_ = State::connecting;
        started_at_ = Clock::now();
        close_limit_ = close_limit;
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_after(limit);
        stream.async_connect(
            target_.endpoint,
            [self = shared_from_this()](boost::system::error_code ec) { self->on_connect(ec); });
    }

    // Starts the closing handshake; bounded by the close limit given to open.
    void close() {
        if (state_ != State::open) {
            return;
        }
        state_ = State::closing;
        ws_.async_close(
            websocket::close_code::normal,
            [self = shared_from_this()](boost::system::error_code ec) { self->finish_close(ec); });
    }

    // Drops the connection at once; pending operations complete with an error.
    void abort() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    void on_connect(boost::system::error_code ec) {
        if (ec) {
            fail_open(ec);
            return;
        }
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "pairhub_load");
        }));
        ws_.read_message_max(kReadMessageMax);
        ws_.async_handshake(target_.host_header, "/",
                            [self = shared_from_this()](boost::system::error_code hs_ec) {
                                self->on_handshake(hs_ec);
                            });
    }

    void on_handshake(boost::system::error_code ec) {
        if (ec) {
            fail_open(ec);
            return;
        }
        opened_at_ = Clock::now();
        // From here the WebSocket layer keeps time, and only for the closing handshake: an idle
        // connection is exactly what some runs want to hold for minutes.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = close_limit_;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        state_ = State::open;
        events_.on_opened(*this, {});
        if (state_ == State::open) {
            read_next();
        }
    }

    void fail_open(boost::system::error_code ec) {
        state_ = State::done;
        abort();
        events_.on_opened(*this, ec);
    }

    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec,
                                                            std::size_t) { self->on_read(ec); });
    }

    void on_read(boost::system::error_code ec) {
        if (ec) {
            if (state_ == State::open) {
                state_ = State::done;
                abort();
                events_.on_lost(*this, ec);
            }
            // While closing, the read ends because of our own close; its outcome is reported
            // by the close.
            return;
        }
        events_.on_message(*this);
        buffer_.consume(buffer_.size());
        if (state_ == State::open) {
            read_next();
        }
    }

    void finish_close(boost::system::error_code ec) {
        state_ = State::done;
        abort();
        events_.on_closed(*this, ec);
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    const Target target_;
    Events& events_;
    const std::size_t index_;
    State state_ = State::fresh;
    Clock::time_point started_at_{};
    Clock::time_point opened_at_{};
    Clock::duration close_limit_{};
};

// --- idle: many connections that only stay open ---------------------------------------------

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
          signals_(io, SIGINT, SIGTERM),
          first_after_hold_(static_cast<std::size_t>(options_.clients)) {}

    void start() {
        signals_.async_wait([this](boost::system::error_code ec, int) {
            if (!ec) {
                on_interrupt();
            }
        });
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

    bool finished() const { return finished_; }
    bool succeeded() const { return succeeded_; }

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
        boost::system::error_code ignored;
        signals_.cancel(ignored);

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
        succeeded_ = all_connected && losses_as_expected && !interrupted_;
        report("result", succeeded_ ? "ok" : "fail");
        finished_ = true;
    }

    net::io_context& io_;
    const IdleOptions options_;
    net::steady_timer phase_timer_;
    net::signal_set signals_;
    std::vector<std::shared_ptr<LoadClient>> clients_;

    Phase phase_ = Phase::connecting;
    bool connect_cut_short_ = false;
    bool interrupted_ = false;
    bool finished_ = false;
    bool succeeded_ = false;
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

// --- entry ----------------------------------------------------------------------------------

struct Subcommand {
    std::string_view name;
    std::string_view usage;
    int (*run)(Arguments& args);
};

constexpr Subcommand kSubcommands[] = {
    {"idle",
     "idle --port P --clients N [--host 127.0.0.1] [--hold SECONDS=20] [--in-flight 64]\n"
     "     [--handshake-timeout 10] [--connect-timeout 120] [--close-timeout 5]\n"
     "     [--expect-server-stop]\n"
     "  Opens N WebSocket connections, holds them open for the hold time taking whatever the\n"
     "  server sends, then closes them. With --expect-server-stop the hold ends when the server\n"
     "  has closed every connection, and the run counts as good only if it did.\n",
     run_idle},
};

void print_usage(std::FILE* out) {
    std::fputs("usage: pairhub_load SUBCOMMAND [options]   (targets: 127.0.0.0/8 only)\n\n", out);
    for (const Subcommand& sub : kSubcommands) {
        std::fprintf(out, "%.*s\n", static_cast<int>(sub.usage.size()), sub.usage.data());
    }
    std::fputs(
        "Figures go to stdout as key=value lines; exit status 0 when the run went as\n"
        "expected, 1 when it did not, 2 for bad arguments, 3 when it hit its time bound.\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        print_usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // A server that resets a connection must not kill the tool before it reports.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view name = argv[1];
    for (const Subcommand& sub : kSubcommands) {
        if (sub.name != name) {
            continue;
        }
        try {
            Arguments args(std::vector<std::string>(argv + 2, argv + argc));
            return sub.run(args);
        } catch (const UsageError& error) {
            std::fprintf(stderr, "pairhub_load %s: %s\n", argv[1], error.what());
            return 2;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "pairhub_load %s: %s\n", argv[1], error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "pairhub_load: unknown subcommand %s\n\n", argv[1]);
    print_usage(stderr);
    return 2;
}
