// The legitimate client of a hostile run: every --legit-interval it opens a new connection from
// its own address and joins an open stream, timing the connect, the WebSocket handshake and the
// join to its "ack" together, as a console that has just been opened would see them. With
// --legit-protected a device on another address of its own does the same with its stream's
// password, every --legit-protected-interval: its stream is protected in setup, so every such
// join costs the server a key derivation, queued wherever the load's derivations are.
//
// Attempts are started at their interval whatever became of the one before (a server that does
// not answer must not slow the sampling down), each bounded by --legit-timeout; only those
// started in the measured window count. A joined attempt closes with a closing handshake,
// outside the timing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hostile_common.h"

namespace load {

struct LegitOptions {
    Millis interval{150};  // 0: no legitimate client
    Millis protected_interval{250};
    bool protected_joins = false;
    Millis timeout{5'000};
    Millis close_limit{5'000};
    net::ip::address_v4 source;
    net::ip::address_v4 protected_source;
    std::string password;
    std::string run_id;
};

// Reads --legit-interval (ms), --legit-protected, --legit-protected-interval (ms),
// --legit-timeout (s), --legit-source and --legit-protected-source.
LegitOptions parse_legit(Arguments& args);

class LegitProbe : public LoadClient::Events {
  public:
    using Done = std::function<void(const std::string& failure)>;

    LegitProbe(net::io_context& io, Target target, LegitOptions options);

    bool enabled() const { return options_.interval.count() > 0; }
    // Protects the device's stream (with --legit-protected); `done` gets "" or what went wrong.
    void prepare(Millis limit, Done done);
    void start();
    void open_window() { counting_ = true; }
    void close_window() { counting_ = false; }
    // No new attempts; `done` once the ones under way have ended (each within its timeout and
    // the close limit).
    void stop(std::function<void()> done);
    void abort_all();
    // legit_* and legit_protected_* figures.
    void report() const;

    void on_opened(LoadClient& client, boost::system::error_code ec) override;
    void on_message(LoadClient& client) override;
    void on_lost(LoadClient& client, boost::system::error_code ec) override;
    void on_closed(LoadClient& client, boost::system::error_code ec) override;

  private:
    enum class Stage { connecting, joining, closing };
    struct Attempt {
        std::shared_ptr<LoadClient> client;
        Clock::time_point started{};
        bool is_protected = false;
        bool counted = false;
        Stage stage = Stage::connecting;
    };
    struct Tally {
        long long attempts = 0;
        long long joined = 0;
        long long failed = 0;
        long long timeouts = 0;
        std::vector<double> join_ms;
        std::string first_failure;
        void report(const std::string& prefix) const;
    };

    void tick();
    void launch(bool is_protected);
    void fail(std::map<std::size_t, Attempt>::iterator it, const std::string& why, bool timeout);
    Tally& tally(const Attempt& attempt) { return attempt.is_protected ? protected_ : open_; }
    void maybe_stopped();

    net::io_context& io_;
    const Target target_;
    const LegitOptions options_;
    const std::string open_stream_;
    const std::string device_stream_;
    net::steady_timer timer_;
    net::steady_timer stop_timer_;
    std::map<std::size_t, Attempt> attempts_;
    std::size_t next_index_ = 0;
    bool running_ = false;
    bool counting_ = false;
    Clock::time_point next_open_{};
    Clock::time_point next_protected_{};
    std::function<void()> stopped_;

    // The device's setup: one protecting join, on a connection closed once it is acked.
    std::shared_ptr<LoadClient> setup_;
    Done prepared_;

    Tally open_;
    Tally protected_;
};

}  // namespace load
