#include "app/log_writer.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "app/log_share.h"
#include "app/platform.h"
#include "app/utf8.h"

namespace pairhub {

namespace {

std::atomic<std::FILE*> log_stream{nullptr};
std::atomic<const LogSink*> log_sink{nullptr};

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII but the backslash, which begins every escape the writer makes.
bool is_plain(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

// Characters that a terminal or viewer may take as a line end (the C1 controls, U+0085 among
// them, and the line and paragraph separators) or that reorder the text around them (the
// bidirectional marks, embeddings, overrides and isolates): shown, they could forge or hide a
// line as well as a line feed can.
bool changes_how_text_reads(char32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x061c ||
           code_point == 0x200e || code_point == 0x200f ||
           (code_point >= 0x2028 && code_point <= 0x202e) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
}

void append_escaped(std::string& out, std::string_view message) {
    std::size_t i = 0;
    while (i < message.size()) {
        // Runs of plain bytes, nearly all of any line, are copied in one step.
        std::size_t run_end = i;
        while (run_end < message.size() && is_plain(static_cast<unsigned char>(message[run_end]))) {
            ++run_end;
        }
        out.append(message, i, run_end - i);
        i = run_end;
        if (i == message.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte < 0x80) {
            if (byte == '\\') {
                out += "\\\\";
            } else if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\t') {
                out += "\\t";
            } else {
                append_byte_escape(out, byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(message.substr(i));
        const char32_t code_point = length == 0 ? 0 : utf8_code_point(message.substr(i, length));
        if (length == 0) {
            // Decoding starts again at the next byte, which may begin a sequence of its own.
            append_byte_escape(out, byte);
            ++i;
        } else if (changes_how_text_reads(code_point)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(kHex[(code_point >> shift) & 0x0f]);
            }
            i += length;
        } else {
            out.append(message, i, length);
            i += length;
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
