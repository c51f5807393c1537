#include "app/log_share.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "app/log_writer.h"
#include "app/token_bucket.h"

namespace pairhub {

namespace {

thread_local const std::string* current_source = nullptr;

// A flood keeps its address at the edge of its share, so nearly every line it is let write
// follows some it was not: a report before each would add a line for every line admitted.
constexpr double kSummaryGapSeconds = 10;

struct Share {
    TokenBucket bucket;
    std::size_t suppressed = 0;
    double last_summary = -kSummaryGapSeconds;
};

std::mutex shares_mutex;
std::map<std::string, Share> shares;  // guarded by shares_mutex
double share_rate = 4096;             // guarded by shares_mutex
double share_burst = 65536;           // guarded by shares_mutex

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string summary_of(const std::string& address, std::size_t count) {
    return std::to_string(count) + " lines from " + address + " suppressed";
}

}  // namespace

LogSource::LogSource(const std::string& address) : previous_(current_source) {
    current_source = &address;
}

LogSource::~LogSource() {
    current_source = previous_;
}

void set_log_share(double bytes_per_second, double burst_bytes) {
    std::lock_guard<std::mutex> lock(shares_mutex);
    share_rate = bytes_per_second;
    share_burst = burst_bytes;
    shares.clear();
}

bool log_share_admits(std::size_t bytes, std::string& summary) {
    summary.clear();
    const std::string* source = current_source;
    if (source == nullptr) {
        return true;
    }
    const double now = now_seconds();
    std::lock_guard<std::mutex> lock(shares_mutex);
    auto found = shares.find(*source);
    if (found == shares.end()) {
        found = shares.emplace(*source, Share{TokenBucket(share_rate, share_burst, now)}).first;
    }
    Share& share = found->second;
    if (!share.bucket.take(now, static_cast<double>(bytes))) {
        ++share.suppressed;
        return false;
    }
    if (share.suppressed > 0 && now - share.last_summary >= kSummaryGapSeconds) {
        summary = summary_of(*source, share.suppressed);
        share.suppressed = 0;
        share.last_summary = now;
    }
    return true;
}

void log_suppressed_summaries() {
    std::vector<std::string> summaries;
    {
        const double now = now_seconds();
        std::lock_guard<std::mutex> lock(shares_mutex);
        for (auto it = shares.begin(); it != shares.end();) {
            Share& share = it->second;
            if (share.suppressed > 0) {
                summaries.push_back(summary_of(it->first, share.suppressed));
                share.suppressed = 0;
                share.last_summary = now;
            }
            it = share.bucket.full(now) ? shares.erase(it) : std::next(it);
        }
    }
    // Written with no source: a report is never held back itself.
    const std::string* source = current_source;
    current_source = nullptr;
    for (const std::string& summary : summaries) {
        log_line(summary);
    }
    current_source = source;
}

}  // namespace pairhub
