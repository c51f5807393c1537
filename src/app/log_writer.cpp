#include "app/log_writer.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "app/log_share.h"
#include "app/platform.h"

namespace pairhub {

namespace {

std::atomic<std::FILE*> log_stream{nullptr};
std::atomic<const LogSink*> log_sink{nullptr};

void append_escaped(std::string& out, std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
}

}  // namespace

std::string escape_log_text(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    append_escaped(out, message);
    return out;
}

void set_log_stream(std::FILE* stream) {
    log_stream.store(stream);
}

void set_log_sink(const LogSink* sink) {
    log_sink.store(sink);
}

namespace {

void write_line(std::string_view message) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm local = platform::local_time(seconds);
    char stamp[32];
    const std::size_t stamp_length =
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string line;
    line.reserve(stamp_length + 4 + message.size());
    line.append(stamp, stamp_length);
    line += " - ";
    append_escaped(line, message);
    line.push_back('\n');

    if (const LogSink* sink = log_sink.load()) {
        sink->write(sink->context, line);
        return;
    }
    std::FILE* stream = log_stream.load();
    if (stream == nullptr) {
        stream = stderr;
    }
    // One write call per line: the C library locks the stream for it, so lines of different
    // threads never interleave. Errors (a closed console, a full disk) are not the caller's.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// The time stamp and separator a line adds to its message.
constexpr std::size_t kLineOverhead = 23;

}  // namespace

void log_line(std::string_view message) {
    std::string summary;
    if (!log_share_admits(message.size() + kLineOverhead, summary)) {
        return;
    }
    if (!summary.empty()) {
        write_line(summary);
    }
    write_line(message);
}

}  // namespace pairhub
