#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace pairhub {

// Writes one timestamped line: "YYYY-MM-DD HH:MM:SS - message\n". Safe from any thread; each
// call is one write, so lines never mix. A line logged for a client address is held to that
// address's share of the log (see log_share.h). The message is written as escape_log_text shows
// it, so a line stays one line, and reads as it was written, whatever outside input it carries.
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

// The message as it appears in a log line. Every escape begins with a backslash, so a backslash
// of the message's own is doubled (\\) and no text can pass for an escape:
// - bytes below 0x20 and 0x7F become \n, \r, \t or \xHH;
// - a byte that is not part of well-formed UTF-8 (a stray continuation byte, a cut-off or overlong
//   sequence, an encoded surrogate, a code point past U+10FFFF) becomes \xHH, and the next byte is
//   read afresh;
// - characters that end a line for some readers or reorder the text around them become \uXXXX:
//   the C1 controls U+0080 to U+009F, U+2028 and U+2029, and the bidirectional marks and
//   controls U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069.
// Hex digits are lower case. Everything else, any other character in UTF-8 among it, is kept
// as it is, so the escaped text can always be read back to the exact bytes of the message.
std::string escape_log_text(std::string_view message);

}  // namespace pairhub
