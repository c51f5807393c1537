// What the hostile run (`pairhub_load hostile`, load_hostile.cpp) asks of the load it runs beside
// the measured pair, whatever the load does: set itself up, start, count what falls in the
// measured window, stop within its deadlines, and report. Each load lives in a file of its own
// and runs on the load's io_context (the run's own unless --load-thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostile_common.h"

namespace load {

struct HostileLimits {
    Millis handshake{10'000};
    Millis setup{30'000};
    Millis drain{30'000};
    Millis close{5'000};
};

struct LoadContext {
    net::io_context& io;
    Target target;
    HostileLimits limits;
    // Different for every run, so that the streams one run protects never meet another's in a
    // credential table that outlives it.
    std::string run_id;
    std::string password;
};

class HostileLoad {
  public:
    using Done = std::function<void(const std::string& failure)>;
    virtual ~HostileLoad() = default;

    // Before the pair starts exchanging: whatever must be in place first (victims joined,
    // streams protected, an idle crowd connected). `done` gets "" or what went wrong.
    virtual void prepare(Done done) = 0;
    virtual void start() = 0;
    virtual void open_window() = 0;
    virtual void close_window() = 0;
    // No more load; every connection closed or dropped, bounded by the run's deadlines. `done`
    // once nothing of the load is left.
    virtual void stop(Done done) = 0;
    // Drops every connection at once (the run was cut short).
    virtual void abort_all() = 0;
    virtual void report() const = 0;
    // The load ran as planned. What the server did to it (refused, closed, dropped) is a figure,
    // not a fault: it is how a server defends itself.
    virtual bool healthy() const = 0;
};

// The span of the measured window, for loads that count what falls in it.
class LoadWindow {
  public:
    void open() {
        open_ = true;
        started_ = Clock::now();
    }
    void close() {
        if (open_) {
            open_ = false;
            ms_ = to_ms(Clock::now() - started_);
        }
    }
    bool is_open() const { return open_; }
    double ms() const { return ms_; }
    double seconds() const { return std::max(ms_, 1.0) / 1000.0; }
    double per_second(long long count) const { return static_cast<double>(count) / seconds(); }

  private:
    bool open_ = false;
    Clock::time_point started_{};
    double ms_ = 0;
};

std::unique_ptr<HostileLoad> make_bad_utf8_load(const LoadContext& context, Arguments& args);
std::unique_ptr<HostileLoad> make_partial_messages_load(const LoadContext& context,
                                                        Arguments& args);
// kind: idle-flood (WebSocket connections from one address, as fast as they open),
// idle-tcp-flood (bare TCP connections that send nothing, from one address), or idle (a crowd
// spread over many addresses, connected before the window).
std::unique_ptr<HostileLoad> make_idle_load(const LoadContext& context, Arguments& args,
                                            const std::string& kind);
std::unique_ptr<HostileLoad> make_big_offers_load(const LoadContext& context, Arguments& args);
std::unique_ptr<HostileLoad> make_tls_flood_load(const LoadContext& context, Arguments& args);

}  // namespace load
