// big-offers: a member of an open stream that sends "offer" messages as large as the server
// takes (16 MiB, valid JSON with one long string field), three at a time to the whole stream,
// again every --offer-interval seconds, while a console in the same stream reads at a steady
// pace (--victim-rate, 5 MB/s by default, through a small receive buffer), as a console on a
// slow link does. What the server queues for the console grows with every burst faster than
// the console takes it; the figures say whether the server dropped the console, how many
// offers reached it whole, and what the server held meanwhile (the run's peak RSS).
//
// Both are raw clients: the hostile one from the load's address, the console from the victims'.

#include "hostile_load.h"
#include "raw_client.h"

namespace load {
namespace {

constexpr std::size_t kOfferBytes = 16u << 20;
constexpr int kOffersPerBurst = 3;

class BigOffersLoad : public HostileLoad, public RawClient::Events {
  public:
    BigOffersLoad(const LoadContext& context, net::ip::address_v4 source,
                  net::ip::address_v4 victim_source, Millis interval, double victim_rate)
        : io_(context.io),
          target_(context.target),
          limits_(context.limits),
          source_(source),
          victim_source_(victim_source),
          interval_(interval),
          victim_rate_(victim_rate),
          stream_("bo-" + context.run_id),
          timer_(context.io),
          deadline_(context.io) {
        std::string offer =
            R"({"type":"offer","client_id":"bo-hostile","stream_id":")" + stream_ + R"(","sdp":")";
        const std::string tail = R"("})";
        offer.resize(kOfferBytes - tail.size(), 'a');
        offer += tail;
        offer_ = std::make_shared<const std::string>(client_frame(kOpText, offer));
    }

    void prepare(Done done) override {
        prepared_ = std::move(done);
        deadline_.expires_after(limits_.setup);
        deadline_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                end_prepare("setup deadline");
            }
        });
        RawOptions slow;
        slow.receive_buffer = 16 * 1024;
        slow.read_bytes_per_s = victim_rate_;
        slow.read_chunk = 16 * 1024;
        victim_ = std::make_shared<RawClient>(io_, target_, *this, kVictim, victim_source_, slow);
        victim_->open(limits_.handshake);
    }

    void start() override {
        running_ = true;
        started_at_ = Clock::now();
        burst();
    }

    void open_window() override {}
    void close_window() override {}

    void stop(Done done) override {
        running_ = false;
        stopped_at_ = Clock::now();
        abort_all();
        net::post(io_, [done = std::move(done)] { done(""); });
    }

    void abort_all() override {
        running_ = false;
        aborting_ = true;
        timer_.cancel();
        deadline_.cancel();
        if (victim_) {
            victim_open_at_end_ = victim_->state() == RawClient::State::open;
            victim_bytes_ = victim_->bytes_read();
            victim_->abort();
        }
        if (hostile_) {
            hostile_->abort();
        }
    }

    void report() const override {
        load::report("load_kind", "big-offers");
        load::report("load_offer_bytes", static_cast<long long>(kOfferBytes));
        load::report("load_bursts", bursts_);
        load::report("load_offers_written", offers_written_);
        load::report("load_hostile_lost", hostile_lost_);
        load::report("victim_dropped", victim_dropped_ ? 1 : 0);
        if (victim_dropped_) {
            report_fixed("victim_dropped_after_s", victim_dropped_after_s_, 2);
            load::report("victim_close_code", victim_close_code_);
            load::report("victim_loss", victim_loss_);
        }
        load::report("victim_open_at_end", victim_open_at_end_ ? 1 : 0);
        load::report("victim_offers_whole", offers_whole_);
        load::report("victim_bytes_read", victim_bytes_);
        // Over the time the victim was connected: its pace, not the load's length.
        const double seconds = victim_dropped_
                                   ? std::max(victim_dropped_after_s_, 0.001)
                                   : std::max(to_ms(stopped_at_ - started_at_), 1.0) / 1000.0;
        report_fixed("victim_read_mb_per_s", static_cast<double>(victim_bytes_) / seconds / 1e6, 2);
        if (!first_failure_.empty()) {
            load::report("load_first_failure", first_failure_);
        }
    }

    bool healthy() const override { return first_failure_.empty() && offers_written_ > 0; }

    void on_opened(RawClient& client, boost::system::error_code ec) override {
        if (ec) {
            note_failure((client.index() == kVictim ? "victim connect: " : "hostile connect: ") +
                         ec.message());
            return end_prepare(first_failure_);
        }
        if (client.index() == kVictim) {
            client.send(client_frame(kOpText, join_text("bo-victim", stream_, "viewer")));
        } else {
            client.send(client_frame(kOpText, join_text("bo-hostile", stream_, "publisher")));
        }
    }

    void on_frame(RawClient& client, const RawFrame& frame) override {
        if (frame.opcode != kOpText) {
            return;
        }
        if (client.index() == kVictim) {
            if (frame.length == kOfferBytes) {
                ++offers_whole_;
                return;
            }
            if (!victim_joined_ && frame.kept && has_type(frame.payload, "ack")) {
                victim_joined_ = true;
                hostile_ = std::make_shared<RawClient>(io_, target_, *this, kHostile, source_,
                                                       RawOptions{});
                hostile_->open(limits_.handshake);
            }
            return;
        }
        if (!hostile_joined_ && frame.kept && has_type(frame.payload, "ack")) {
            hostile_joined_ = true;
            end_prepare("");
        } else if (!hostile_joined_ && frame.kept && has_type(frame.payload, "auth_failed")) {
            note_failure("hostile join refused: " + std::string(frame.payload));
            end_prepare(first_failure_);
        }
    }

    void on_sent(RawClient& client) override {
        if (client.index() != kHostile || !running_) {
            return;
        }
        offers_written_ += kOffersPerBurst;
        // The next burst once this one is out and the interval has passed since it began.
        const Clock::time_point due = burst_started_ + interval_;
        timer_.expires_at(std::max(due, Clock::now()));
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                burst();
            }
        });
    }

    void on_lost(RawClient& client, boost::system::error_code ec) override {
        if (aborting_) {
            return;
        }
        if (client.index() == kVictim) {
            victim_dropped_ = true;
            victim_dropped_after_s_ = to_ms(Clock::now() - started_at_) / 1000.0;
            victim_close_code_ = client.close_code();
            victim_loss_ = ec.message();
            victim_bytes_ = client.bytes_read();
            if (prepared_) {
                note_failure("victim lost in setup: " + ec.message());
                end_prepare(first_failure_);
            }
            return;
        }
        ++hostile_lost_;
        if (prepared_) {
            note_failure("hostile lost in setup: " + ec.message());
            end_prepare(first_failure_);
        }
        // A hostile client the server ended has made its point; it does not come back.
        timer_.cancel();
    }

  private:
    static constexpr std::size_t kVictim = 0;
    static constexpr std::size_t kHostile = 1;

    void note_failure(const std::string& what) {
        if (first_failure_.empty()) {
            first_failure_ = what;
        }
    }

    void burst() {
        if (!running_ || !hostile_ || hostile_->state() != RawClient::State::open) {
            return;
        }
        ++bursts_;
        burst_started_ = Clock::now();
        for (int i = 0; i < kOffersPerBurst; ++i) {
            hostile_->send(offer_);
        }
    }

    void end_prepare(const std::string& failure) {
        if (Done done = std::move(prepared_)) {
            prepared_ = nullptr;
            deadline_.cancel();
            done(failure);
        }
    }

    net::io_context& io_;
    const Target target_;
    const HostileLimits limits_;
    const net::ip::address_v4 source_;
    const net::ip::address_v4 victim_source_;
    const Millis interval_;
    const double victim_rate_;
    const std::string stream_;
    net::steady_timer timer_;
    net::steady_timer deadline_;
    std::shared_ptr<const std::string> offer_;
    std::shared_ptr<RawClient> victim_;
    std::shared_ptr<RawClient> hostile_;
    Done prepared_;
    bool running_ = false;
    bool aborting_ = false;
    bool victim_joined_ = false;
    bool hostile_joined_ = false;
    Clock::time_point started_at_{};
    Clock::time_point stopped_at_{};
    Clock::time_point burst_started_{};

    long long bursts_ = 0;
    long long offers_written_ = 0;
    long long hostile_lost_ = 0;
    long long offers_whole_ = 0;
    bool victim_dropped_ = false;
    bool victim_open_at_end_ = false;
    double victim_dropped_after_s_ = 0;
    int victim_close_code_ = -1;
    std::string victim_loss_;
    long long victim_bytes_ = 0;
    std::string first_failure_;
};

}  // namespace

std::unique_ptr<HostileLoad> make_big_offers_load(const LoadContext& context, Arguments& args) {
    const net::ip::address_v4 source = parse_load_source(args);
    const net::ip::address_v4 victim_source = parse_victim_source(args);
    const Millis interval = seconds_to_ms(args.number("--offer-interval", 4, 0.1, 600));
    const double rate = args.number("--victim-rate", 5e6, 1e4, 1e10);
    ensure_descriptors(256);
    return std::make_unique<BigOffersLoad>(context, source, victim_source, interval, rate);
}

}  // namespace load
