#include "load_common.h"

#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace load {

// Wall-clock time, which two processes on one machine can compare. It may jump when the system
// clock is set, so the phase and handshake durations are taken from Clock instead.
long long unix_us_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- report ---------------------------------------------------------------------------------

void report(std::string_view key, const std::string& value) {
    // The key is a view and may lack a terminating zero, hence the explicit length. The flush
    // after each line lets a reader on a pipe see results while the run is still going.
    std::printf("%.*s=%s\n", static_cast<int>(key.size()), key.data(), value.c_str());
    std::fflush(stdout);
}

void report(std::string_view key, long long value) {
    report(key, std::to_string(value));
}

void report_fixed(std::string_view key, double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    report(key, std::string(text));
}

void report_ms(std::string_view key, double value) {
    report_fixed(key, value, 1);
}

// Nearest-rank percentile: the result is a measured value, with no interpolation. With 10 values,
// p = 50 gives rank 5 and so sorted[4], while p = 99 gives ceil(9.9) = 10 and so sorted[9]. The
// clamp turns rank 0, from p = 0, into the first value. The input must be sorted in ascending
// order and not empty.
double percentile(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted.size()));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Takes its own copy to sort and hands it back, so a caller can go on to read percentiles from it.
// The input must hold at least one value, since the maximum and the mean are taken without a
// check.
std::vector<double> report_hops(std::vector<double> hops_us) {
    std::sort(hops_us.begin(), hops_us.end());
    double sum = 0;
    for (const double hop : hops_us) {
        sum += hop;
    }
    // Used here for its one-decimal format only; the values are microseconds, as the keys say.
    report_ms("hop_p50_us", percentile(hops_us, 50));
    report_ms("hop_p90_us", percentile(hops_us, 90));
    report_ms("hop_p99_us", percentile(hops_us, 99));
    report_ms("hop_p999_us", percentile(hops_us, 99.9));
    report_ms("hop_max_us", hops_us.back());
    report_ms("hop_mean_us", sum / static_cast<double>(hops_us.size()));
    return hops_us;
}

long long own_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:". atoll passes over the blanks that follow and
            // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
            return std::atoll(line.c_str() + 6);
        }
    }
    // Not available: /proc could not be read or had no such entry.
    return -1;
}

// --- arguments ------------------------------------------------------------------------------

Arguments::Arguments(std::vector<std::string> tokens)
    : tokens_(std::move(tokens)), used_(tokens_.size(), false) {}

// Finds the first unused token equal to the name and takes the token after it as the value,
// whatever it looks like. Both are marked used, so a repeated option keeps its second pair unused
// and require_all_used refuses it. An absent option gives nullopt; a name at the very end throws.
std::optional<std::string> Arguments::value(std::string_view name) {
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

std::string Arguments::text(std::string_view name, std::string fallback) {
    return value(name).value_or(std::move(fallback));
}

// An absent option takes the fallback, which is not checked against the range; with no fallback
// the option is mandatory.
long long Arguments::integer(std::string_view name, std::optional<long long> fallback,
                             long long min, long long max) {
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
        // stoll throws both for text without a number and for one too large for long long. Setting
        // end to 0 sends both to the same range message below.
        end = 0;
    }
    // The whole token must be consumed: "12x" parses as 12 with end = 2, but the token has 3
    // characters, so it is refused.
    if (end == 0 || end != given->size() || parsed < min || parsed > max) {
        throw UsageError(std::string(name) + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    }
    return parsed;
}

double Arguments::number(std::string_view name, double fallback, double min, double max) {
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
    // The range test is written as a negated "inside" so that NaN, which stod accepts and for
    // which both comparisons are false, is refused too.
    if (end == 0 || end != given->size() || !(parsed >= min && parsed <= max)) {
        throw UsageError(std::string(name) + " must be a number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    }
    return parsed;
}

// Consumes a single occurrence. A flag given twice leaves the second one unused, which
// require_all_used then reports.
bool Arguments::flag(std::string_view name) {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (!used_[i] && tokens_[i] == name) {
            used_[i] = true;
            return true;
        }
    }
    return false;
}

// Must run after all options have been read, since an option nobody has asked for yet looks the
// same as a misspelt one.
void Arguments::require_all_used() const {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (!used_[i]) {
            throw UsageError("unknown argument: " + tokens_[i]);
        }
    }
}

// --- target ---------------------------------------------------------------------------------

Target parse_target(Arguments& args) {
    std::string host = args.text("--host", "127.0.0.1");
    // make_address_v4 takes dotted notation only, so this one name is mapped by hand.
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
    // No fallback is passed, so --port is mandatory. The range 1 to 65535 makes the narrowing cast
    // lossless.
    const auto port = static_cast<unsigned short>(args.integer("--port", std::nullopt, 1, 65535));
    // The null context stands for a plain connection; make_socket picks the socket type by testing
    // it.
    Target target{tcp::endpoint(address, port), host + ":" + std::to_string(port), nullptr};
    if (args.flag("--tls")) {
        target.tls = client_tls_context();
    }
    return target;
}

std::shared_ptr<ssl::context> client_tls_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // The certificate is not checked. The target can only be this machine (parse_target), the
    // server under test made the certificate itself a moment before, and what is measured is the
    // server's side of the handshake: a chain check would only add the tool's own work to the
    // handshake times, and a pinned fingerprint would only say that the port found from the
    // server's own socket is the server's. The handshake's signature is still verified by the
    // protocol itself, as for any client.
    context->set_verify_mode(ssl::verify_none);
    // No session is kept, so every connection makes a full handshake: the costly case, the one
    // the server pays for a client it has not seen.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    return context;
}

// Opens the socket and ties it to a source address, with port 0 so that the kernel chooses the
// port. On failure ec is set and the caller must not go on to connect.
void bind_source(tcp::socket& socket, const net::ip::address_v4& source,
                 boost::system::error_code& ec) {
    socket.open(tcp::v4(), ec);
    if (ec) {
        return;
    }
    const int on = 1;
    // Best effort: without it the bind picks the port, which only costs ports.
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socket.bind(tcp::endpoint(source, 0), ec);
}

// Raises the soft descriptor limit to the hard one and throws if that still falls short of one
// descriptor per client plus the spare ones. Calling it before the clients are opened turns a
// failure in mid-run into a clear message. If the limit cannot be read, the check is skipped.
void ensure_descriptors(long long clients) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read again rather than assumed, because setrlimit may have failed and left the old limit
        // in force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const long long needed = clients + kSpareDescriptors;
    // Infinity is tested first: it is the largest unsigned value and would turn into -1 in the
    // signed cast, which would look like too few.
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long long>(limit.rlim_cur) < needed) {
        throw UsageError(std::to_string(clients) + " clients need " + std::to_string(needed) +
                         " descriptors; the limit is " + std::to_string(limit.rlim_cur) +
                         " (raise it with ulimit -n)");
    }
}

// --- the server's process -------------------------------------------------------------------

ProcessSample ServerProbe::sample() const {
    ProcessSample result;
    if (!enabled()) {
        return result;
    }
    const std::string base = "/proc/" + std::to_string(pid_);
    {
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                result.rss_kib = std::atoll(line.c_str() + 6);
            } else if (line.rfind("Threads:", 0) == 0) {
                result.threads = std::atoll(line.c_str() + 8);
            }
        }
    }
    if (DIR* dir = opendir((base + "/fd").c_str())) {
        long long count = 0;
        while (const dirent* entry = readdir(dir)) {
            // Leaves out "." and ".."; the other entries are named by descriptor number.
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
        result.fds = count;
    }
    {
        // The command name may hold spaces and parentheses; the fields after it are counted from
        // the last ')'. utime and stime are the 14th and 15th fields of the line.
        std::ifstream stat(base + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            const std::size_t close = line.rfind(')');
            if (close != std::string::npos) {
                std::istringstream rest(line.substr(close + 1));
                std::string field;
                long long utime = -1;
                long long stime = -1;
                // Counting starts at 3 because the pid and the command name are fields 1 and 2. In
                // "12 (a b) S 1 ..." the text after the last ')' begins with "S", which is field
                // 3.
                for (int number = 3; rest >> field && number <= 15; ++number) {
                    if (number == 14) {
                        utime = std::atoll(field.c_str());
                    } else if (number == 15) {
                        stime = std::atoll(field.c_str());
                    }
                }
                // Stored only if both fields were found, so a short line does not pass for a small
                // CPU time.
                if (utime >= 0 && stime >= 0) {
                    result.cpu_ticks = utime + stime;
                }
            }
        }
    }
    return result;
}

void ServerProbe::report_sample(std::string_view prefix, const ProcessSample& sample) const {
    if (!enabled()) {
        return;
    }
    const std::string p(prefix);
    report(p + "_rss_kib", sample.rss_kib);
    report(p + "_threads", sample.threads);
    report(p + "_fds", sample.fds);
}

// The default pid 0 means that no server process was named, and the existence check is skipped.
// For a real pid, opening its stat file here reports a wrong number before any load is made.
ServerProbe parse_server(Arguments& args) {
    const long long pid = args.integer("--server-pid", 0, 0, 1LL << 30);
    if (pid > 0) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) {
            throw UsageError("--server-pid " + std::to_string(pid) + ": no such process");
        }
    }
    return ServerProbe(pid);
}

// Turns the clock ticks of ServerProbe::sample into microseconds: at 100 ticks per second, 3 ticks
// are 30000. The rate is asked for once and kept.
double ticks_to_us(long long ticks) {
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(ticks_per_second);
}

// User plus system time of this process over all its threads, in the same unit as ticks_to_us so
// the tool's own cost can be set beside the server's.
double own_cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// --- messages -------------------------------------------------------------------------------

std::string join_text(std::string_view client, std::string_view stream, std::string_view role) {
    // The ids are the tool's own, made of letters, digits and dashes: nothing to escape.
    std::string text = R"({"type":"join","client_id":")";
    text.append(client).append(R"(","stream_id":")").append(stream);
    text.append(R"(","role":")").append(role).append(R"("})");
    return text;
}

std::string join_with_password(std::string_view client, std::string_view stream,
                               std::string_view role, std::string_view password) {
    // The tool's passwords are its own, without quotes or backslashes: nothing to escape.
    std::string text = join_text(client, stream, role);
    // Drops the closing brace of the finished object, so the password can be added as one more
    // member before the object is closed again.
    text.pop_back();
    text.append(R"(,"password":")").append(password).append(R"("})");
    return text;
}

// Finds the first "seq": in the raw text without parsing the JSON. {"seq":42} gives 42. A missing
// key, a blank after the colon or a number too large for long long gives -1, so sequence numbers
// should not be negative.
long long read_seq(std::string_view message) {
    constexpr std::string_view key = R"("seq":)";
    const std::size_t at = message.find(key);
    if (at == std::string_view::npos) {
        return -1;
    }
    const char* first = message.data() + at + key.size();
    long long value = -1;
    const auto [end, ec] = std::from_chars(first, message.data() + message.size(), value);
    return ec == std::errc{} && end != first ? value : -1;
}

// --- one client connection ------------------------------------------------------------------

namespace {
// Shared by all clients of the process and raised in finish_close without a lock.
long long closes_without_close_notify = 0;
// What the first wss:// connection of the run negotiated: protocol, cipher suite, key exchange
// group. Reported once, since every connection of a run offers the same.
std::string first_tls_session;
}  // namespace

// The socket type, TLS or plain, is fixed here for the client's whole life; nothing is sent until
// open().
LoadClient::LoadClient(net::io_context& io, const Target& target, Events& events, std::size_t index,
                       std::optional<net::ip::address_v4> source)
    : ws_(make_socket(io, target)),
      target_(target),
      events_(events),
      index_(index),
      source_(source) {}

LoadClient::Socket LoadClient::make_socket(net::io_context& io, const Target& target) {
    if (target.tls) {
        return Socket(std::in_place_type<TlsSocket>, io, *target.tls);
    }
    return Socket(std::in_place_type<PlainSocket>, io);
}

// The TCP stream beneath WebSocket and, where present, TLS. Deadlines, socket options and abort()
// act on this layer, so they work the same for both socket types.
beast::tcp_stream& LoadClient::lowest() {
    return with_ws([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

// A view into buffer_, not a copy. It holds the current message only during Events::on_message, as
// on_read empties the buffer right after; a listener that needs the text later must copy it.
std::string_view LoadClient::text() const {
    const auto data = buffer_.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Starts the chain connect, TLS handshake if any, WebSocket upgrade, whose outcome arrives as one
// on_opened call. The client must be owned by a shared_ptr, because each handler holds a reference
// to keep it alive.
void LoadClient::open(Clock::duration limit, Clock::duration close_limit) {
    state_ = State::connecting;
    started_at_ = Clock::now();
    close_limit_ = close_limit;
    beast::tcp_stream& stream = lowest();
    if (source_) {
        // Bound before the connect, so the server sees this address as the client's.
        boost::system::error_code ec;
        bind_source(stream.socket(), *source_, ec);
        if (ec) {
            // Reported from a handler, like any other failure to open: the owner may be in the
            // middle of a loop over its clients.
            net::post(stream.get_executor(),
                      [self = shared_from_this(), ec] { self->fail_open(ec); });
            return;
        }
    }
    // Set once for the whole chain: limit covers connect, TLS and upgrade together, until
    // on_handshake lifts it. With a limit of 10 s, a connect that takes 4 s leaves 6 s for the
    // rest.
    stream.expires_after(limit);
    stream.async_connect(
        target_.endpoint,
        [self = shared_from_this()](boost::system::error_code ec) { self->on_connect(ec); });
}

// Queues a message behind those already waiting, as a WebSocket stream allows one write at a time.
// Messages for a client that is not open or is about to close are dropped silently. The text is
// shared, so one string can go to many clients without being copied.
void LoadClient::send(std::shared_ptr<const std::string> text) {
    if (state_ != State::open || close_pending_) {
        return;
    }
    queue_.push_back(std::move(text));
    if (!writing_) {
        write_next();
    }
}

void LoadClient::close() {
    if (state_ != State::open || close_pending_) {
        return;
    }
    // What was queued and not yet written is given up; the one write under way is let finish,
    // since a close frame may not start in the middle of it.
    queue_.clear();
    if (writing_) {
        close_pending_ = true;
        return;
    }
    start_close();
}

// Ends TCP at once, without a close frame. It changes no state itself: pending operations complete
// with an error later, and their handlers report to the owner. Errors are ignored because the
// socket may already be closed.
void LoadClient::abort() {
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
}

void LoadClient::on_connect(boost::system::error_code ec) {
    if (ec) {
        fail_open(ec);
        return;
    }
    connected_at_ = Clock::now();
    // Small messages must leave at once: the figures are about the server, not about Nagle.
    boost::system::error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    if (auto* tls = std::get_if<TlsSocket>(&ws_)) {
        // Bounded by the same deadline as the connect: the TCP stream's expiry covers both.
        tls->next_layer().async_handshake(
            ssl::stream_base::client,
            [self = shared_from_this()](boost::system::error_code tls_ec) {
                self->on_tls_handshake(tls_ec);
            });
        return;
    }
    // Without TLS the two moments coincide, so the time spent on TLS comes out as zero.
    secured_at_ = connected_at_;
    upgrade();
}

void LoadClient::on_tls_handshake(boost::system::error_code ec) {
    if (ec) {
        fail_open(ec);
        return;
    }
    secured_at_ = Clock::now();
    // An empty string marks that nothing has been recorded yet, so only the first successful
    // handshake of the process fills it.
    if (first_tls_session.empty()) {
        SSL* ssl = std::get<TlsSocket>(ws_).next_layer().native_handle();
        const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
        first_tls_session = std::string(SSL_get_version(ssl)) + " " +
                            SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) + " " +
                            (group != nullptr ? group : "unknown-group");
    }
    upgrade();
}

void LoadClient::upgrade() {
    with_ws([this](auto& ws) {
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "pairhub_load");
        }));
        // Both settings must precede the first message: the cap bounds how much one incoming
        // message may fill buffer_, and without automatic fragmentation each message goes out as a
        // single frame.
        ws.read_message_max(kReadMessageMax);
        ws.auto_fragment(false);
        ws.async_handshake(target_.host_header, "/",
                           [self = shared_from_this()](boost::system::error_code hs_ec) {
                               self->on_handshake(hs_ec);
                           });
    });
}

void LoadClient::on_handshake(boost::system::error_code ec) {
    if (ec) {
        fail_open(ec);
        return;
    }
    opened_at_ = Clock::now();
    // From here the WebSocket layer keeps time, and only for the closing handshake: an idle
    // connection is exactly what some runs want to hold for minutes.
    lowest().expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = close_limit_;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    with_ws([&timeouts](auto& ws) { ws.set_option(timeouts); });
    // Set before the event, so that the owner can already send or close from within on_opened. If
    // it did close, the check after the call keeps a new read from starting.
    state_ = State::open;
    events_.on_opened(*this, {});
    if (state_ == State::open) {
        read_next();
    }
}

// Common end of each failed step of opening. The state is final before the owner hears of it, so
// an owner that looks at its clients inside on_opened no longer sees this one as connecting.
void LoadClient::fail_open(boost::system::error_code ec) {
    state_ = State::done;
    abort();
    events_.on_opened(*this, ec);
}

void LoadClient::read_next() {
    with_ws([this](auto& ws) {
        ws.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec,
                                                           std::size_t) { self->on_read(ec); });
    });
}

void LoadClient::on_read(boost::system::error_code ec) {
    if (ec) {
        // A broken connection can fail the read and the write alike. Whichever handler comes first
        // moves the state to done and reports the loss; the other finds the state changed and
        // stays silent, so on_lost is called once.
        if (state_ == State::open) {
            state_ = State::done;
            abort();
            events_.on_lost(*this, ec);
        }
        // While closing, the read ends because of our own close; its outcome is reported by the
        // close.
        return;
    }
    events_.on_message(*this);
    // Emptied before the next read, since async_read appends to what the buffer holds and text()
    // would otherwise show two messages run together.
    buffer_.consume(buffer_.size());
    if (state_ == State::open) {
        read_next();
    }
}

void LoadClient::write_next() {
    // writing_ keeps the string alive until on_write, because the asynchronous write refers to its
    // bytes. It also marks that a write is under way. The queue must not be empty here.
    writing_ = std::move(queue_.front());
    queue_.pop_front();
    with_ws([this](auto& ws) {
        ws.async_write(net::buffer(*writing_),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                           self->on_write(ec);
                       });
    });
}

void LoadClient::on_write(boost::system::error_code ec) {
    // Cleared first, so that a send() made from within on_sent can start the next write at once.
    writing_.reset();
    if (ec) {
        if (state_ == State::open) {
            state_ = State::done;
            abort();
            events_.on_lost(*this, ec);
        }
        return;
    }
    if (close_pending_) {
        start_close();
        return;
    }
    events_.on_sent(*this);
    // on_sent may have closed the client or started a write of its own, so state, writing_ and
    // queue are all looked at again. Starting a second write alongside the first would break the
    // one-write rule.
    if (state_ == State::open && !writing_ && !queue_.empty()) {
        write_next();
    }
}

void LoadClient::start_close() {
    // Set before the close starts: on_read and on_write then treat their errors as a result of the
    // close rather than as a lost connection.
    state_ = State::closing;
    with_ws([this](auto& ws) {
        ws.async_close(
            websocket::close_code::normal,
            [self = shared_from_this()](boost::system::error_code ec) { self->finish_close(ec); });
    });
}

long long LoadClient::closes_without_close_notify() {
    // The qualification is needed: inside the class the bare name would mean this function instead
    // of the counter.
    return load::closes_without_close_notify;
}

void LoadClient::finish_close(boost::system::error_code ec) {
    if (ec == ssl::error::stream_truncated && std::holds_alternative<TlsSocket>(ws_)) {
        // The close frames have been exchanged by now, so the closing handshake is complete; the
        // server then ended TCP without a TLS close_notify, which a browser takes as a normal
        // end. Counted apart rather than failed: it is the TLS layer's way of ending, not a lost
        // close.
        ++load::closes_without_close_notify;
        ec = {};
    }
    state_ = State::done;
    // The socket is closed after a failed close as well, so no descriptor stays behind.
    abort();
    events_.on_closed(*this, ec);
}

// --- a crowd of joined clients --------------------------------------------------------------

Crowd::Crowd(net::io_context& io, CrowdOptions options, Listener* listener)
    : io_(io),
      options_(std::move(options)),
      listener_(listener),
      timer_(io),
      join_state_(static_cast<std::size_t>(options_.clients), JoinState::none),
      join_sent_at_(static_cast<std::size_t>(options_.clients)) {
    clients_.reserve(static_cast<std::size_t>(options_.clients));
    for (long long i = 0; i < options_.clients; ++i) {
        clients_.push_back(
            std::make_shared<LoadClient>(io_, options_.target, *this, clients_.size()));
    }
}

// Sets the deadline of the current phase, replacing an earlier one. The handler holds a plain
// pointer to the Crowd, which therefore has to outlive the timer's pending wait.
void Crowd::arm(Millis limit, std::function<void()> on_deadline) {
    // A deadline that fired just as its phase ended must not cut the next phase short.
    const unsigned armed_for = ++phase_serial_;
    timer_.expires_after(limit);
    timer_.async_wait(
        [this, armed_for, on_deadline = std::move(on_deadline)](boost::system::error_code ec) {
            if (!ec && phase_serial_ == armed_for && phase_ != Phase::idle) {
                on_deadline();
            }
        });
}

// Keeps the first cause only, as later failures tend to follow from it.
void Crowd::note_failure(const std::string& what) {
    if (first_failure_.empty()) {
        first_failure_ = what;
    }
}

void Crowd::finish_phase() {
    timer_.cancel();
    ++phase_serial_;
    phase_ = Phase::idle;
    // Moved out before the call, because done() may start the next phase, which stores its own
    // callback in done_. For the same reason the timer, the serial and the phase are settled
    // first.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) {
        done();
    }
}

// Connect phase.

void Crowd::connect_all(Millis limit, Done done) {
    phase_ = Phase::connecting;
    phase_started_ = Clock::now();
    done_ = std::move(done);
    cut_short_ = false;
    next_ = 0;
    in_flight_ = 0;
    handshake_ms_.reserve(clients_.size());
    arm(limit, [this] {
        cut_short_ = true;
        note_failure("connect phase deadline");
        for (const auto& client : clients_) {
            if (client->state() == LoadClient::State::connecting) {
                client->abort();
            }
        }
        maybe_finish_connect();
    });
    launch_connects();
    // Needed for a crowd of no clients, for which no on_opened would ever come. In that case done
    // runs before connect_all returns.
    maybe_finish_connect();
}

void Crowd::launch_connects() {
    while (!cut_short_ && in_flight_ < options_.in_flight && next_ < clients_.size()) {
        ++in_flight_;
        clients_[next_++]->open(options_.handshake_limit, options_.close_limit);
    }
}

void Crowd::maybe_finish_connect() {
    if (phase_ != Phase::connecting || in_flight_ != 0 ||
        (next_ < clients_.size() && !cut_short_)) {
        return;
    }
    // Clients never launched count as failed. If the deadline cuts 100 clients short after 60
    // launches, 40 are added here, and the aborted ones among the 60 are counted by on_opened.
    connect_failed_ += static_cast<long long>(clients_.size() - next_);
    connect_ms_ = to_ms(Clock::now() - phase_started_);
    // percentile() and the maximum in report_connect rely on this order.
    std::sort(handshake_ms_.begin(), handshake_ms_.end());
    finish_phase();
}

void Crowd::on_opened(LoadClient& client, boost::system::error_code ec) {
    --in_flight_;
    if (ec) {
        ++connect_failed_;
        note_failure("connect: " + ec.message());
    } else {
        ++connected_;
        ++open_;
        handshake_ms_.push_back(to_ms(client.handshake_time()));
    }
    launch_connects();
    maybe_finish_connect();
}

// Join phase.

void Crowd::join_all(Millis limit, Done done) {
    phase_ = Phase::joining;
    phase_started_ = Clock::now();
    done_ = std::move(done);
    next_ = 0;
    in_flight_ = 0;
    join_answer_ms_.reserve(clients_.size());
    arm(limit, [this] {
        note_failure("join phase deadline");
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            if (join_state_[i] == JoinState::pending) {
                // Taking the client out of pending makes on_message ignore a late answer, which
                // would otherwise count it twice and lower in_flight_ below zero.
                join_state_[i] = JoinState::failed;
                ++join_failed_;
            }
        }
        // Joins not yet sent are failures too. Moving next_ to the end and clearing in_flight_
        // then meets the end condition of maybe_finish_join.
        join_failed_ += static_cast<long long>(clients_.size() - next_);
        next_ = clients_.size();
        in_flight_ = 0;
        maybe_finish_join();
    });
    launch_joins();
    maybe_finish_join();
}

void Crowd::launch_joins() {
    while (in_flight_ < options_.in_flight && next_ < clients_.size()) {
        const std::size_t i = next_++;
        LoadClient& client = *clients_[i];
        // A client that failed to open or was lost since is passed over without being counted here
        // as a failed join.
        if (client.state() != LoadClient::State::open) {
            continue;
        }
        const JoinSpec spec = options_.join_spec(i);
        // Marked and timed before the send, so the answer time includes the write.
        join_state_[i] = JoinState::pending;
        join_sent_at_[i] = Clock::now();
        ++in_flight_;
        client.send(join_text(spec.client_id, spec.stream_id, spec.role));
    }
}

void Crowd::answer_join(LoadClient& client, bool admitted) {
    const std::size_t i = client.index();
    join_state_[i] = admitted ? JoinState::joined : JoinState::failed;
    if (admitted) {
        ++joined_;
        join_answer_ms_.push_back(to_ms(Clock::now() - join_sent_at_[i]));
    } else {
        // The refusal is quoted from client.text(), which is valid because this runs within
        // on_message.
        ++join_failed_;
        note_failure("join refused: " + std::string(client.text()));
    }
    --in_flight_;
    if (phase_ == Phase::joining) {
        launch_joins();
        maybe_finish_join();
    }
}

void Crowd::maybe_finish_join() {
    if (phase_ != Phase::joining || in_flight_ != 0 || next_ < clients_.size()) {
        return;
    }
    join_ms_ = to_ms(Clock::now() - phase_started_);
    std::sort(join_answer_ms_.begin(), join_answer_ms_.end());
    finish_phase();
}

// Sorts messages by join state. While a join is pending only "ack" and "auth_failed" matter and
// the rest is discarded. Once joined, everything but pings goes to the listener, if there is one.
void Crowd::on_message(LoadClient& client) {
    const std::string_view text = client.text();
    const std::size_t i = client.index();
    if (join_state_[i] == JoinState::pending) {
        if (has_type(text, "ack")) {
            answer_join(client, true);
        } else if (has_type(text, "auth_failed")) {
            answer_join(client, false);
        }
        return;
    }
    if (join_state_[i] == JoinState::joined && listener_ != nullptr && !has_type(text, "ping")) {
        listener_->on_member_message(client, text);
    }
}

void Crowd::on_sent(LoadClient& client) {
    if (listener_ != nullptr && join_state_[client.index()] == JoinState::joined) {
        listener_->on_member_sent(client);
    }
}

void Crowd::on_lost(LoadClient& client, boost::system::error_code ec) {
    --open_;
    ++lost_;
    note_failure(aborted_ ? "aborted by the tool" : "closed by the server: " + ec.message());
    // A client lost while its join was pending will get no answer, so its place is freed here;
    // otherwise the phase would wait for its deadline.
    if (join_state_[client.index()] == JoinState::pending) {
        join_state_[client.index()] = JoinState::failed;
        ++join_failed_;
        --in_flight_;
        if (phase_ == Phase::joining) {
            launch_joins();
            maybe_finish_join();
        }
    }
}

// Close phase.

void Crowd::close_all(Millis limit, Done done) {
    phase_ = Phase::closing;
    phase_started_ = Clock::now();
    done_ = std::move(done);
    for (const auto& client : clients_) {
        if (client->state() == LoadClient::State::open) {
            ++closing_;
            --open_;
            client->close();
        }
    }
    if (closing_ == 0) {
        finish_phase();
        return;
    }
    // The WebSocket layer bounds each close; this is the backstop should one hang anyway. The
    // aborted closes report back as failed, which ends the phase.
    arm(limit, [this] {
        note_failure("close phase deadline");
        abort_all();
    });
}

void Crowd::on_closed(LoadClient&, boost::system::error_code ec) {
    --closing_;
    if (ec) {
        ++close_failed_;
        note_failure("close: " + ec.message());
    } else {
        ++closed_clean_;
    }
    if (phase_ == Phase::closing && closing_ == 0) {
        close_ms_ = to_ms(Clock::now() - phase_started_);
        finish_phase();
    }
}

void Crowd::abort_all() {
    // Set before the sockets close, so that the losses reported afterwards are put down to the
    // tool and not to the server. Those reports arrive later from the io_context, not during this
    // loop.
    aborted_ = true;
    for (const auto& client : clients_) {
        client->abort();
    }
}

void Crowd::report_connect(std::string_view prefix) const {
    const std::string p(prefix);
    report(p + "connected", connected_);
    report(p + "connect_failed", connect_failed_);
    report_ms(p + "connect_ms", connect_ms_);
    if (!handshake_ms_.empty()) {
        report_ms(p + "handshake_p50_ms", percentile(handshake_ms_, 50));
        report_ms(p + "handshake_p99_ms", percentile(handshake_ms_, 99));
        report_ms(p + "handshake_max_ms", handshake_ms_.back());
    }
}

// Join answers can be far shorter than a handshake, so they get two decimals. The first failure
// may stem from the connect phase, as the crowd keeps one for all phases.
void Crowd::report_join(std::string_view prefix) const {
    const std::string p(prefix);
    report(p + "joined", joined_);
    report(p + "join_failed", join_failed_);
    report_ms(p + "join_ms", join_ms_);
    if (!join_answer_ms_.empty()) {
        report_fixed(p + "join_answer_p50_ms", percentile(join_answer_ms_, 50), 2);
        report_fixed(p + "join_answer_p99_ms", percentile(join_answer_ms_, 99), 2);
        report_fixed(p + "join_answer_max_ms", join_answer_ms_.back(), 2);
    }
    if (!first_failure_.empty()) {
        report(p + "first_failure", first_failure_);
    }
}

void Crowd::report_close() const {
    report("closed_clean", closed_clean_);
    report("close_failed", close_failed_);
    report("lost", lost_);
    if (!first_failure_.empty()) {
        report("first_failure", first_failure_);
    }
}

// --- running a subcommand -------------------------------------------------------------------

void RunOutcome::on_interrupt(std::function<void()> interrupt) {
    signals_.async_wait([interrupt = std::move(interrupt)](boost::system::error_code ec, int) {
        if (!ec) {
            interrupt();
        }
    });
}

// The first call decides the outcome; later ones, such as an interrupt arriving after the run has
// ended, change and print nothing.
void RunOutcome::finish(bool ok) {
    if (finished_) {
        return;
    }
    // Without the signal wait outstanding, the io_context runs out of work once the run is over.
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    succeeded_ = ok;
    if (!first_tls_session.empty()) {
        report("tls_session", first_tls_session);
    }
    if (LoadClient::closes_without_close_notify() > 0) {
        report("tls_closes_without_close_notify", LoadClient::closes_without_close_notify());
    }
    // Printed after the TLS figures, so within this function the verdict comes last.
    report("result", ok ? "ok" : "fail");
    finished_ = true;
}

}  // namespace load
