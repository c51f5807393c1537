// What every subcommand of pairhub_load shares: the report, the argument reader, the target
// checks, the client connection, a crowd of joined clients and the readings of the server's
// process. Everything here runs on the one thread that runs the io_context.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace load {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Upper bounds on what a run may ask for: a typo must not turn into an unbounded load.
inline constexpr long long kMaxClients = 20000;
inline constexpr long long kMaxInFlight = 1024;
inline constexpr double kMaxHoldSeconds = 3600;
// Descriptors the process needs besides one per client (stdio, epoll, timers, signals).
inline constexpr long long kSpareDescriptors = 64;
// The server sends small control messages and relays what the tool itself sent; anything larger
// is a fault worth seeing.
inline constexpr std::size_t kReadMessageMax = 64 * 1024;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline double to_ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
inline double to_us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}
long long unix_us_now();

// --- report ---------------------------------------------------------------------------------

// One figure a line, flushed at once: a script waiting for a line must see it the moment the
// tool knows the figure, not when the run ends.
void report(std::string_view key, const std::string& value);
void report(std::string_view key, long long value);
// A figure with one decimal (milliseconds, microseconds, percentages).
void report_ms(std::string_view key, double value);
// A figure with `decimals` decimals.
void report_fixed(std::string_view key, double value, int decimals);

// Nearest-rank percentile; `sorted` must be sorted and not empty.
double percentile(const std::vector<double>& sorted, double p);

// One-hop latencies (half a round trip each) as hop_p50_us ... hop_max_us and hop_mean_us, the
// keys `latency`, `hostile` and `storm` share so their figures read side by side. Returns the
// hops sorted; `hops_us` must not be empty.
std::vector<double> report_hops(std::vector<double> hops_us);

long long own_rss_kib();

// --- arguments ------------------------------------------------------------------------------

// `--name value` options and bare `--flag`s, in any order. Every token must be claimed by the
// subcommand, so a misspelt option is an error instead of a silently ignored default.
class Arguments {
  public:
    explicit Arguments(std::vector<std::string> tokens);

    std::optional<std::string> value(std::string_view name);
    std::string text(std::string_view name, std::string fallback);
    long long integer(std::string_view name, std::optional<long long> fallback, long long min,
                      long long max);
    double number(std::string_view name, double fallback, double min, double max);
    bool flag(std::string_view name);
    void require_all_used() const;

  private:
    std::vector<std::string> tokens_;
    std::vector<bool> used_;
};

inline Millis seconds_to_ms(double seconds) {
    return Millis(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// --- target ---------------------------------------------------------------------------------

struct Target {
    tcp::endpoint endpoint;
    std::string host_header;
    // Set with --tls: every client of the run speaks wss:// through this one context. Null for
    // ws://.
    std::shared_ptr<ssl::context> tls;
};

// Load is only ever aimed at this machine: anything outside 127.0.0.0/8 is refused, and names
// are not resolved, so no lookup can lead elsewhere. Reads --host, --port and --tls.
Target parse_target(Arguments& args);

// The TLS client context of every wss:// client: TLS 1.2 or 1.3, no certificate check, no session
// kept (see load_common.cpp for why).
std::shared_ptr<ssl::context> client_tls_context();

// Opens `socket` and binds it to `source` with the port left to the connect, which picks one
// free for that destination: a load that opens thousands of connections from one address would
// otherwise run out of ports held by its own closed connections (TIME_WAIT) to other servers.
void bind_source(tcp::socket& socket, const net::ip::address_v4& source,
                 boost::system::error_code& ec);

// Connections need one descriptor each; the soft limit is raised to the hard one so a large run
// does not fail halfway through with "too many open files".
void ensure_descriptors(long long clients);

// --- the server's process -------------------------------------------------------------------

// What /proc tells about a process at one moment; -1 where it could not be read.
struct ProcessSample {
    long long rss_kib = -1;
    long long threads = -1;
    long long fds = -1;
    long long cpu_ticks = -1;  // utime + stime, in clock ticks
};

// The server, watched from the outside through /proc. A pid of 0 means "not given": every
// reading is then skipped and reports nothing.
class ServerProbe {
  public:
    explicit ServerProbe(long long pid) : pid_(pid) {}
    bool enabled() const { return pid_ > 0; }
    long long pid() const { return pid_; }
    ProcessSample sample() const;
    // Reports the sample's figures as PREFIX_rss_kib, PREFIX_threads and PREFIX_fds.
    void report_sample(std::string_view prefix, const ProcessSample& sample) const;

  private:
    long long pid_;
};

// Reads --server-pid (optional); the process must exist.
ServerProbe parse_server(Arguments& args);

double ticks_to_us(long long ticks);
// This process's own user + system CPU time.
double own_cpu_us();

// --- messages -------------------------------------------------------------------------------

std::string join_text(std::string_view client, std::string_view stream, std::string_view role);
std::string join_with_password(std::string_view client, std::string_view stream,
                               std::string_view role, std::string_view password);

// The server writes and relays messages with "type" as the first key (and relays the tool's own
// bytes unchanged), so the type is told from the first bytes without parsing.
inline bool has_type(std::string_view message, std::string_view type) {
    constexpr std::string_view head = R"({"type":")";
    return message.size() > head.size() + type.size() && message.substr(0, head.size()) == head &&
           message.substr(head.size(), type.size()) == type &&
           message[head.size() + type.size()] == '"';
}

// The number following `"seq":` in a message, or -1.
long long read_seq(std::string_view message);

// --- one client connection ------------------------------------------------------------------

// A WebSocket client on the shared io_context. It keeps one read outstanding once open, writes
// queued messages one at a time, and reports what happens to its owner; what a subcommand does
// with the messages is the owner's business. Given a source address, its socket is bound to it
// before the connect: the server counts some limits per client address, and the hostile loads
// need many such addresses from one process. With the target's TLS context it speaks wss://: the
// same client, with a TLS handshake between the connect and the upgrade, so that ws:// and wss://
// figures differ only by the encryption.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
  public:
    enum class State { fresh, connecting, open, closing, done };

    struct Events {
        virtual ~Events() = default;
        // The connect and handshake ended; `ec` is empty on success.
        virtual void on_opened(LoadClient& client, boost::system::error_code ec) = 0;
        // A whole message is in `client.text()`; it is dropped when this returns. A message sent
        // from here goes out before the next read is started.
        virtual void on_message(LoadClient& client) = 0;
        // The server ended an open connection (close frame, reset or end of stream), or the tool
        // aborted it.
        virtual void on_lost(LoadClient& client, boost::system::error_code ec) = 0;
        // A close that this side started has finished, cleanly or not.
        virtual void on_closed(LoadClient& client, boost::system::error_code ec) = 0;
        // A queued message has been written.
        virtual void on_sent(LoadClient&) {}
    };

    LoadClient(net::io_context& io, const Target& target, Events& events, std::size_t index,
               std::optional<net::ip::address_v4> source = std::nullopt);

    std::size_t index() const { return index_; }
    State state() const { return state_; }
    Clock::time_point started_at() const { return started_at_; }
    Clock::duration handshake_time() const { return opened_at_ - started_at_; }
    // The parts of handshake_time(): TCP connect, TLS handshake (zero for ws://), WebSocket
    // upgrade.
    Clock::duration connect_time() const { return connected_at_ - started_at_; }
    Clock::duration tls_time() const { return secured_at_ - connected_at_; }
    Clock::duration upgrade_time() const { return opened_at_ - secured_at_; }
    beast::flat_buffer& message() { return buffer_; }
    std::string_view text() const;
    // Messages queued or being written.
    std::size_t unsent() const { return queue_.size() + (writing_ ? 1 : 0); }

    // Connect and handshake, both within `limit`.
    void open(Clock::duration limit, Clock::duration close_limit);
    // Queues one text message; written at once when no other write is under way.
    void send(std::shared_ptr<const std::string> text);
    void send(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }
    // Starts the closing handshake; bounded by the close limit given to open.
    void close();
    // Drops the connection at once; pending operations complete with an error.
    void abort();

    // Closes of wss:// connections, in this process, whose closing handshake completed but whose
    // TLS layer the server ended without a close_notify; each is reported to on_closed as clean.
    static long long closes_without_close_notify();

  private:
    using PlainSocket = websocket::stream<beast::tcp_stream>;
    using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    using Socket = std::variant<PlainSocket, TlsSocket>;

    static Socket make_socket(net::io_context& io, const Target& target);
    // Runs `f` on the WebSocket stream, whichever kind it is; the one branch a call costs is
    // nothing beside the system calls each operation makes.
    template <class F>
    decltype(auto) with_ws(F&& f) {
        return std::visit(std::forward<F>(f), ws_);
    }
    beast::tcp_stream& lowest();

    void on_connect(boost::system::error_code ec);
    void on_tls_handshake(boost::system::error_code ec);
    void upgrade();
    void on_handshake(boost::system::error_code ec);
    void fail_open(boost::system::error_code ec);
    void read_next();
    void on_read(boost::system::error_code ec);
    void write_next();
    void on_write(boost::system::error_code ec);
    void start_close();
    void finish_close(boost::system::error_code ec);

    Socket ws_;
    beast::flat_buffer buffer_;
    const Target target_;
    Events& events_;
    const std::size_t index_;
    const std::optional<net::ip::address_v4> source_;
    State state_ = State::fresh;
    Clock::time_point started_at_{};
    Clock::time_point connected_at_{};
    Clock::time_point secured_at_{};
    Clock::time_point opened_at_{};
    Clock::duration close_limit_{};
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::shared_ptr<const std::string> writing_;
    // A close asked for while a message was being written; started once the write is done.
    bool close_pending_ = false;
};

// --- a crowd of joined clients --------------------------------------------------------------

// Who one member of a crowd joins as.
struct JoinSpec {
    std::string client_id;
    std::string stream_id;
    std::string role;
};

struct CrowdOptions {
    Target target;
    long long clients = 0;
    // Connects and handshakes under way at once, and likewise joins awaiting their answer.
    long long in_flight = 64;
    Millis handshake_limit{10'000};
    Millis close_limit{5'000};
    std::function<JoinSpec(std::size_t index)> join_spec;
};

// N clients that connect, join and close together, phase by phase, each phase bounded by its
// own deadline. Once a member has joined, its messages other than pings go to the listener.
class Crowd : public LoadClient::Events {
  public:
    struct Listener {
        virtual ~Listener() = default;
        virtual void on_member_message(LoadClient& member, std::string_view text) = 0;
        virtual void on_member_sent(LoadClient&) {}
    };
    using Done = std::function<void()>;

    Crowd(net::io_context& io, CrowdOptions options, Listener* listener = nullptr);

    // Each phase calls `done` once, when every member has got its answer or at the deadline.
    void connect_all(Millis limit, Done done);
    void join_all(Millis limit, Done done);
    void close_all(Millis limit, Done done);
    // Drops every connection at once (used when a run is cut short).
    void abort_all();

    LoadClient& member(std::size_t index) { return *clients_[index]; }
    std::size_t size() const { return clients_.size(); }

    long long connected() const { return connected_; }
    long long connect_failed() const { return connect_failed_; }
    long long joined() const { return joined_; }
    long long join_failed() const { return join_failed_; }
    long long lost() const { return lost_; }
    long long closed_clean() const { return closed_clean_; }
    long long close_failed() const { return close_failed_; }
    const std::string& first_failure() const { return first_failure_; }
    // The figures of the closing phase: closed_clean, close_failed, lost, first_failure.
    void report_close() const;
    double connect_ms() const { return connect_ms_; }
    double join_ms() const { return join_ms_; }
    double close_ms() const { return close_ms_; }
    // Per member, sorted once the phase is over.
    const std::vector<double>& handshake_ms() const { return handshake_ms_; }
    const std::vector<double>& join_answer_ms() const { return join_answer_ms_; }

    // The figures of the connect and join phases, each key prefixed with `prefix`.
    void report_connect(std::string_view prefix) const;
    void report_join(std::string_view prefix) const;

    void on_opened(LoadClient& client, boost::system::error_code ec) override;
    void on_message(LoadClient& client) override;
    void on_lost(LoadClient& client, boost::system::error_code ec) override;
    void on_closed(LoadClient& client, boost::system::error_code ec) override;
    void on_sent(LoadClient& client) override;

  private:
    enum class Phase { idle, connecting, joining, closing };
    enum class JoinState : std::uint8_t { none, pending, joined, failed };

    void arm(Millis limit, std::function<void()> on_deadline);
    void note_failure(const std::string& what);
    void launch_connects();
    void launch_joins();
    void answer_join(LoadClient& client, bool admitted);
    void maybe_finish_connect();
    void maybe_finish_join();
    void finish_phase();

    net::io_context& io_;
    const CrowdOptions options_;
    Listener* listener_;
    net::steady_timer timer_;
    std::vector<std::shared_ptr<LoadClient>> clients_;
    std::vector<JoinState> join_state_;
    std::vector<Clock::time_point> join_sent_at_;
    Phase phase_ = Phase::idle;
    Done done_;
    Clock::time_point phase_started_{};
    unsigned phase_serial_ = 0;
    bool cut_short_ = false;
    bool aborted_ = false;  // abort_all was called: losses from here on are the tool's own
    std::size_t next_ = 0;
    long long in_flight_ = 0;
    long long connected_ = 0;
    long long connect_failed_ = 0;
    long long joined_ = 0;
    long long join_failed_ = 0;
    long long open_ = 0;
    long long lost_ = 0;
    long long closing_ = 0;
    long long closed_clean_ = 0;
    long long close_failed_ = 0;
    double connect_ms_ = 0;
    double join_ms_ = 0;
    double close_ms_ = 0;
    std::string first_failure_;
    std::vector<double> handshake_ms_;
    std::vector<double> join_answer_ms_;
};

// --- running a subcommand -------------------------------------------------------------------

// How a run ends: SIGINT or SIGTERM hands over to the run's own interrupt, and the first
// finish() writes the one `result=` line that scripts wait for; later ones change nothing.
class RunOutcome {
  public:
    explicit RunOutcome(net::io_context& io) : signals_(io, SIGINT, SIGTERM) {}

    void on_interrupt(std::function<void()> interrupt);
    void finish(bool ok);
    bool finished() const { return finished_; }
    bool succeeded() const { return succeeded_; }

  private:
    net::signal_set signals_;
    bool finished_ = false;
    bool succeeded_ = false;
};

// Runs one load on this thread until it finishes or `bound` (the backstop over all its phases;
// each phase has its own, tighter deadline) is up. Everything runs on one thread: the figures
// are about the server, and one client thread leaves the other core to it.
template <class Run, class Options>
int drive(Options options, Millis bound) {
    net::io_context io(1);
    Run run(io, std::move(options));
    run.start();
    io.run_for(bound);
    if (!run.finished()) {
        report("result", "timeout");
        return 3;
    }
    return run.succeeded() ? 0 : 1;
}

// --- subcommands ----------------------------------------------------------------------------

int run_idle(Arguments& args);
int run_latency(Arguments& args);
int run_throughput(Arguments& args);
int run_scale(Arguments& args);
int run_churn(Arguments& args);
int run_handshakes(Arguments& args);
int run_protected_join(Arguments& args);

}  // namespace load
