#pragma once

#include <cstddef>
#include <string>

namespace pairhub {

// Each client address's share of the log. A client whose messages are logged (every join, every
// offer) could otherwise fill the disk through the log, a few hundred bytes a message, as fast
// as it can send them. Lines logged while handling what an address sent are charged to it: past
// its share (bytes a second, with room for a burst), its lines are counted instead of written,
// and one line "N lines from ADDRESS suppressed" reports them, at the address's next line that
// is written or at the next `log_suppressed_summaries`, whichever comes first, but at most one
// such line in ten seconds from the address's own lines (a flood at the edge of its share would
// otherwise get a report before nearly every line). Lines of the server's own (start-up, saves,
// stop) and the reports are never held back.
//
// Threads: any. One lock, held for a lookup per attributed line.

// Lines logged on this thread while the object lives are charged to `address`. Nests; the
// address must outlive the object.
class LogSource {
  public:
    explicit LogSource(const std::string& address);
    ~LogSource();
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;

  private:
    const std::string* previous_;
};

// The share of each address: `bytes_per_second` with room for `burst_bytes` at once. Set by the
// server at its start.
void set_log_share(double bytes_per_second, double burst_bytes);

// Writes the summary of every address with suppressed lines not yet reported, and forgets the
// addresses that have their whole burst again.
void log_suppressed_summaries();

// Used by log_line: whether a line of `bytes` from the thread's current source may be written;
// `summary` is then set to a line that must go first (a report of suppressed lines), or cleared.
// Always true for a line with no source.
bool log_share_admits(std::size_t bytes, std::string& summary);

}  // namespace pairhub
