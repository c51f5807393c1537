// The server's footprint over a hostile run, read from the outside: its peak resident memory,
// what it wrote to the disk and to its log over the measured window. Read through /proc and the
// log file the script redirected the server's output to; every figure is left out when its
// source was not given or cannot be read (/proc/PID/io needs the server's user or root).
#pragma once

#include <string>

#include "load_common.h"

namespace load {

class ServerWatch {
  public:
    // `log_path` may be empty: no log figures then.
    ServerWatch(net::io_context& io, long long pid, std::string log_path);

    // Samples the resident set every 100 ms from now until stop(), so a peak between the window's
    // two readings is caught even where the kernel's own high-water mark is not kept.
    void start();
    void open_window();
    void close_window();
    void stop();

    // server_peak_rss_kib, server_rss_window_max_kib, server_rss_at_window_kib, the descriptors it
    // held at the window's two ends (server_fds_at_window_open, server_fds_at_window_close),
    // server_disk_write_bytes_per_s, server_log_bytes_per_s, server_log_lines_per_s and the rest.
    void report() const;

  private:
    struct Reading {
        Clock::time_point at{};
        long long write_bytes = -1;
        long long log_bytes = -1;
    };

    Reading read_now() const;
    long long status_kib(const char* key) const;
    long long descriptors() const;
    void sample();

    net::steady_timer timer_;
    const long long pid_;
    const std::string log_path_;
    bool running_ = false;
    bool in_window_ = false;
    Reading opened_;
    Reading closed_;
    long long rss_at_window_kib_ = -1;
    long long rss_window_max_kib_ = -1;
    long long rss_max_kib_ = -1;
    long long hwm_kib_ = -1;
    long long window_log_lines_ = -1;
    long long fds_at_window_open_ = -1;
    long long fds_at_window_close_ = -1;
};

}  // namespace load
