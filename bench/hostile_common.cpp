/*
 * Helpers for the hostile-load runs, followed by HopPair, which measures relay latency with one
 * message bouncing between two clients. The viewer sends a numbered input, the publisher sends the
 * number back, and the viewer records half the elapsed time and sends the next. Setup comes first,
 * then the exchange, then counting, then stop; the callbacks given to setup and stop tell the
 * caller when to move on. Sequence numbers and a few flags shared by the handlers decide which
 * echoes become samples and when the exchange ends.
 */
#include "hostile_common.h"

namespace load {

// --- messages -------------------------------------------------------------------------------

bool ack_says_protected(std::string_view ack) {
    // An exact text match: a space after the colon would make it false.
    return ack.find(R"("protected":true)") != std::string_view::npos;
}

std::string reason_of(std::string_view message) {
    constexpr std::string_view key = R"("reason":")";
    const std::size_t at = message.find(key);
    if (at == std::string_view::npos) {
        return "";
    }
    const std::size_t from = at + key.size();
    const std::size_t end = message.find('"', from);
    // A value with no closing quote gives length 0, so a truncated message yields "" rather than a
    // partial reason.
    return std::string(message.substr(from, end == std::string_view::npos ? 0 : end - from));
}

std::string type_of(std::string_view message) {
    constexpr std::string_view head = R"({"type":")";
    // substr clamps to the message's length, so a message shorter than the head simply compares
    // unequal.
    if (message.substr(0, head.size()) != head) {
        return "";
    }
    const std::size_t end = message.find('"', head.size());
    return end == std::string_view::npos
               ? ""
               : std::string(message.substr(head.size(), end - head.size()));
}

std::string close_code_counts(const std::map<int, long long>& counts) {
    std::string text;
    // The map runs in ascending key order, so a negative key, which stands for no code, is printed
    // first: {-1: 2, 1009: 3} gives "none:2,1009:3".
    for (const auto& [code, count] : counts) {
        if (!text.empty()) {
            text += ',';
        }
        text += code < 0 ? "none" : std::to_string(code);
        text += ':';
        text += std::to_string(count);
    }
    return text.empty() ? "-" : text;
}

void report_spread(const std::string& prefix, std::vector<double> samples, const char* suffix,
                   int decimals) {
    if (samples.empty()) {
        return;
    }
    // The samples are taken by value, so the caller's order is left alone; back() below is the
    // maximum only because of this sort.
    std::sort(samples.begin(), samples.end());
    const std::string s(suffix);
    report_fixed(prefix + "_p50_" + s, percentile(samples, 50), decimals);
    report_fixed(prefix + "_p90_" + s, percentile(samples, 90), decimals);
    report_fixed(prefix + "_p99_" + s, percentile(samples, 99), decimals);
    report_fixed(prefix + "_max_" + s, samples.back(), decimals);
}

// --- source addresses -----------------------------------------------------------------------

net::ip::address_v4 parse_loopback_source(Arguments& args, std::string_view name,
                                          std::string_view fallback) {
    const std::string text = args.text(name, std::string(fallback));
    // With an error code, malformed text does not throw here and ends in the same UsageError as an
    // address outside the range. The fallback passes through the same check.
    boost::system::error_code ec;
    const net::ip::address_v4 address = net::ip::make_address_v4(text, ec);
    if (ec || (address.to_uint() >> 24) != 127) {
        throw UsageError(std::string(name) + " must be an IPv4 address in 127.0.0.0/8");
    }
    return address;
}

net::ip::address_v4 parse_load_source(Arguments& args) {
    return parse_loopback_source(args, "--source", "127.0.2.1");
}

net::ip::address_v4 parse_victim_source(Arguments& args) {
    return parse_loopback_source(args, "--victim-source", "127.0.4.1");
}

std::optional<net::ip::address_v4> nth_source(net::ip::address_v4 first, long long n) {
    // 254 usable last octets per /24; count within /24 blocks from the first one.
    std::uint32_t base = first.to_uint();
    // A first address ending in 0 counts as .1 and one ending in 255 as .254, so counting begins
    // on a usable octet.
    const long long first_octet = std::clamp<long long>(base & 0xff, 1, 254);
    base &= ~0xffu;
    const long long k = first_octet - 1 + n;
    const std::uint64_t address = static_cast<std::uint64_t>(base) +
                                  static_cast<std::uint64_t>(k / 254) * 256 +
                                  static_cast<std::uint64_t>(k % 254 + 1);
    if ((address >> 24) != 127) {
        return std::nullopt;
    }
    return net::ip::address_v4(static_cast<std::uint32_t>(address));
}

// --- the measured pair ----------------------------------------------------------------------

namespace {

// The same text `latency` sends: an input directed at the other member, with a sequence number
// and a small event, 131 bytes.
std::string input_head(std::string_view client, std::string_view to) {
    // The text stops right after "seq": so that a sender only has to append the number and the
    // closing brace.
    std::string head = R"({"type":"input","client_id":")";
    head.append(client).append(R"(","stream_id":"lat","to":")").append(to);
    head.append(R"(","event":{"kind":"pointer","x":640,"y":360},"seq":)");
    return head;
}

}  // namespace

HopPair::HopPair(net::io_context& io, const Target& target, Millis handshake_limit,
                 Millis close_limit)
    : timer_(io),
      crowd_(
          io,
          [&] {
              CrowdOptions crowd;
              crowd.target = target;
              crowd.clients = 2;
              crowd.in_flight = 2;
              crowd.handshake_limit = handshake_limit;
              crowd.close_limit = close_limit;
              crowd.join_spec = [](std::size_t i) {
                  return i == kPublisher ? JoinSpec{"lat-publisher", "lat", "publisher"}
                                         : JoinSpec{"lat-viewer", "lat", "viewer"};
              };
              return crowd;
          }(),
          this),
      to_publisher_head_(input_head("lat-viewer", "lat-publisher")),
      to_viewer_head_(input_head("lat-publisher", "lat-viewer")) {
    // Room for 1,048,576 samples up front, so that growing the vector does not disturb the timing
    // before then.
    hops_us_.reserve(1 << 20);
}

void HopPair::setup(Millis limit, std::function<void(const std::string&)> done) {
    // The limit is handed to connecting and to joining separately, so both steps together may take
    // up to twice as long.
    crowd_.connect_all(limit, [this, limit, done] {
        if (crowd_.connected() != 2) {
            return done("the pair did not connect: " + crowd_.first_failure());
        }
        crowd_.join_all(limit, [this, done] {
            if (crowd_.joined() != 2) {
                return done("the pair did not join: " + crowd_.first_failure());
            }
            done("");
        });
    });
}

void HopPair::start_exchange() {
    exchanging_ = true;
    send_next();
}

void HopPair::start_counting() {
    counting_ = true;
    // The round trip in flight counts too, in full: under a load that stalls the server before
    // the window opens, it may be the only one the window sees, and leaving it out would hide
    // the stall.
    count_from_ = exchanging_ && sent_ > 0 ? sent_ - 1 : sent_;
    counting_since_ = Clock::now();
}

void HopPair::on_count(long long count, std::function<void()> reached) {
    count_limit_ = count;
    count_reached_ = std::move(reached);
}

void HopPair::send_next() {
    const long long seq = sent_++;
    std::string text = to_publisher_head_ + std::to_string(seq) + "}";
    // One timestamp is enough because only one round trip is in flight; it is taken before the
    // send so that the send's own cost is included.
    sent_at_ = Clock::now();
    crowd_.member(kViewer).send(std::move(text));
}

void HopPair::on_member_message(LoadClient& member, std::string_view text) {
    if (!exchanging_ || !has_type(text, "input")) {
        return;
    }
    const long long seq = read_seq(text);
    if (member.index() == kPublisher) {
        crowd_.member(kPublisher).send(to_viewer_head_ + std::to_string(seq) + "}");
        return;
    }
    const Clock::time_point now = Clock::now();
    // Only the echo of the latest message continues the exchange. Any other is counted and dropped
    // without sending, which keeps a stray echo from putting a second round trip in flight.
    if (seq != sent_ - 1) {
        ++mismatches_;
        return;
    }
    if (counting_ && seq >= count_from_) {
        hops_us_.push_back(to_us(now - sent_at_) / 2);
        if (count_limit_ > 0 && round_trips() >= count_limit_ && count_reached_) {
            // Moved out and cleared before the call, so it fires once and the callback may
            // register another. It runs before stopping_ is tested, so a stop() made inside it
            // ends the exchange on this very echo.
            auto reached = std::move(count_reached_);
            count_reached_ = nullptr;
            reached();
        }
    }
    if (stopping_) {
        end_exchange();
    } else {
        send_next();
    }
}

void HopPair::stop(Millis drain_limit, std::function<void()> done) {
    stopped_ = std::move(done);
    if (!exchanging_) {
        end_exchange();
        return;
    }
    stopping_ = true;
    timer_.expires_after(drain_limit);
    timer_.async_wait([this](boost::system::error_code ec) {
        // Cancelling the timer arrives here as an error; exchanging_ also covers an expiry that
        // was already queued when the last echo ended the exchange.
        if (!ec && exchanging_) {
            // The round trip in flight never came back: a fault, not a sample.
            ++unanswered_;
            end_exchange();
        }
    });
}

void HopPair::end_exchange() {
    // The window closes here, not when stop() is called, so its length includes the wait for the
    // last round trip.
    if (counting_) {
        counted_ms_ = to_ms(Clock::now() - counting_since_);
    }
    exchanging_ = false;
    counting_ = false;
    timer_.cancel();
    // The flags are already reset and the callback is detached before it runs, so it is called
    // once even if it reenters this object.
    if (auto done = std::move(stopped_)) {
        stopped_ = nullptr;
        done();
    }
}

void HopPair::close(Millis limit, std::function<void()> done) {
    crowd_.close_all(limit, std::move(done));
}

void HopPair::abort() {
    crowd_.abort_all();
    // A caller still waiting on stop() gets its callback here too.
    if (exchanging_ || stopped_) {
        end_exchange();
    }
}

void HopPair::report() const {
    report_ms("hop_window_ms", counted_ms_);
    load::report("round_trips", round_trips());
    // The floor of 1 ms avoids dividing by zero when nothing was counted. For example, 5000 round
    // trips in 2000 ms give 2500 per second.
    load::report("round_trips_per_s", std::llround(static_cast<double>(round_trips()) /
                                                   std::max(counted_ms_, 1.0) * 1000.0));
    load::report("echo_mismatches", mismatches_);
    load::report("hop_unanswered", unanswered_);
    if (hops_us_.empty()) {
        return;
    }
    report_hops(hops_us_);
    long long over_1ms = 0;
    long long over_10ms = 0;
    for (const double hop : hops_us_) {
        over_1ms += hop > 1'000 ? 1 : 0;
        over_10ms += hop > 10'000 ? 1 : 0;
    }
    load::report("hops_over_1ms", over_1ms);
    load::report("hops_over_10ms", over_10ms);
}

}  // namespace load
