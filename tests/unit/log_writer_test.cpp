#include "app/log_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <random>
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

// What no log line may show raw, input bytes on the left, as the log shows them on the right.
const std::pair<std::string, std::string> kEscapes[] = {
    {"plain text", "plain text"},
    {"two\nlines", "two\\nlines"},
    {"cr\r tab\t", "cr\\r tab\\t"},
    {std::string("nul\0after", 9), "nul\\x00after"},
    {"\x1b[31mred", "\\x1b[31mred"},
    {"del\x7f", "del\\x7f"},
    // A backslash of the message's own can never pass for one the writer made.
    {"back\\slash", "back\\\\slash"},
    {"x\\n2026-01-01 00:00:00 - y", "x\\\\n2026-01-01 00:00:00 - y"},
    {"\\x0a\\u2028\\", "\\\\x0a\\\\u2028\\\\"},
    // Line and paragraph separators, C1 controls (U+0085 is a line end to some readers) and the
    // bidirectional controls; each range's ends, with its neighbours kept as they are.
    {"a\xe2\x80\xa8z", "a\\u2028z"},
    {"\xe2\x80\xa9", "\\u2029"},
    {"\xc2\x85", "\\u0085"},
    {"\xc2\x80 \xc2\x9f \xc2\xa0", "\\u0080 \\u009f \xc2\xa0"},
    {"\xd8\x9c \xd8\x9b", "\\u061c \xd8\x9b"},
    {"\xe2\x80\x8d \xe2\x80\x8e \xe2\x80\x8f \xe2\x80\x90",
     "\xe2\x80\x8d \\u200e \\u200f \xe2\x80\x90"},
    {"\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80\xae \xe2\x80\xaf",
     "\xe2\x80\xa7 \\u202a \\u202e \xe2\x80\xaf"},
    {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
    {"\xe2\x81\xa5 \xe2\x81\xa6 \xe2\x81\xa9 \xe2\x81\xaa",
     "\xe2\x81\xa5 \\u2066 \\u2069 \xe2\x81\xaa"},
    // Bytes that are not well-formed UTF-8, one escape each, decoding resumed at the next byte.
    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"\xed\xbf\xbf \xed\x9f\xbf", "\\xed\\xbf\\xbf \xed\x9f\xbf"},
    {"\xc0\xaf", "\\xc0\\xaf"},
    {"\xc1\xbf", "\\xc1\\xbf"},
    {"\xe0\x80\xaf \xe0\xa0\x80", "\\xe0\\x80\\xaf \xe0\xa0\x80"},
    {"\xf0\x8f\xbf\xbf \xf0\x90\x80\x80", "\\xf0\\x8f\\xbf\\xbf \xf0\x90\x80\x80"},
    {"\xf4\x90\x80\x80 \xf4\x8f\xbf\xbf", "\\xf4\\x90\\x80\\x80 \xf4\x8f\xbf\xbf"},
    {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
    {"\xe2\x82", "\\xe2\\x82"},
    {"\xe2\x82z", "\\xe2\\x82z"},
    {"\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
    {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
    {"\x80\xbf", "\\x80\\xbf"},
    {"\xff\xfe", "\\xff\\xfe"},
    // Every other character stays readable.
    {"\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80",
     "\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80"},
};

TEST(LogWriter, EscapesWhatCouldForgeOrHideALine) {
    std::string message;
    std::string shown_message;
    for (const auto& [raw, shown] : kEscapes) {
        EXPECT_EQ(escape_log_text(raw), shown) << shown;
        // Separated, so that no case's bytes run into the next one's.
        message += (message.empty() ? "" : " | ") + raw;
        shown_message += (shown_message.empty() ? "" : " | ") + shown;
    }
    test::LogCapture capture;
    log_line(message);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
    EXPECT_EQ(capture.messages()[0], shown_message);
}

// The escapes read back to the message's exact bytes, so two different messages are never shown
// alike; checked for every message of one or two bytes and many longer ones made of the bytes
// that matter to UTF-8 and to the escapes.
std::string read_back(std::string_view shown) {
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes.push_back(shown[i]);
            continue;
        }
        const char kind = shown.at(++i);
        if (kind == 'x' || kind == 'u') {
            const std::size_t digits = kind == 'x' ? 2 : 4;
            const unsigned long value =
                std::stoul(std::string(shown.substr(i + 1, digits)), nullptr, 16);
            i += digits;
            if (kind == 'x') {
                bytes.push_back(static_cast<char>(value));
            } else if (value < 0x800) {
                bytes.push_back(static_cast<char>(0xc0 | (value >> 6)));
                bytes.push_back(static_cast<char>(0x80 | (value & 0x3f)));
            } else {
                bytes.push_back(static_cast<char>(0xe0 | (value >> 12)));
                bytes.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
                bytes.push_back(static_cast<char>(0x80 | (value & 0x3f)));
            }
        } else {
            const std::string_view plain = "\\\\n\nr\rt\t";
            const std::size_t at = plain.find(kind);
            EXPECT_TRUE(at != std::string_view::npos && at % 2 == 0) << shown;
            bytes.push_back(plain[at + 1]);
        }
    }
    return bytes;
}

// Whether `text` is well-formed UTF-8 holding no character a log line must not show raw.
bool is_clean_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xc0 ? 0
                                   : lead < 0xe0 ? 2
                                   : lead < 0xf0 ? 3
                                   : lead < 0xf8 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        char32_t code_point = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3f);
        }
        constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code_point < kShortest[length] || code_point > 0x10ffff ||
            (code_point >= 0xd800 && code_point <= 0xdfff)) {
            return false;
        }
        const bool hidden = code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
                            code_point == 0x61c || code_point == 0x200e || code_point == 0x200f ||
                            (code_point >= 0x2028 && code_point <= 0x202e) ||
                            (code_point >= 0x2066 && code_point <= 0x2069);
        if (hidden) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST(LogWriter, EscapedTextIsCleanAndReadsBackToTheExactBytes) {
    const auto check = [](const std::string& raw) {
        const std::string shown = escape_log_text(raw);
        ASSERT_TRUE(is_clean_text(shown)) << shown;
        ASSERT_EQ(read_back(shown), raw) << shown;
    };
    for (int first = 0; first < 256; ++first) {
        check(std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 256; ++second) {
            check({static_cast<char>(first), static_cast<char>(second)});
        }
    }
    const unsigned char alphabet[] = {'a',  '\\', 'n',  'x',  'u',  '\n', 0x00, 0x7f,
                                      0x80, 0x81, 0x85, 0x8f, 0x90, 0x9c, 0x9f, 0xa0,
                                      0xa6, 0xa8, 0xae, 0xbf, 0xc0, 0xc2, 0xd8, 0xe0,
                                      0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::mt19937 random(20260101);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<int> length(3, 9);
    for (int round = 0; round < 50000; ++round) {
        std::string raw(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : raw) {
            c = static_cast<char>(alphabet[pick(random)]);
        }
        check(raw);
    }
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
