#pragma once

// A child process with pipes on its three standard streams, for tests that run the real server
// binary. Every wait takes a time limit, and a child that is still running when its object goes
// away is killed and reaped, so a failing test never leaves a process behind.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace process_test {

struct ExitStatus {
    bool exited = false;  // ended through exit(); otherwise killed by `signal`
    int code = -1;
    int signal = 0;

    // "exit code 2" or "killed by signal 9", for failure messages.
    std::string describe() const;
};

class ChildProcess {
  public:
    // Starts `program` with `arguments` (without the program name) and the test's environment,
    // where each "NAME=value" of `environment_overrides` replaces or adds one variable.
    // Throws std::runtime_error when the child cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment_overrides = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next whole line of standard error, without its line feed; empty when none is complete
    // within the timeout or the stream has ended.
    std::optional<std::string> next_stderr_line(std::chrono::milliseconds timeout);

    // Waits until everything received on standard error so far contains `needle`.
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);

    // Collects whatever the child has written and the pipes hold right now, without waiting.
    void collect_available();

    // Everything received so far.
    const std::string& stderr_text() const { return stderr_.text; }
    const std::string& stdout_text() const { return stdout_.text; }

    bool write_stdin(std::string_view bytes);
    void close_stdin();

    // False once the child has been reaped (its pid may belong to someone else by then).
    bool send_signal(int signal);

    // True while the child has not ended; reaps it when it has.
    bool running();

    // Waits for the end of the child, then for the end of its output; empty on timeout, and the
    // child is left running for the caller (or the destructor) to deal with.
    std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);

  private:
    struct Stream {
        int fd = -1;
        std::string text;
    };

    // Waits up to `timeout` for output on either pipe and reads what is there.
    void pump(std::chrono::milliseconds timeout);
    bool try_reap();

    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
    int stdin_fd_ = -1;
    Stream stdout_;
    Stream stderr_;
    std::size_t stderr_lines_taken_ = 0;  // offset of the first byte not yet returned as a line
};

}  // namespace process_test
