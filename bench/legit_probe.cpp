#include "legit_probe.h"

#include <boost/beast/core/error.hpp>

namespace load {

namespace {

// How often attempts are started and timed out; small beside the intervals and the timeout.
constexpr Millis kTick{10};
constexpr std::size_t kSetupIndex = static_cast<std::size_t>(-1);
const char* const kDevice = "legit-device";

}  // namespace

LegitOptions parse_legit(Arguments& args) {
    LegitOptions options;
    options.interval = Millis(args.integer("--legit-interval", 150, 0, 60'000));
    options.protected_joins = args.flag("--legit-protected");
    options.protected_interval =
        Millis(args.integer("--legit-protected-interval", 250, 10, 60'000));
    options.timeout = seconds_to_ms(args.number("--legit-timeout", 5, 0.1, 120));
    options.source = parse_loopback_source(args, "--legit-source", "127.0.3.1");
    options.protected_source = parse_loopback_source(args, "--legit-protected-source", "127.0.3.2");
    return options;
}

LegitProbe::LegitProbe(net::io_context& io, Target target, LegitOptions options)
    : io_(io),
      target_(std::move(target)),
      options_(std::move(options)),
      open_stream_("legit-open-" + options_.run_id),
      device_stream_("legit-device-" + options_.run_id),
      timer_(io),
      stop_timer_(io) {}

void LegitProbe::prepare(Millis limit, Done done) {
    if (!enabled() || !options_.protected_joins) {
        return done("");
    }
    prepared_ = std::move(done);
    setup_ =
        std::make_shared<LoadClient>(io_, target_, *this, kSetupIndex, options_.protected_source);
    setup_->open(options_.timeout, options_.close_limit);
    stop_timer_.expires_after(limit);
    stop_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec && prepared_) {
            setup_->abort();
            auto done = std::move(prepared_);
            prepared_ = nullptr;
            done("the legitimate device's setup hit its deadline");
        }
    });
}

void LegitProbe::start() {
    if (!enabled()) {
        return;
    }
    running_ = true;
    next_open_ = next_protected_ = Clock::now();
    tick();
}

void LegitProbe::tick() {
    const Clock::time_point now = Clock::now();
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        auto current = it++;
        if (current->second.stage != Stage::closing &&
            now - current->second.started > options_.timeout) {
            current->second.client->abort();
            fail(current, "timed out", true);
        }
    }
    if (running_) {
        if (now >= next_open_) {
            launch(false);
            next_open_ += options_.interval;
        }
        if (options_.protected_joins && now >= next_protected_) {
            launch(true);
            next_protected_ += options_.protected_interval;
        }
    }
    if (running_ || !attempts_.empty()) {
        timer_.expires_after(kTick);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    }
    maybe_stopped();
}

void LegitProbe::launch(bool is_protected) {
    const std::size_t index = next_index_++;
    Attempt attempt;
    attempt.client = std::make_shared<LoadClient>(
        io_, target_, *this, index, is_protected ? options_.protected_source : options_.source);
    attempt.started = Clock::now();
    attempt.is_protected = is_protected;
    attempt.counted = counting_;
    if (attempt.counted) {
        ++tally(attempt).attempts;
    }
    auto client = attempt.client;
    attempts_.emplace(index, std::move(attempt));
    client->open(options_.timeout, options_.close_limit);
}

void LegitProbe::fail(std::map<std::size_t, Attempt>::iterator it, const std::string& why,
                      bool timeout) {
    Attempt& attempt = it->second;
    if (attempt.counted) {
        Tally& t = tally(attempt);
        ++t.failed;
        t.timeouts += timeout ? 1 : 0;
        if (t.first_failure.empty()) {
            t.first_failure = why;
        }
    }
    attempts_.erase(it);
}

void LegitProbe::on_opened(LoadClient& client, boost::system::error_code ec) {
    if (client.index() == kSetupIndex) {
        if (ec) {
            if (prepared_) {
                stop_timer_.cancel();
                auto done = std::move(prepared_);
                prepared_ = nullptr;
                done("the legitimate device did not connect: " + ec.message());
            }
            return;
        }
        return client.send(
            join_with_password(kDevice, device_stream_, "publisher", options_.password));
    }
    const auto it = attempts_.find(client.index());
    if (it == attempts_.end()) {
        return;
    }
    if (ec) {
        return fail(it, "connect: " + ec.message(), ec == beast::error::timeout);
    }
    it->second.stage = Stage::joining;
    if (it->second.is_protected) {
        client.send(join_with_password(kDevice, device_stream_, "publisher", options_.password));
    } else {
        client.send(join_text("legit-" + std::to_string(client.index()), open_stream_, "viewer"));
    }
}

void LegitProbe::on_message(LoadClient& client) {
    const std::string_view text = client.text();
    const bool ack = has_type(text, "ack");
    const bool refused = has_type(text, "auth_failed");
    if (client.index() == kSetupIndex) {
        if (!prepared_ || (!ack && !refused)) {
            return;
        }
        stop_timer_.cancel();
        auto done = std::move(prepared_);
        prepared_ = nullptr;
        client.close();
        if (!ack || !ack_says_protected(text)) {
            return done("the legitimate device's stream was not protected: " + std::string(text));
        }
        return done("");
    }
    const auto it = attempts_.find(client.index());
    if (it == attempts_.end() || it->second.stage != Stage::joining || (!ack && !refused)) {
        return;
    }
    Attempt& attempt = it->second;
    if (refused) {
        client.close();
        attempt.stage = Stage::closing;
        if (attempt.counted) {
            Tally& t = tally(attempt);
            ++t.failed;
            if (t.first_failure.empty()) {
                t.first_failure = "refused: " + reason_of(text);
            }
        }
        return;
    }
    if (attempt.counted) {
        Tally& t = tally(attempt);
        ++t.joined;
        t.join_ms.push_back(to_ms(Clock::now() - attempt.started));
    }
    attempt.stage = Stage::closing;
    client.close();
}

void LegitProbe::on_lost(LoadClient& client, boost::system::error_code ec) {
    const auto it = attempts_.find(client.index());
    if (it == attempts_.end()) {
        return;
    }
    if (it->second.stage == Stage::joining) {
        return fail(it, "closed by the server: " + ec.message(), false);
    }
    attempts_.erase(it);
    maybe_stopped();
}

void LegitProbe::on_closed(LoadClient& client, boost::system::error_code) {
    // How the close went is not the legitimate client's figure: it got what it came for.
    attempts_.erase(client.index());
    maybe_stopped();
}

void LegitProbe::stop(std::function<void()> done) {
    running_ = false;
    stopped_ = std::move(done);
    if (setup_) {
        setup_->abort();
    }
    // Every attempt ends by its timeout and its close limit; this is the backstop.
    stop_timer_.expires_after(options_.timeout + options_.close_limit + Millis(1'000));
    stop_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            abort_all();
        }
    });
    maybe_stopped();
}

void LegitProbe::abort_all() {
    running_ = false;
    for (auto& [index, attempt] : attempts_) {
        attempt.client->abort();
    }
    attempts_.clear();
    if (setup_) {
        setup_->abort();
    }
    maybe_stopped();
}

void LegitProbe::maybe_stopped() {
    if (running_ || !attempts_.empty() || !stopped_) {
        return;
    }
    timer_.cancel();
    stop_timer_.cancel();
    auto done = std::move(stopped_);
    stopped_ = nullptr;
    net::post(io_, std::move(done));
}

void LegitProbe::Tally::report(const std::string& prefix) const {
    load::report(prefix + "_attempts", attempts);
    load::report(prefix + "_joined", joined);
    load::report(prefix + "_failed", failed);
    load::report(prefix + "_timeouts", timeouts);
    if (!join_ms.empty()) {
        std::vector<double> sorted = join_ms;
        std::sort(sorted.begin(), sorted.end());
        report_fixed(prefix + "_join_p50_ms", percentile(sorted, 50), 2);
        report_fixed(prefix + "_join_p99_ms", percentile(sorted, 99), 2);
        report_fixed(prefix + "_join_max_ms", sorted.back(), 2);
    }
    if (!first_failure.empty()) {
        load::report(prefix + "_first_failure", first_failure);
    }
}

void LegitProbe::report() const {
    if (!enabled()) {
        return;
    }
    open_.report("legit");
    if (options_.protected_joins) {
        protected_.report("legit_protected");
    }
}

}  // namespace load
