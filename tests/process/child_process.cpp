#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace process_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Keeps a pipe end off descriptors 0 to 2: a test runner may start us without standard input,
// and a pipe end sitting on 0 would be lost in the child's dup2 onto its own standard input.
int above_standard_streams(int fd) {
    if (fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    if (moved < 0) {
        fail("fcntl", error);
    }
    return moved;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fail("pipe2", errno);
        }
        read_end = above_standard_streams(fds[0]);
        write_end = above_standard_streams(fds[1]);
    }
    ~Pipe() {
        close_fd(read_end);
        close_fd(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        for (const std::string& override_entry : overrides) {
            replaced = replaced || name_of(override_entry) == name_of(text);
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A write into the stdin pipe of a child that has already ended must fail with EPIPE instead of
// ending the test process.
void ignore_sigpipe_once() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace

std::string ExitStatus::describe() const {
    return exited ? "exit code " + std::to_string(code)
                  : "killed by signal " + std::to_string(signal);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment_overrides) {
    ignore_sigpipe_once();
    Pipe in;
    Pipe out;
    Pipe err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);

    // The child starts with the signal state of a fresh process, whatever the test runner set
    // for itself: nothing blocked, and default actions for the signals the tests send.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = merged_environment(environment_overrides);
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);

    const int error =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        fail("posix_spawn " + program, error);
    }

    std::swap(stdin_fd_, in.write_end);
    std::swap(stdout_.fd, out.read_end);
    std::swap(stderr_.fd, err.read_end);
}

ChildProcess::~ChildProcess() {
    if (!try_reap()) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    close_fd(stdin_fd_);
    close_fd(stdout_.fd);
    close_fd(stderr_.fd);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    Stream* streams[2];
    nfds_t count = 0;
    for (Stream* stream : {&stdout_, &stderr_}) {
        if (stream->fd >= 0) {
            fds[count] = pollfd{stream->fd, POLLIN, 0};
            streams[count] = stream;
            ++count;
        }
    }
    const int ready = poll(count == 0 ? nullptr : fds, count, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            streams[i]->text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close_fd(streams[i]->fd);
        }
    }
}

void ChildProcess::collect_available() {
    // Bounded: the pipes hold at most their capacity, and a child that keeps writing is cut off.
    for (int round = 0; round < 1000; ++round) {
        const std::size_t before = stdout_.text.size() + stderr_.text.size();
        const bool was_open = stdout_.fd >= 0 || stderr_.fd >= 0;
        pump(std::chrono::milliseconds(0));
        const bool changed = stdout_.text.size() + stderr_.text.size() != before ||
                             was_open != (stdout_.fd >= 0 || stderr_.fd >= 0);
        if (!changed) {
            return;
        }
    }
}

std::optional<std::string> ChildProcess::next_stderr_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const std::size_t end = stderr_.text.find('\n', stderr_lines_taken_);
        if (end != std::string::npos) {
            std::string line = stderr_.text.substr(stderr_lines_taken_, end - stderr_lines_taken_);
            stderr_lines_taken_ = end + 1;
            return line;
        }
        const auto now = Clock::now();
        if (stderr_.fd < 0 || now >= deadline) {
            return std::nullopt;
        }
        pump(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
}

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stderr_.text.find(needle) == std::string::npos) {
        const auto now = Clock::now();
        if (stderr_.fd < 0 || now >= deadline) {
            return false;
        }
        pump(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    return true;
}

bool ChildProcess::write_stdin(std::string_view bytes) {
    while (!bytes.empty() && stdin_fd_ >= 0) {
        const ssize_t written = write(stdin_fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return bytes.empty();
}

void ChildProcess::close_stdin() {
    close_fd(stdin_fd_);
}

bool ChildProcess::send_signal(int signal) {
    if (try_reap()) {
        return false;
    }
    return kill(pid_, signal) == 0;
}

bool ChildProcess::try_reap() {
    if (reaped_) {
        return true;
    }
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result != pid_) {
        return false;
    }
    reaped_ = true;
    status_.exited = WIFEXITED(status);
    status_.code = status_.exited ? WEXITSTATUS(status) : -1;
    status_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

bool ChildProcess::running() {
    return !try_reap();
}

std::optional<ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Output is read while waiting: a child blocked on a full pipe would never end.
    while (!try_reap()) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(std::chrono::milliseconds(10));
    }
    // The pipes end when the child's last descriptor on them closes, which is at its exit.
    const auto output_deadline = Clock::now() + std::chrono::seconds(5);
    while ((stdout_.fd >= 0 || stderr_.fd >= 0) && Clock::now() < output_deadline) {
        pump(std::chrono::milliseconds(10));
    }
    collect_available();
    return status_;
}

}  // namespace process_test
