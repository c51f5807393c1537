#include "app/log_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "support/log_capture.h"

namespace pairhub {
namespace {

// "YYYY-MM-DD HH:MM:SS - " at the start of the line.
bool has_time_stamp(const std::string& line) {
    const std::string shape = "dddd-dd-dd dd:dd:dd - ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

TEST(LogWriter, WritesTimestampSeparatorMessageAndLineFeed) {
    test::LogCapture capture;
    log_line("shutting down...");
    log_line("");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_time_stamp(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(22), "shutting down...\n");
    EXPECT_EQ(lines[1].size(), 23u);
    EXPECT_EQ(lines[1].substr(19), " - \n");
}

TEST(LogWriter, EscapesControlBytesSoALineStaysOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"cr\r tab\t", "cr\\r tab\\t"},
        {std::string("nul\0after", 9), "nul\\x00after"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"utf-8 \xc3\xa9 stays", "utf-8 \xc3\xa9 stays"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(escape_log_text(raw), shown);
    }
    test::LogCapture capture;
    log_line("client x\n2026-01-01 00:00:00 - forged");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.messages()[0], "client x\\n2026-01-01 00:00:00 - forged");
}

TEST(LogWriter, LinesFromManyThreadsNeverMix) {
    // Through a real stream, where the C library's lock is what keeps lines whole.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    set_log_stream(file);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string message =
                "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
            for (int i = 0; i < kLines; ++i) {
                log_line(message);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    set_log_stream(stderr);
    std::rewind(file);
    char buffer[1024];
    int count = 0;
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        // Each line whole: its own stamp, its own thread's letters from end to end, one line feed.
        const std::string line = buffer;
        ASSERT_TRUE(has_time_stamp(line)) << line;
        ASSERT_EQ(line.compare(22, 7, "thread "), 0) << line;
        const int t = line[29] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line.substr(30), " " + std::string(300, static_cast<char>('a' + t)) + "\n");
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    std::fclose(file);
}

}  // namespace
}  // namespace pairhub
