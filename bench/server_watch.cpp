/*
 * Measures another process from the outside, through /proc/PID and the size of its log file,
 * around one measured window. A timer on the io_context samples the resident set from start() to
 * stop(), while open_window() and close_window() each take a full reading, and report() turns the
 * difference between the two into totals and rates. The calls belong in the order start,
 * open_window, close_window, stop, report. Throughout, -1 stands for a figure that could not be
 * read, which keeps it distinct from a true 0.
 */
#include "server_watch.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace load {

namespace {

constexpr Millis kSampleEvery{100};

long long file_size_or_none(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(size);
}

// Newlines in bytes [from, to) of the file.
long long count_lines(const std::string& path, long long from, long long to) {
    // Binary mode, as the offsets are byte counts taken from file_size and must not be shifted by
    // line-ending translation.
    std::ifstream file(path, std::ios::binary);
    if (!file || from < 0 || to < from) {
        return -1;
    }
    file.seekg(from);
    std::string chunk(1 << 20, '\0');
    long long left = to - from;
    long long lines = 0;
    // Reads at most 1 MiB at a time, so a large window is not held in memory whole: 2.5 MiB takes
    // reads of 1, 1 and 0.5 MiB. A file that ends before `to` stops the loop with the lines found
    // so far.
    while (left > 0 && file) {
        const auto want = static_cast<std::streamsize>(
            std::min<long long>(left, static_cast<long long>(chunk.size())));
        file.read(chunk.data(), want);
        const std::streamsize got = file.gcount();
        if (got <= 0) {
            break;
        }
        lines += std::count(chunk.data(), chunk.data() + got, '\n');
        left -= got;
    }
    return lines;
}

}  // namespace

ServerWatch::ServerWatch(net::io_context& io, long long pid, std::string log_path)
    : timer_(io), pid_(pid), log_path_(std::move(log_path)) {}

long long ServerWatch::status_kib(const char* key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string prefix = std::string(key) + ":";
    std::string line;
    while (std::getline(status, line)) {
        // Matching at position 0 with the colon included keeps a longer key from passing for a
        // shorter one. atoll then skips the padding and stops at the unit, so "VmRSS:   20480 kB"
        // gives 20480.
        if (line.rfind(prefix, 0) == 0) {
            return std::atoll(line.c_str() + prefix.size());
        }
    }
    return -1;
}

long long ServerWatch::descriptors() const {
    std::error_code ec;
    long long count = 0;
    // Opening the directory and each step both report through ec. Either failure ends the loop,
    // and the partial count is dropped for -1.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return ec ? -1 : count;
}

ServerWatch::Reading ServerWatch::read_now() const {
    Reading reading;
    reading.at = Clock::now();
    if (pid_ > 0) {
        std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
        std::string key;
        long long value = 0;
        while (io >> key >> value) {
            // The whole key is compared, which keeps the cancelled_write_bytes line from
            // overwriting the figure.
            if (key == "write_bytes:") {
                reading.write_bytes = value;
            }
        }
    }
    if (!log_path_.empty()) {
        reading.log_bytes = file_size_or_none(log_path_);
    }
    return reading;
}

void ServerWatch::start() {
    if (pid_ <= 0) {
        return;
    }
    running_ = true;
    sample();
}

void ServerWatch::sample() {
    const long long rss = status_kib("VmRSS");
    rss_max_kib_ = std::max(rss_max_kib_, rss);
    if (in_window_) {
        rss_window_max_kib_ = std::max(rss_window_max_kib_, rss);
    }
    if (!running_) {
        return;
    }
    // close_window() also comes through here while a wait is pending. Setting a new expiry cancels
    // that wait, whose handler then gets an error and does not sample, so one chain of timers goes
    // on instead of two.
    timer_.expires_after(kSampleEvery);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec && running_) {
            sample();
        }
    });
}

void ServerWatch::open_window() {
    opened_ = read_now();
    if (pid_ > 0) {
        rss_at_window_kib_ = status_kib("VmRSS");
        // Seeded with the opening figure, so that the window's maximum is never below it.
        rss_window_max_kib_ = rss_at_window_kib_;
        fds_at_window_open_ = descriptors();
    }
    in_window_ = true;
}

void ServerWatch::close_window() {
    if (!in_window_) {
        return;
    }
    if (pid_ > 0) {
        // Sampled while in_window_ is still set, so that the resident set at the close counts
        // towards the window's maximum.
        sample();
    }
    in_window_ = false;
    closed_ = read_now();
    if (pid_ > 0) {
        // Read here as well as in stop(): if the server has gone by then, status_kib gives -1
        // there and std::max keeps this mark.
        hwm_kib_ = status_kib("VmHWM");
        fds_at_window_close_ = descriptors();
    }
}

void ServerWatch::stop() {
    // Cleared as well as cancelling the timer, because a handler already queued with success can
    // no longer be cancelled; the flag keeps it from sampling again.
    running_ = false;
    timer_.cancel();
    if (pid_ > 0) {
        hwm_kib_ = std::max(hwm_kib_, status_kib("VmHWM"));
    }
    // Counted only now: a flood's window can leave hundreds of megabytes of log, and reading them
    // must not delay the pair's last round trip.
    if (opened_.log_bytes >= 0 && closed_.log_bytes >= opened_.log_bytes) {
        window_log_lines_ = count_lines(log_path_, opened_.log_bytes, closed_.log_bytes);
    }
}

void ServerWatch::report() const {
    if (pid_ > 0) {
        // The kernel's high-water mark covers the whole life of the process, setup included; the
        // sampled maximum shows whether the peak fell in the window.
        load::report("server_peak_rss_kib", std::max(hwm_kib_, rss_max_kib_));
        load::report("server_rss_at_window_kib", rss_at_window_kib_);
        load::report("server_rss_window_max_kib", rss_window_max_kib_);
        load::report("server_fds_at_window_open", fds_at_window_open_);
        load::report("server_fds_at_window_close", fds_at_window_close_);
    }
    // Held to at least 1 ms, so that a window of no length cannot divide by zero. Over 60 s,
    // 3,000,000 bytes are reported as 50,000 a second.
    const double seconds = std::max(to_ms(closed_.at - opened_.at), 1.0) / 1000.0;
    if (opened_.write_bytes >= 0 && closed_.write_bytes >= 0) {
        load::report(
            "server_disk_write_bytes_per_s",
            std::llround(static_cast<double>(closed_.write_bytes - opened_.write_bytes) / seconds));
    }
    if (opened_.log_bytes >= 0 && closed_.log_bytes >= 0) {
        const long long bytes = closed_.log_bytes - opened_.log_bytes;
        load::report("server_log_window_bytes", bytes);
        load::report("server_log_bytes_per_s", std::llround(static_cast<double>(bytes) / seconds));
        if (window_log_lines_ >= 0) {
            load::report("server_log_window_lines", window_log_lines_);
            load::report("server_log_lines_per_s",
                         std::llround(static_cast<double>(window_log_lines_) / seconds));
        }
    }
}

}  // namespace load
