// protected-join: what a join to a password-protected stream costs the one who joins: one key
// derivation on one of the server's workers, the time from a viewer's join to its "ack". (What
// such joins cost everyone else is the hostile subcommand's question.)
//
// The steps run one at a time, so this subcommand drives one connection synchronously: each
// operation is started on the io_context and run to its end under the stream's own deadline.

#include <boost/beast/core/buffers_to_string.hpp>

#include "load_common.h"

namespace load {
namespace {

struct ProtectedOptions {
    Target target;
    long long joins = 20;
    Millis step_limit{10'000};
    std::string stream;
    std::string password;
};

// One WebSocket client whose every operation is bounded by the step limit.
class StepClient {
  public:
    StepClient(const Target& target, Millis limit) : ws_(io_), target_(target), limit_(limit) {}

    void open() {
        beast::get_lowest_layer(ws_).expires_after(limit_);
        beast::get_lowest_layer(ws_).async_connect(
            target_.endpoint, [this](boost::system::error_code ec) { result_ = ec; });
        wait("connect");
        beast::get_lowest_layer(ws_).expires_after(limit_);
        ws_.async_handshake(target_.host_header, "/",
                            [this](boost::system::error_code ec) { result_ = ec; });
        wait("handshake");
    }

    void send(const std::string& text) {
        beast::get_lowest_layer(ws_).expires_after(limit_);
        ws_.async_write(net::buffer(text),
                        [this](boost::system::error_code ec, std::size_t) { result_ = ec; });
        wait("write");
    }

    // The next message other than a ping answer; pings are answered by the stream itself.
    std::string receive() {
        buffer_.clear();
        beast::get_lowest_layer(ws_).expires_after(limit_);
        ws_.async_read(buffer_,
                       [this](boost::system::error_code ec, std::size_t) { result_ = ec; });
        wait("read");
        return beast::buffers_to_string(buffer_.data());
    }

    void close() {
        beast::get_lowest_layer(ws_).expires_after(limit_);
        ws_.async_close(websocket::close_code::normal,
                        [this](boost::system::error_code ec) { result_ = ec; });
        io_.restart();
        io_.run();
    }

  private:
    void wait(const char* what) {
        result_.reset();
        io_.restart();
        io_.run();
        if (!result_ || *result_) {
            throw std::runtime_error(std::string(what) +
                                     " failed: " + (result_ ? result_->message() : "no result"));
        }
    }

    net::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    const Target target_;
    const Millis limit_;
    std::optional<boost::system::error_code> result_;
};

// Sends the join and times it to the answer, which must be of the expected type.
double timed_join(StepClient& client, const std::string& join, std::string_view expected) {
    const Clock::time_point sent = Clock::now();
    client.send(join);
    const std::string answer = client.receive();
    const double ms = to_ms(Clock::now() - sent);
    if (!has_type(answer, expected)) {
        throw std::runtime_error("expected " + std::string(expected) + ", got " + answer);
    }
    return ms;
}

int run(const ProtectedOptions& options) {
    report("subcommand", "protected-join");
    report("target", options.target.host_header);

    // The publisher's password protects the stream: a derivation and a save of the table.
    StepClient publisher(options.target, options.step_limit);
    publisher.open();
    const double protect_ms = timed_join(
        publisher,
        join_with_password("pj-publisher", options.stream, "publisher", options.password), "ack");
    report_ms("protect_join_to_ack_ms", protect_ms);

    // A viewer that joins again and again: each join is checked anew.
    StepClient viewer(options.target, options.step_limit);
    viewer.open();
    const std::string join =
        join_with_password("pj-viewer", options.stream, "viewer", options.password);
    std::vector<double> samples;
    for (long long i = 0; i < options.joins; ++i) {
        samples.push_back(timed_join(viewer, join, "ack"));
    }
    // One wrong password costs the same derivation; one failure stays far from the lockout.
    const double wrong_ms = timed_join(
        viewer, join_with_password("pj-viewer", options.stream, "viewer", "wrong"), "auth_failed");
    // And a join to an open stream, for comparison.
    const double open_ms = timed_join(viewer, join_text("pj-viewer", "pj-open", "viewer"), "ack");

    std::sort(samples.begin(), samples.end());
    report("joins", static_cast<long long>(samples.size()));
    report_ms("join_to_ack_min_ms", samples.front());
    report_ms("join_to_ack_median_ms", percentile(samples, 50));
    report_ms("join_to_ack_p99_ms", percentile(samples, 99));
    report_ms("wrong_password_to_refusal_ms", wrong_ms);
    report_fixed("open_stream_join_to_ack_ms", open_ms, 3);
    viewer.close();
    publisher.close();
    return 0;
}

}  // namespace

int run_protected_join(Arguments& args) {
    ProtectedOptions options;
    options.target = parse_target(args);
    if (options.target.tls) {
        // Its blocking client is its own, not LoadClient; the key derivation it times is the
        // same behind either scheme.
        throw UsageError("--tls: protected-join speaks ws:// only");
    }
    options.joins = args.integer("--joins", 20, 1, 1'000);
    options.step_limit = seconds_to_ms(args.number("--timeout", 10, 0.1, 120));
    options.stream = args.text("--stream", "pj-" + std::to_string(unix_us_now()));
    options.password = args.text("--password", "correct horse");
    args.require_all_used();
    return run(options);
}

}  // namespace load
