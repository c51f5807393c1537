#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace pairhub {

// Writes one timestamped line: "YYYY-MM-DD HH:MM:SS - message\n". Safe from any thread; each
// call is one write, so lines never mix. A line logged for a client address is held to that
// address's share of the log (see log_share.h). Control bytes in the message are written escaped,
// so a line stays one line whatever outside input it carries.
void log_line(std::string_view message);

// Where log lines go; standard error unless changed. Set it before any thread logs.
void set_log_stream(std::FILE* stream);

// Receives every finished line (time stamp, message and line feed) in place of the log stream.
// Used by tests that read the log. Install it before the server's threads start and remove it
// (nullptr) after they have been joined; the object must outlive that.
struct LogSink {
    void (*write)(void* context, std::string_view line);
    void* context;
};
void set_log_sink(const LogSink* sink);

// The message as it appears in a log line: bytes below 0x20 and 0x7F become \n, \r, \t or \xHH.
std::string escape_log_text(std::string_view message);

}  // namespace pairhub
