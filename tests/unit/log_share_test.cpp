#include "app/log_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/log_writer.h"
#include "support/log_capture.h"

namespace pairhub {
namespace {

using namespace std::chrono_literals;

// A flood that keeps its address at the edge of its share: lines go on being written at the
// share's rate, most are counted instead, and the count is reported once, not before every line
// let through; what is left is reported by the next round of summaries, and counted only once.
TEST(LogShare, AFloodAtTheEdgeOfItsShareIsReportedOnceNotBeforeEveryLine) {
    test::LogCapture log;
    set_log_share(2000, 100);  // 40 lines of 50 bytes a second, 2 at once
    const std::string flood = "10.0.0.9";
    std::size_t attempts = 0;
    {
        const LogSource source(flood);
        const auto end = std::chrono::steady_clock::now() + 400ms;
        for (; std::chrono::steady_clock::now() < end; ++attempts) {
            // 50 bytes with the time stamp and line feed.
            log_line("line " + std::to_string(1000 + attempts) + std::string(18, '.'));
            std::this_thread::sleep_for(1ms);
        }
    }
    std::size_t reports = 0;
    std::size_t reported = 0;
    std::size_t logged = 0;
    auto count = [&] {
        reports = 0;
        reported = 0;
        logged = 0;
        for (const std::string& message : log.messages()) {
            if (message.rfind("line ", 0) == 0) {
                ++logged;
            } else if (message.ends_with(" lines from " + flood + " suppressed")) {
                ++reports;
                reported += std::stoul(message);
            }
        }
    };
    count();
    EXPECT_GE(logged, 4u) << "the share's rate still lets lines through";
    EXPECT_EQ(reports, 1u);

    log_suppressed_summaries();
    count();
    EXPECT_EQ(reports, 2u);
    // Every line either written or reported, none both.
    EXPECT_EQ(logged + reported, attempts);
    log_suppressed_summaries();
    count();
    EXPECT_EQ(reports, 2u) << "nothing is left to report";
    set_log_share(4096, 65536);
}

}  // namespace
}  // namespace pairhub
