#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/platform.h"
#include "app/platform_file_exposure.h"
#include "app/platform_file_lock.h"
#include "app/platform_listener.h"
#include "app/platform_socket.h"

namespace pairhub::platform {

namespace {

std::atomic<bool>* interrupt_flag = nullptr;

extern "C" void on_interrupt_signal(int) {
    if (interrupt_flag != nullptr) {
        interrupt_flag->store(true);
    }
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void prepare_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

void prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor) {
    // Lets a restarted server bind while connections of its previous run are in TIME_WAIT; on
    // this system it never lets a second listener share the port.
    boost::system::error_code ignored;
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ignored);
}

bool SpareDescriptor::take() {
    if (handle_ < 0) {
        handle_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return handle_ >= 0;
}

void SpareDescriptor::give_up() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

void install_interrupt_handler(std::atomic<bool>& flag) {
    interrupt_flag = &flag;
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

std::string executable_path() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

bool can_open_regular_file(const std::string& path) {
    // Non-blocking, so that a pipe in place of the file cannot hang the start-up.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular;
}

std::tm local_time(std::time_t seconds) {
    std::tm result{};
    localtime_r(&seconds, &result);
    return result;
}

bool secure_random_u32(std::uint32_t& value) {
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

#ifdef __linux__
bool lower_thread_priority() {
    // Linux keeps a nice value per thread, and the priority of a thread id is that thread's
    // alone. The thread's own id rather than 0, which POSIX defines as the whole process.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, thread, 19) == 0;
}
#else
bool lower_thread_priority() {
    // Elsewhere the nice value is the process's: lowering it would slow the network threads too.
    return false;
}
#endif

namespace {

// Retries writes cut short by a signal or by the size of the request.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// Reads to the end of the open file into `contents`; false on a read error.
bool read_to_end(int fd, std::string& contents, std::size_t size_hint) {
    // The size is a hint only: the file may change while it is read.
    contents.resize(size_hint + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == contents.size()) {
            contents.resize(contents.size() * 2);
        }
        const ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            contents.resize(filled);
            return true;
        }
        filled += static_cast<std::size_t>(got);
    }
}

// Opens a regular file for reading without blocking on a pipe or a device; -1 with `absent`
// telling whether there was nothing regular to open.
int open_regular(const std::string& path, bool& absent, struct stat& info) {
    absent = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        absent = errno == ENOENT || errno == ENOTDIR;
        return -1;
    }
    if (fstat(fd, &info) != 0) {
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        absent = true;
        return -1;
    }
    return fd;
}

// Reads the open regular file whole and closes it.
ReadOutcome read_and_close(int fd, const struct stat& info, std::string& contents) {
    std::string text;
    const bool ok = read_to_end(fd, text, static_cast<std::size_t>(info.st_size));
    ::close(fd);
    if (!ok) {
        return ReadOutcome::failed;
    }
    contents = std::move(text);
    return ReadOutcome::read;
}

}  // namespace

ReadOutcome read_file(const std::string& path, std::string& contents) {
    bool absent = false;
    struct stat info {};
    const int fd = open_regular(path, absent, info);
    if (fd < 0) {
        return absent ? ReadOutcome::absent : ReadOutcome::failed;
    }
    return read_and_close(fd, info, contents);
}

namespace {

// The path with every link resolved and no "." or ".." left; empty when it cannot be resolved.
std::string resolved_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

#ifdef O_PATH
// Enough to look names up in a folder, which also works in one the process may search but not
// list.
constexpr int kLookupOnly = O_PATH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

// Opens `below` (names separated by single slashes, none of them "." or "..") one name at a time
// from the folder `root`, following no link on the way: a name that has turned into a link since
// the path was resolved fails the open instead of leading out of the folder. -1 on any failure.
int open_beneath(const std::string& root, std::string_view below) {
    int folder = ::open(root.c_str(), kLookupOnly | O_DIRECTORY | O_CLOEXEC);
    while (folder >= 0) {
        const std::size_t slash = below.find('/');
        const std::string name(below.substr(0, slash));
        if (slash == std::string_view::npos) {
            const int fd = ::openat(folder, name.c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
            ::close(folder);
            return fd;
        }
        const int next =
            ::openat(folder, name.c_str(), kLookupOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = next;
        below.remove_prefix(slash + 1);
    }
    return -1;
}

}  // namespace

ReadOutcome read_regular_file_within(const std::string& root, const std::string& relative,
                                     std::string& contents) {
    // Resolved first, so that a link leading out of the root is refused without opening what it
    // names (opening some devices does something); then opened along the resolved path with no
    // link followed, so that what was checked is what is read.
    const std::string real_root = resolved_path(root);
    const std::string real_path = resolved_path(root + relative);
    if (real_root.empty() || real_path.empty()) {
        return ReadOutcome::absent;
    }
    const std::string prefix = real_root.back() == '/' ? real_root : real_root + '/';
    if (real_path.size() <= prefix.size() || real_path.compare(0, prefix.size(), prefix) != 0) {
        return ReadOutcome::absent;
    }
    const int fd = open_beneath(real_root, std::string_view(real_path).substr(prefix.size()));
    if (fd < 0) {
        // Whatever keeps a console file from being opened, there is no file to serve.
        return ReadOutcome::absent;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadOutcome::absent;
    }
    return read_and_close(fd, info, contents);
}

bool rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system that cannot refuse to replace in the rename itself: look first.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0 || errno != ENOENT) {
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

ReplaceOutcome replace_file(const std::string& path, const std::string& temp_path,
                            std::string_view contents) {
    // O_NOFOLLOW: a link planted at the temporary path must not redirect the write elsewhere.
    const int fd =
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return ReplaceOutcome::cannot_open;
    }
    // A temporary file left by an earlier failed rename keeps its old mode through O_TRUNC.
    bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, contents) && sync_descriptor(fd);
    if (::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        ::unlink(temp_path.c_str());
        return ReplaceOutcome::write_failed;
    }
    if (std::rename(temp_path.c_str(), path.c_str()) != 0) {
        return ReplaceOutcome::rename_failed;
    }
    // The rename is durable only once the directory entry is on the disk; the new file is in
    // place whatever this reports, so a failure here changes nothing for the caller.
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        sync_descriptor(dir);
        ::close(dir);
    }
    return ReplaceOutcome::replaced;
}

void prepare_client_socket(boost::asio::ip::tcp::socket&) {
    // send_now and receive_now ask for calls that do not wait; the socket keeps its mode.
}

SendResult send_now(SocketHandle socket, const SendBuffer* buffers, std::size_t count) {
    constexpr std::size_t kMaxBuffers = 64;
    iovec vectors[kMaxBuffers];
    const std::size_t used = count < kMaxBuffers ? count : kMaxBuffers;
    for (std::size_t i = 0; i < used; ++i) {
        vectors[i].iov_base = const_cast<void*>(buffers[i].data);
        vectors[i].iov_len = buffers[i].size;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = used;
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return {SendStatus::sent, static_cast<std::size_t>(sent)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            return {SendStatus::would_block, 0};
        }
        return {SendStatus::failed, 0};
    }
}

ReceiveResult receive_now(SocketHandle socket, void* data, std::size_t size) {
    for (;;) {
        const ssize_t received = ::recv(socket, data, size, MSG_DONTWAIT);
        if (received > 0) {
            return {ReceiveStatus::received, static_cast<std::size_t>(received)};
        }
        if (received == 0) {
            return {ReceiveStatus::closed, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {ReceiveStatus::would_block, 0};
        }
        return {ReceiveStatus::failed, 0};
    }
}

namespace {

std::string system_reason(int error) {
    return std::generic_category().message(error);
}

}  // namespace

LockResult FileLock::try_acquire() {
    if (held()) {
        return {LockOutcome::acquired, {}};
    }
    // O_NOFOLLOW: a link planted at the lock's place must not make this create or lock another
    // file. The lock belongs to this open file, so a second FileLock of this process, which opens
    // the file anew, is refused like another process.
    const int fd =
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        return {LockOutcome::cannot_open, system_reason(errno)};
    }
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) {
        handle_ = fd;
        return {LockOutcome::acquired, {}};
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        return {LockOutcome::held, {}};
    }
    return {LockOutcome::cannot_open, system_reason(error)};
}

void FileLock::release() {
    if (handle_ != kNoHandle) {
        // Closing the only descriptor of the open file ends its lock.
        ::close(static_cast<int>(handle_));
        handle_ = kNoHandle;
    }
}

FileExposure file_exposure(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return FileExposure::unknown;
    }
    // As ssh judges a private key: a file of one's own is for oneself alone, while a file that
    // another user (root) keeps may let a group in, the server's group among them, but never
    // everyone.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        return FileExposure::own_file_shared;
    }
    if ((info.st_mode & S_IROTH) != 0) {
        return FileExposure::readable_by_everyone;
    }
    return FileExposure::private_enough;
}

}  // namespace pairhub::platform
