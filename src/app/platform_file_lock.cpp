// The parts of FileLock that every system shares; taking and letting go of the lock itself are in
// platform_posix.cpp and platform_windows.cpp.

#include "app/platform_file_lock.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace pairhub::platform {

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() {
    release();
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

LockResult FileLock::acquire(std::chrono::milliseconds wait) {
    constexpr std::chrono::milliseconds kLookAgain{20};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        LockResult result = try_acquire();
        const auto now = std::chrono::steady_clock::now();
        if (result.outcome != LockOutcome::held || now >= deadline) {
            return result;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kLookAgain, deadline - now));
    }
}

}  // namespace pairhub::platform
