// bad-utf8: what a client that sends bytes that are not UTF-8 does to the other members of its
// stream. A browser fails a WebSocket connection at the first text frame that is not valid
// UTF-8, so a server that passes such bytes on in text frames lets one member disconnect all the
// others.
//
// The hostile client (a raw client from the load's address, which takes whatever comes back) is
// the publisher of an open stream in which a victim viewer (a plain WebSocket client from the
// victims' address, which like a browser checks every text frame) is a member. In a loop, one
// iteration every --interval milliseconds, it joins the stream under the id "\ud800" (the JSON
// escape of a lone surrogate, which decodes to no valid UTF-8), waits for the answer, leaves,
// and sends a binary "offer" and a binary "ready" with a 0xFF byte inside their JSON. The
// victim counts every connection it loses and every frame it could not take as text, and comes
// back (a new connection, a new id) after each loss, so that every iteration finds it there.

#include <boost/beast/websocket/error.hpp>

#include "hostile_load.h"
#include "raw_client.h"

namespace load {
namespace {

constexpr Millis kVictimComeBack{50};
constexpr Millis kHostileComeBack{100};

class BadUtf8Load : public HostileLoad, public LoadClient::Events, public RawClient::Events {
  public:
    BadUtf8Load(const LoadContext& context, net::ip::address_v4 source,
                net::ip::address_v4 victim_source, Millis interval)
        : io_(context.io),
          target_(context.target),
          limits_(context.limits),
          source_(source),
          victim_source_(victim_source),
          interval_(interval),
          stream_("bu-" + context.run_id),
          loop_timer_(context.io),
          victim_timer_(context.io),
          deadline_(context.io) {
        const std::string head = R"(","stream_id":")" + stream_;
        const auto frame = [](std::uint8_t opcode, const std::string& payload) {
            return std::make_shared<const std::string>(client_frame(opcode, payload));
        };
        base_join_ = frame(kOpText, join_text("bu-hostile", stream_, "publisher"));
        bad_join_ = frame(kOpText,
                          R"({"type":"join","client_id":"\ud800)" + head + R"(","role":"viewer"})");
        bad_leave_ = frame(kOpText, R"({"type":"leave","client_id":"\ud800)" + head + R"("})");
        offer_ = frame(kOpBinary, R"({"type":"offer","client_id":"bu-hostile)" + head +
                                      "\",\"sdp\":\"v=0 \xFF\"}");
        ready_ = frame(kOpBinary, R"({"type":"ready","client_id":"bu-hostile)" + head +
                                      "\",\"note\":\"\xFF\"}");
    }

    void prepare(Done done) override {
        prepared_ = std::move(done);
        deadline_.expires_after(limits_.setup);
        deadline_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                end_prepare("setup deadline");
            }
        });
        open_victim();
    }

    void start() override {
        running_ = true;
        started_at_ = Clock::now();
        iterate();
    }

    void open_window() override {}
    void close_window() override {}

    void stop(Done done) override {
        running_ = false;
        stopped_at_ = Clock::now();
        stopped_ = std::move(done);
        loop_timer_.cancel();
        victim_timer_.cancel();
        if (hostile_) {
            hostile_->abort();
        }
        if (victim_ && victim_->state() == LoadClient::State::open) {
            victim_->close();
            deadline_.expires_after(limits_.close + Millis(1'000));
            deadline_.async_wait([this](boost::system::error_code ec) {
                if (!ec) {
                    abort_all();
                }
            });
            return;
        }
        abort_all();
    }

    void abort_all() override {
        running_ = false;
        aborting_ = true;
        if (hostile_) {
            hostile_->abort();
        }
        if (victim_) {
            victim_->abort();
        }
        finish_stop();
    }

    void report() const override {
        load::report("load_kind", "bad-utf8");
        load::report("load_iterations", iterations_);
        const double seconds = std::max(to_ms(stopped_at_ - started_at_), 1.0) / 1000.0;
        report_fixed("load_iterations_per_s", static_cast<double>(iterations_) / seconds, 1);
        load::report("load_bad_joins_refused", bad_joins_refused_);
        load::report("load_hostile_lost", hostile_lost_);
        if (!hostile_close_codes_.empty()) {
            load::report("load_hostile_close_codes", hostile_close_codes_);
        }
        load::report("victim_disconnects", victim_disconnects_);
        load::report("invalid_text_frames", invalid_text_frames_);
        load::report("victim_messages", victim_messages_);
        load::report("victim_comebacks", victim_comebacks_);
        if (!victim_first_loss_.empty()) {
            load::report("victim_first_loss", victim_first_loss_);
        }
        if (!first_failure_.empty()) {
            load::report("load_first_failure", first_failure_);
        }
    }

    bool healthy() const override { return first_failure_.empty() && iterations_ > 0; }

    // --- the victim ---

    void on_opened(LoadClient& client, boost::system::error_code ec) override {
        if (&client != victim_.get() || aborting_) {
            return;
        }
        if (ec) {
            note_failure("victim connect: " + ec.message());
            return end_prepare("victim connect: " + ec.message());
        }
        victim_joined_ = false;
        client.send(join_text("bu-victim-" + std::to_string(client.index()), stream_, "viewer"));
    }

    void on_message(LoadClient& client) override {
        if (&client != victim_.get()) {
            return;
        }
        const std::string_view text = client.text();
        // The WebSocket layer fails the connection at a text frame that is not UTF-8, as a
        // browser does; this catches anything it let through.
        if (!valid_utf8(text)) {
            ++invalid_text_frames_;
        }
        ++victim_messages_;
        if (!victim_joined_ && has_type(text, "ack")) {
            victim_joined_ = true;
            if (prepared_ && !hostile_) {
                open_hostile();
            }
        } else if (!victim_joined_ && has_type(text, "auth_failed")) {
            note_failure("victim join refused: " + std::string(text));
            end_prepare("victim join refused");
        }
    }

    void on_lost(LoadClient& client, boost::system::error_code ec) override {
        if (&client != victim_.get() || aborting_) {
            return;
        }
        ++victim_disconnects_;
        if (ec == beast::websocket::error::bad_frame_payload) {
            ++invalid_text_frames_;
        }
        if (victim_first_loss_.empty()) {
            victim_first_loss_ = ec.message();
        }
        if (prepared_) {
            return end_prepare("victim lost in setup: " + ec.message());
        }
        if (!running_) {
            return finish_stop();
        }
        victim_timer_.expires_after(kVictimComeBack);
        victim_timer_.async_wait([this](boost::system::error_code timer_ec) {
            if (!timer_ec && running_) {
                ++victim_comebacks_;
                open_victim();
            }
        });
    }

    void on_closed(LoadClient& client, boost::system::error_code) override {
        if (&client == victim_.get()) {
            finish_stop();
        }
    }

    // --- the hostile client ---

    void on_opened(RawClient& client, boost::system::error_code ec) override {
        if (&client != hostile_.get() || aborting_) {
            return;
        }
        if (ec) {
            if (prepared_) {
                return end_prepare("hostile connect: " + ec.message());
            }
            // Refused: the server defends itself. Asked again later, as a client would.
            return hostile_come_back();
        }
        stage_ = Stage::joining_base;
        client.send(base_join_);
    }

    void on_frame(RawClient& client, const RawFrame& frame) override {
        if (&client != hostile_.get() || frame.opcode != kOpText) {
            return;
        }
        const bool ack = has_type(frame.payload, "ack");
        const bool refused = has_type(frame.payload, "auth_failed");
        if (!ack && !refused) {
            return;
        }
        if (stage_ == Stage::joining_base) {
            if (refused) {
                note_failure("hostile join refused: " + std::string(frame.payload));
                return end_prepare("hostile join refused");
            }
            stage_ = Stage::ready;
            end_prepare("");
            return next_iteration_later();
        }
        if (stage_ != Stage::awaiting_answer) {
            return;
        }
        bad_joins_refused_ += refused ? 1 : 0;
        client.send(bad_leave_);
        client.send(offer_);
        client.send(ready_);
        ++iterations_;
        stage_ = Stage::ready;
        next_iteration_later();
    }

    void on_lost(RawClient& client, boost::system::error_code) override {
        if (&client != hostile_.get() || aborting_) {
            return;
        }
        ++hostile_lost_;
        if (client.close_code() >= 0) {
            if (!hostile_close_codes_.empty()) {
                hostile_close_codes_ += ",";
            }
            hostile_close_codes_ += std::to_string(client.close_code());
        }
        if (prepared_) {
            return end_prepare("hostile lost in setup");
        }
        hostile_come_back();
    }

  private:
    enum class Stage { connecting, joining_base, ready, awaiting_answer };

    void note_failure(const std::string& what) {
        if (first_failure_.empty()) {
            first_failure_ = what;
        }
    }

    void open_victim() {
        victim_ =
            std::make_shared<LoadClient>(io_, target_, *this, victim_serial_++, victim_source_);
        victim_->open(limits_.handshake, limits_.close);
    }

    void open_hostile() {
        stage_ = Stage::connecting;
        hostile_ = std::make_shared<RawClient>(io_, target_, *this, 0, source_, RawOptions{});
        hostile_->open(limits_.handshake);
    }

    void hostile_come_back() {
        stage_ = Stage::connecting;
        if (!running_) {
            return;
        }
        loop_timer_.expires_after(kHostileComeBack);
        loop_timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && running_) {
                open_hostile();
            }
        });
    }

    void next_iteration_later() {
        if (!running_) {
            return;
        }
        loop_timer_.expires_after(interval_);
        loop_timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                iterate();
            }
        });
    }

    void iterate() {
        if (!running_ || stage_ != Stage::ready) {
            return;
        }
        stage_ = Stage::awaiting_answer;
        hostile_->send(bad_join_);
    }

    void end_prepare(const std::string& failure) {
        if (Done done = std::move(prepared_)) {
            prepared_ = nullptr;
            deadline_.cancel();
            done(failure);
        }
    }

    void finish_stop() {
        if (Done done = std::move(stopped_)) {
            stopped_ = nullptr;
            deadline_.cancel();
            net::post(io_, [done = std::move(done), failure = first_failure_] { done(failure); });
        }
    }

    net::io_context& io_;
    const Target target_;
    const HostileLimits limits_;
    const net::ip::address_v4 source_;
    const net::ip::address_v4 victim_source_;
    const Millis interval_;
    const std::string stream_;
    net::steady_timer loop_timer_;
    net::steady_timer victim_timer_;
    net::steady_timer deadline_;
    std::shared_ptr<const std::string> base_join_;
    std::shared_ptr<const std::string> bad_join_;
    std::shared_ptr<const std::string> bad_leave_;
    std::shared_ptr<const std::string> offer_;
    std::shared_ptr<const std::string> ready_;

    std::shared_ptr<LoadClient> victim_;
    std::size_t victim_serial_ = 0;
    bool victim_joined_ = false;
    std::shared_ptr<RawClient> hostile_;
    Stage stage_ = Stage::connecting;
    Done prepared_;
    Done stopped_;
    bool running_ = false;
    bool aborting_ = false;
    Clock::time_point started_at_{};
    Clock::time_point stopped_at_{};

    long long iterations_ = 0;
    long long bad_joins_refused_ = 0;
    long long hostile_lost_ = 0;
    std::string hostile_close_codes_;
    long long victim_disconnects_ = 0;
    long long invalid_text_frames_ = 0;
    long long victim_messages_ = 0;
    long long victim_comebacks_ = 0;
    std::string victim_first_loss_;
    std::string first_failure_;
};

}  // namespace

std::unique_ptr<HostileLoad> make_bad_utf8_load(const LoadContext& context, Arguments& args) {
    const net::ip::address_v4 source = parse_load_source(args);
    const net::ip::address_v4 victim_source = parse_victim_source(args);
    const Millis interval(args.integer("--interval", 100, 1, 60'000));
    ensure_descriptors(256);
    return std::make_unique<BadUtf8Load>(context, source, victim_source, interval);
}

}  // namespace load
