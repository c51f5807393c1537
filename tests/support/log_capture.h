#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_writer.h"

namespace pairhub::test {

// Captures the server's log lines for the life of the object. Set PAIRHUBD_TEST_LOG=1 to also
// see them on standard error.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Forgets what was captured so far.
    void clear();
    // Messages in arrival order, without the time stamp and separator.
    std::vector<std::string> messages() const;
    // Whole lines as written, line feed included.
    std::vector<std::string> lines() const;
    std::size_t count(std::string_view message) const;
    // The next time `message` is logged, the log write throws (std::runtime_error) after the line
    // has been captured: a failure injected into whatever logs it on its way.
    void fail_at(std::string message);
    // Waits until `message` has been logged at least `times` times.
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout,
                  std::size_t times = 1) const;

  private:
    static void write(void* context, std::string_view line);

    LogSink sink_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string fail_at_;
    bool echo_ = false;
};

// The message part of a log line ("YYYY-MM-DD HH:MM:SS - message\n").
std::string message_of(const std::string& line);

}  // namespace pairhub::test
