// What the hostile-load subcommands (`hostile`, `storm`) share: the source addresses of
// 127.0.0.0/8 their clients connect from, the measured publisher/viewer pair, and a few message
// helpers.
//
// The pair measures exactly as `latency` does (same ids, stream and message shape, one round trip
// in flight, each message sent from the read handler of the one before); it lives here because
// the latency run's own class is private to load_relay.cpp and holds the whole run, not just the
// pair.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "load_common.h"

namespace load {

// --- messages -------------------------------------------------------------------------------

// An "ack" says whether the stream is protected once the join is through; for a publisher that
// joined an open stream with a password, that is whether the protection was made.
bool ack_says_protected(std::string_view ack);

// The "reason" of an "auth_failed" or "password_failed", or "" when there is none.
std::string reason_of(std::string_view message);

// The message's "type" when it is the first key, as the server writes its own messages; else "".
std::string type_of(std::string_view message);

// Close codes seen and how often, as "1009:3,none:2" ("none": ended without a close frame), or
// "-" for none at all.
std::string close_code_counts(const std::map<int, long long>& counts);

// Percentiles of a set of samples, reported under PREFIX_p50_SUFFIX and so on. Nothing is
// reported for an empty set.
void report_spread(const std::string& prefix, std::vector<double> samples, const char* suffix,
                   int decimals);

// --- source addresses -----------------------------------------------------------------------

// An address in 127.0.0.0/8 given on the command line; anything else is refused, so a source
// address can never send traffic off this machine.
net::ip::address_v4 parse_loopback_source(Arguments& args, std::string_view name,
                                          std::string_view fallback);

// The one address a hostile load's connections come from (--source, 127.0.2.1 unless given),
// and its victims' (--victim-source, 127.0.4.1): neither is the pair's (127.0.0.1) or the
// legitimate client's, so a server that bounds what one address may do bounds the load alone.
net::ip::address_v4 parse_load_source(Arguments& args);
net::ip::address_v4 parse_victim_source(Arguments& args);

// The n-th source address counted from `first`, skipping last octets 0 and 255 so every address
// looks like an ordinary host; nothing once the count leaves 127.0.0.0/8.
std::optional<net::ip::address_v4> nth_source(net::ip::address_v4 first, long long n);

// --- the measured pair ----------------------------------------------------------------------

// `lat-publisher` and `lat-viewer` in the open stream `lat`, bouncing directed inputs. The
// exchange runs from start_exchange() on; the round trip in flight at start_counting() and every
// one sent after it are the samples. stop() lets the one round trip in flight come back (and counts
// it: a round trip that waited behind a stall of the server is exactly what must not be left out)
// and then ends the exchange.
class HopPair : public Crowd::Listener {
  public:
    HopPair(net::io_context& io, const Target& target, Millis handshake_limit, Millis close_limit);

    // Connects and joins both; `done` gets "" or what went wrong.
    void setup(Millis limit, std::function<void(const std::string&)> done);
    void start_exchange();
    void start_counting();
    // Calls `reached` once, when `count` round trips have been counted.
    void on_count(long long count, std::function<void()> reached);
    // Ends the exchange once the round trip in flight is back, or at `drain_limit`.
    void stop(Millis drain_limit, std::function<void()> done);
    void close(Millis limit, std::function<void()> done);
    void abort();

    // hop_p50_us ... hop_max_us, round_trips, round_trips_per_s and the rest.
    void report() const;
    bool healthy() const { return mismatches_ == 0 && unanswered_ == 0 && crowd_.lost() == 0; }
    long long round_trips() const { return static_cast<long long>(hops_us_.size()); }
    const Crowd& crowd() const { return crowd_; }

    void on_member_message(LoadClient& member, std::string_view text) override;

  private:
    static constexpr std::size_t kPublisher = 0;
    static constexpr std::size_t kViewer = 1;

    void send_next();
    void end_exchange();

    net::steady_timer timer_;
    Crowd crowd_;
    std::string to_publisher_head_;
    std::string to_viewer_head_;
    bool exchanging_ = false;
    bool stopping_ = false;
    bool counting_ = false;
    long long sent_ = 0;
    long long count_from_ = -1;  // the first sequence number counted
    long long mismatches_ = 0;
    long long unanswered_ = 0;
    Clock::time_point sent_at_{};
    Clock::time_point counting_since_{};
    double counted_ms_ = 0;
    std::function<void()> stopped_;
    long long count_limit_ = 0;
    std::function<void()> count_reached_;
    std::vector<double> hops_us_;
};

// --- subcommands ----------------------------------------------------------------------------

int run_hostile(Arguments& args);
int run_storm(Arguments& args);

}  // namespace load
