// rand_s is declared only when this is defined before the C library's first header.
#define _CRT_RAND_S

// winsock2.h before windows.h, which would otherwise bring in the older socket header; the
// others need both.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "app/platform.h"
#include "app/platform_file_exposure.h"
#include "app/platform_file_lock.h"
#include "app/platform_listener.h"
#include "app/platform_socket.h"
#include "app/windows_file_names.h"

namespace pairhub::platform {

namespace {

std::atomic<bool>* interrupt_flag = nullptr;
// Console settings belong to the console window, which outlives the process: what the server
// changes is put back at exit for the programs that run in the window afterwards.
UINT original_output_code_page = 0;
HANDLE console_input = nullptr;
DWORD original_input_mode = 0;

void restore_console() {
    if (original_output_code_page != 0) {
        SetConsoleOutputCP(original_output_code_page);
    }
    if (console_input != nullptr) {
        // The extended flag is what lets quick edit be switched at all.
        SetConsoleMode(console_input, original_input_mode | ENABLE_EXTENDED_FLAGS);
    }
}

// Runs on a thread the system starts for the event. Every event (Ctrl-C, Ctrl-Break, the window
// closing, logoff, shutdown) asks for the same orderly stop.
BOOL WINAPI on_console_control(DWORD) {
    if (interrupt_flag != nullptr) {
        interrupt_flag->store(true);
    }
    return TRUE;
}

// UTF-8 to the system's UTF-16 file names. Fails on bytes that are not UTF-8 and on a NUL byte,
// which the system would take as the end of the name.
bool to_wide(const std::string& text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) {
        return true;
    }
    if (text.find('\0') != std::string::npos || text.size() > 0x7fffffff) {
        return false;
    }
    const int length = static_cast<int>(text.size());
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(needed));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                               needed) == needed;
}

std::string to_utf8(const wchar_t* wide, std::size_t length) {
    if (length == 0 || length > 0x7fffffff) {
        return {};
    }
    const int wide_length = static_cast<int>(length);
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, text.data(), needed, nullptr, nullptr) !=
        needed) {
        return {};
    }
    return text;
}

// Opened for reading with sharing, so that an editor or an update may replace the file while it
// is read. Directories fail to open (no backup semantics asked for).
HANDLE open_for_reading(const std::string& path) {
    std::wstring wide;
    if (!to_wide(path, wide) || wide.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file on a disk, as opposed to a console, a printer port, a pipe or a socket.
bool is_disk_file(HANDLE file) {
    return GetFileType(file) == FILE_TYPE_DISK;
}

// Reads to the end. False on a read error, with what was read before it kept in `contents`.
bool read_to_end(HANDLE file, std::string& contents) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x40000000) {
        // A hint only: the file may change while it is read.
        contents.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        contents.append(buffer, got);
    }
}

bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// Text files on this system end their lines with CR LF.
std::string with_crlf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

// The credential table holds password hashes: only its owner (and the system and the
// administrators, who can take any file anyway) may read it, whatever the folder lets others do.
class OwnerOnlySecurity {
  public:
    OwnerOnlySecurity() {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor_,
                nullptr)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    ~OwnerOnlySecurity() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "the control handler needs a lock-free flag");

void prepare_process() {
    // Log lines are UTF-8; without this the console shows them in its legacy code page.
    const UINT code_page = GetConsoleOutputCP();
    if (code_page != 0 && SetConsoleOutputCP(CP_UTF8)) {
        original_output_code_page = code_page;
    }
    // With quick edit on, a click into the window starts a selection, and while it lasts every
    // write to the console blocks: every thread that logs, the hub thread among them, would wait
    // for the operator. Selecting stays possible from the window's menu (Edit, Mark).
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) &&
        (mode & ENABLE_QUICK_EDIT_MODE) != 0 &&
        SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE})) {
        console_input = input;
        original_input_mode = mode;
    }
    std::atexit(restore_console);
    // A file error (a removable drive without its medium, say) must come back as an error, not
    // as a dialog box waiting for someone to click it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // The narrow argv holds the arguments in the ANSI code page, which cannot spell every file
    // name; the wide command line can.
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        for (int i = 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(to_utf8(wide[i], std::wcslen(wide[i])));
    }
    LocalFree(wide);
    return arguments;
}

void prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor) {
    // Here SO_REUSEADDR would let another socket bind the port the server listens on and take
    // its connections. Exclusive use refuses that. It also refuses a new server while connections
    // accepted by the old one are still open, but the stop closes every one of them.
    BOOL on = TRUE;
    setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

// Sockets are not counted against a per-process limit here: an accept that fails for lack of
// resources waits and tries again.
bool SpareDescriptor::take() {
    return true;
}

void SpareDescriptor::give_up() {}

void install_interrupt_handler(std::atomic<bool>& flag) {
    interrupt_flag = &flag;
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) {
            return {};
        }
        if (length < size) {
            return to_utf8(path.data(), length);
        }
        // Cut short: the path is longer than the buffer.
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(sizeof name / sizeof name[0]);
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        return {};
    }
    return to_utf8(name, size);
}

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    ULONG size = 0;
    ULONG result = GetAdaptersAddresses(AF_INET, kFlags, nullptr, nullptr, &size);
    std::vector<unsigned char> buffer;
    // The list can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW && size > 0; ++attempt) {
        buffer.assign(size, 0);
        result =
            GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR || buffer.empty()) {
        return addresses;
    }
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) {
                continue;
            }
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
                addresses.emplace_back(text);
            }
        }
    }
    return addresses;
}

bool can_open_regular_file(const std::string& path) {
    const HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool regular = is_disk_file(file);
    CloseHandle(file);
    return regular;
}

namespace {

// Reads the open file whole and closes it. Bytes as stored: the table's reader takes CR as white
// space, and a text-mode read would end the file at the first Ctrl-Z byte.
ReadOutcome read_and_close(HANDLE file, std::string& contents) {
    std::string text;
    const bool ok = read_to_end(file, text);
    CloseHandle(file);
    if (!ok) {
        return ReadOutcome::failed;
    }
    contents = std::move(text);
    return ReadOutcome::read;
}

}  // namespace

ReadOutcome read_file(const std::string& path, std::string& contents) {
    const HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadOutcome::absent
                                                                              : ReadOutcome::failed;
    }
    if (!is_disk_file(file)) {
        CloseHandle(file);
        return ReadOutcome::absent;
    }
    return read_and_close(file, contents);
}

namespace {

// The path by which the system reaches the open file or folder, every link, junction and short
// name resolved (\\?\C:\... or \\?\UNC\server\share\...); empty when it cannot tell.
std::wstring final_path(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        // Too small: the length asked for counts the terminating NUL.
        path.resize(length);
    }
    return {};
}

// The final path of the folder at `path`, opened only to read where it is.
std::wstring final_folder_path(const std::string& path) {
    std::wstring wide;
    if (!to_wide(path, wide) || wide.empty()) {
        return {};
    }
    // Backup semantics are what let a folder be opened at all.
    const HANDLE folder = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::wstring result = final_path(folder);
    CloseHandle(folder);
    return result;
}

// Whether `path` lies inside the folder `folder`, both final paths. Names are compared as the
// file system compares them, without regard to case.
bool lies_inside(const std::wstring& path, std::wstring folder) {
    if (folder.empty() || path.empty()) {
        return false;
    }
    if (folder.back() != L'\\') {
        folder.push_back(L'\\');
    }
    return path.size() > folder.size() && folder.size() <= 0x7fffffff &&
           CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

ReadOutcome read_regular_file_within(const std::string& root, const std::string& relative,
                                     std::string& contents) {
    std::string_view folder = root;
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
        folder.remove_suffix(1);
    }
    const std::string path = std::string(folder) + relative;
    if (!names_plain_windows_file(path)) {
        return ReadOutcome::absent;
    }
    // Whatever keeps a console file from being opened, there is no file to serve.
    const HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) {
        return ReadOutcome::absent;
    }
    // Where the open file really is, not where its name seemed to lead: a link changed after this
    // check cannot change what the handle reads.
    if (!is_disk_file(file) || !lies_inside(final_path(file), final_folder_path(root))) {
        CloseHandle(file);
        return ReadOutcome::absent;
    }
    return read_and_close(file, contents);
}

bool rename_without_replacing(const std::string& from, const std::string& to) {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!to_wide(from, wide_from) || !to_wide(to, wide_to) || wide_from.empty() ||
        wide_to.empty()) {
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

ReplaceOutcome replace_file(const std::string& path, const std::string& temp_path,
                            std::string_view contents) {
    std::wstring wide_path;
    std::wstring wide_temp;
    if (!to_wide(path, wide_path) || !to_wide(temp_path, wide_temp) || wide_path.empty() ||
        wide_temp.empty()) {
        return ReplaceOutcome::cannot_open;
    }
    // A file left by an earlier failed replace would keep its old permissions, and a link planted
    // at the temporary path would redirect the write: remove whatever is there (a link itself,
    // not its target) and create the file anew.
    DeleteFileW(wide_temp.c_str());
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr) {
        return ReplaceOutcome::cannot_open;
    }
    const HANDLE file = CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ReplaceOutcome::cannot_open;
    }
    bool written = write_all(file, with_crlf_line_ends(contents)) && FlushFileBuffers(file);
    if (!CloseHandle(file)) {
        written = false;
    }
    if (!written) {
        DeleteFileW(wide_temp.c_str());
        return ReplaceOutcome::write_failed;
    }
    // A plain rename fails here when the target exists; write-through returns only once the
    // move is on the disk.
    if (!MoveFileExW(wide_temp.c_str(), wide_path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return ReplaceOutcome::rename_failed;
    }
    return ReplaceOutcome::replaced;
}

std::tm local_time(std::time_t seconds) {
    std::tm result{};
    localtime_s(&result, &seconds);
    return result;
}

bool secure_random_u32(std::uint32_t& value) {
    // rand_s draws from the system's cryptographic generator (RtlGenRandom).
    unsigned int drawn = 0;
    if (rand_s(&drawn) != 0) {
        return false;
    }
    value = drawn;
    return true;
}

bool lower_thread_priority() {
    // Two steps below normal: under the server's other threads, which take the core from it at
    // once, but above the idle level, where the machine's background work (indexing, scans,
    // updates) would keep the derivations waiting for as long as it runs.
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST) != 0;
}

// The socket is put in non-blocking mode: a plain send then returns at once when the system's
// buffer is full. Overlapped receives, which the I/O context uses, do not depend on the mode.
void prepare_client_socket(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
}

SendResult send_now(SocketHandle socket, const SendBuffer* buffers, std::size_t count) {
    constexpr std::size_t kMaxBuffers = 64;
    WSABUF vectors[kMaxBuffers];
    const std::size_t used = count < kMaxBuffers ? count : kMaxBuffers;
    for (std::size_t i = 0; i < used; ++i) {
        vectors[i].buf = static_cast<CHAR*>(const_cast<void*>(buffers[i].data));
        vectors[i].len = static_cast<ULONG>(buffers[i].size);
    }
    DWORD sent = 0;
    if (WSASend(socket, vectors, static_cast<DWORD>(used), &sent, 0, nullptr, nullptr) == 0) {
        return {SendStatus::sent, sent};
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return {SendStatus::would_block, 0};
    }
    return {SendStatus::failed, 0};
}

// The socket is in non-blocking mode (prepare_client_socket), so a plain recv does not wait.
ReceiveResult receive_now(SocketHandle socket, void* data, std::size_t size) {
    const int most = size < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(size) : INT_MAX;
    const int received = recv(socket, static_cast<char*>(data), most, 0);
    if (received > 0) {
        return {ReceiveStatus::received, static_cast<std::size_t>(received)};
    }
    if (received == 0) {
        return {ReceiveStatus::closed, 0};
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return {ReceiveStatus::would_block, 0};
    }
    return {ReceiveStatus::failed, 0};
}

namespace {

// The system's words for an error code, without the line end and full stop it puts after them.
std::string system_reason(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = length > 0 && text != nullptr ? to_utf8(text, length) : std::string();
    if (text != nullptr) {
        LocalFree(text);
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
        reason.pop_back();
    }
    return reason.empty() ? "system error " + std::to_string(error) : reason;
}

HANDLE lock_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

LockResult FileLock::try_acquire() {
    if (held()) {
        return {LockOutcome::acquired, {}};
    }
    std::wstring wide;
    if (!to_wide(path_, wide) || wide.empty()) {
        return {LockOutcome::cannot_open, "not a file name"};
    }
    // Shared for reading and writing, so that another opener gets as far as the lock and learns
    // that it is held; not for deleting, so that nobody removes the file while it is locked.
    OwnerOnlySecurity security;
    const HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {LockOutcome::cannot_open, system_reason(GetLastError())};
    }
    // The lock belongs to this handle, so a second FileLock of this process, which opens the
    // file anew, is refused like another process. One byte is enough, locked even past the end.
    OVERLAPPED first_byte{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &first_byte)) {
        handle_ = reinterpret_cast<std::intptr_t>(file);
        return {LockOutcome::acquired, {}};
    }
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION) {
        return {LockOutcome::held, {}};
    }
    return {LockOutcome::cannot_open, system_reason(error)};
}

void FileLock::release() {
    if (handle_ != kNoHandle) {
        // Unlocked first: the system ends the locks of a closed handle only when it gets to it.
        OVERLAPPED first_byte{};
        UnlockFileEx(lock_handle(handle_), 0, 1, 0, &first_byte);
        CloseHandle(lock_handle(handle_));
        handle_ = kNoHandle;
    }
}

FileExposure file_exposure(const std::string&) {
    // The key file the server makes is created readable by its owner, the system and the
    // administrators only; the access list of a key file the operator gives is theirs to keep,
    // and is not judged here.
    return FileExposure::private_enough;
}

}  // namespace pairhub::platform
