/*
 * Collects the log lines of a running test in memory so that it can read, count or wait for
 * messages. The constructor installs a sink whose callback, write, stores each line under the
 * mutex and then wakes wait_for. Readers take a copy of the lines and strip the time stamps from
 * that copy.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pairhub::test {

LogCapture::LogCapture() : sink_{&LogCapture::write, this} {
    const char* echo = std::getenv("PAIRHUBD_TEST_LOG");
    echo_ = echo != nullptr && std::string_view(echo) == "1";
    // Comes last, since lines can arrive in write as soon as the sink is set, and write reads
    // echo_ without the lock.
    set_log_sink(&sink_);
}

LogCapture::~LogCapture() {
    set_log_sink(nullptr);
}

void LogCapture::write(void* context, std::string_view line) {
    auto* self = static_cast<LogCapture*>(context);
    if (self->echo_) {
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
        // An empty fail_at_ means no failure is armed. Clearing it on a match makes the failure
        // strike once.
        if (!self->fail_at_.empty() && message_of(self->lines_.back()) == self->fail_at_) {
            self->fail_at_.clear();
            fail = true;
        }
    }
    // Waiters are woken before the throw, so an injected failure still counts as a logged line.
    self->changed_.notify_all();
    if (fail) {
        throw std::runtime_error("injected failure");
    }
}

void LogCapture::fail_at(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_at_ = std::move(message);
}

std::string message_of(const std::string& line) {
    // For a message "ready" the line has 22 + 5 + 1 = 28 characters, and substr(22, 5) drops the
    // line feed too.
    constexpr std::size_t kPrefix = 22;  // "YYYY-MM-DD HH:MM:SS - "
    if (line.size() < kPrefix + 1) {
        return {};
    }
    return line.substr(kPrefix, line.size() - kPrefix - 1);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
    // lines() takes the mutex itself, which is not recursive, so it must not be held here.
    for (const std::string& line : lines()) {
        result.push_back(message_of(line));
    }
    return result;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::size_t LogCapture::count(std::string_view message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

bool LogCapture::wait_for(std::string_view message, std::chrono::milliseconds timeout,
                          std::size_t times) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each wake recounts from the start, so lines logged before the call count and those removed
    // by clear() do not. A timeout gives false.
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const std::string& line : lines_) {
            seen += message_of(line) == message ? 1 : 0;
        }
        return seen >= times;
    });
}

}  // namespace pairhub::test
