#pragma once

// An exclusive lock held through a file, so that processes working on the same files (two starts
// of the server making their certificate, a running server and a tool that would edit its
// credential table) take turns. The lock is advisory: it keeps out only those who ask for it too.
// Behind the platform layer like every other system call; implemented at the end of
// platform_posix.cpp and platform_windows.cpp.

#include <chrono>
#include <cstdint>
#include <string>

namespace pairhub::platform {

enum class LockOutcome {
    acquired,     // this object holds the lock
    held,         // another process holds it, or another FileLock of this process
    cannot_open,  // the lock file cannot be created, opened or locked at all; see the reason
};

struct LockResult {
    LockOutcome outcome = LockOutcome::cannot_open;
    std::string reason;  // the system's words for a `cannot_open`, empty otherwise
};

// One lock file, owned by whoever owns the object (a value: one thread uses it at a time). The
// lock file is created when missing (readable and writable by its owner only) and never deleted:
// a process that deleted it could do so just after another had opened it, and a third would then
// lock a new file while the second holds the old one. The lock ends with the object, or with the
// process however it ends.
class FileLock {
  public:
    // Names the lock file; nothing is opened yet.
    explicit FileLock(std::string path);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock when nobody holds it now; never waits. `acquired` at once when this object
    // holds it already.
    LockResult try_acquire();

    // Takes the lock, waiting up to `wait` for whoever holds it to let go (looking again every
    // few milliseconds). `held` when it is still held at the end.
    LockResult acquire(std::chrono::milliseconds wait);

    // Lets go of the lock, if held; the file stays.
    void release();

    bool held() const { return handle_ != kNoHandle; }
    const std::string& path() const { return path_; }

  private:
    // The system's handle of the open lock file (a descriptor or a HANDLE), only while held.
    static constexpr std::intptr_t kNoHandle = -1;

    std::string path_;
    std::intptr_t handle_ = kNoHandle;
};

}  // namespace pairhub::platform
