// The lock that makes processes take turns on shared files: one holder at a time, a bounded
// wait, a lock file that outlives every holder, and a reason when there is no file to lock.

#include "app/platform_file_lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temporary_directory.h"

namespace pairhub {
namespace {

using namespace std::chrono_literals;
using platform::FileLock;
using platform::LockOutcome;
using test::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

TEST(FileLock, OneHolderAtATimeAndTheFileStays) {
    TemporaryDirectory temp;
    const std::string path = temp.path() + "/table.lock";
    {
        FileLock first(path);
        FileLock second(path);
        EXPECT_EQ(first.try_acquire().outcome, LockOutcome::acquired);
        EXPECT_TRUE(first.held());
        // Asking again while holding it changes nothing.
        EXPECT_EQ(first.try_acquire().outcome, LockOutcome::acquired);

        const platform::LockResult refused = second.try_acquire();
        EXPECT_EQ(refused.outcome, LockOutcome::held);
        EXPECT_EQ(refused.reason, "");
        EXPECT_FALSE(second.held());

        first.release();
        EXPECT_FALSE(first.held());
        EXPECT_EQ(second.try_acquire().outcome, LockOutcome::acquired);
        EXPECT_EQ(first.try_acquire().outcome, LockOutcome::held);
    }
    // Both gone: the lock is free, and the file is still there, for its owner alone.
    FileLock third(path);
    EXPECT_EQ(third.try_acquire().outcome, LockOutcome::acquired);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileLock, AWaitEndsWhenTheHolderLetsGoOrAtItsDeadline) {
    TemporaryDirectory temp;
    const std::string path = temp.path() + "/table.lock";
    FileLock holder(path);
    ASSERT_EQ(holder.try_acquire().outcome, LockOutcome::acquired);

    FileLock waiter(path);
    const auto started = Clock::now();
    EXPECT_EQ(waiter.acquire(300ms).outcome, LockOutcome::held);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_FALSE(waiter.held());

    // Let go while the other waits: it gets the lock long before its deadline.
    std::thread letting_go([&holder] {
        std::this_thread::sleep_for(200ms);
        holder.release();
    });
    const auto waited_from = Clock::now();
    EXPECT_EQ(waiter.acquire(60s).outcome, LockOutcome::acquired);
    EXPECT_LT(Clock::now() - waited_from, 30s);
    letting_go.join();
    EXPECT_TRUE(waiter.held());
}

TEST(FileLock, AMovedLockStaysHeldOnceAndIsLetGoOnce) {
    TemporaryDirectory temp;
    const std::string path = temp.path() + "/table.lock";
    FileLock other(path);
    {
        FileLock original(path);
        ASSERT_EQ(original.try_acquire().outcome, LockOutcome::acquired);
        FileLock moved(std::move(original));
        EXPECT_TRUE(moved.held());
        EXPECT_EQ(moved.path(), path);
        EXPECT_EQ(other.try_acquire().outcome, LockOutcome::held);

        // Assigning over a lock that holds another file lets that one go.
        const std::string second_path = temp.path() + "/second.lock";
        FileLock assigned(second_path);
        ASSERT_EQ(assigned.try_acquire().outcome, LockOutcome::acquired);
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.held());
        EXPECT_EQ(assigned.path(), path);
        EXPECT_EQ(FileLock(second_path).try_acquire().outcome, LockOutcome::acquired);
        EXPECT_EQ(other.try_acquire().outcome, LockOutcome::held);
    }
    EXPECT_EQ(other.try_acquire().outcome, LockOutcome::acquired);
}

TEST(FileLock, NoFileToLockIsReportedWithTheSystemsReason) {
    TemporaryDirectory temp;
    std::filesystem::create_directory(temp.path() + "/folder");
    std::filesystem::create_symlink(temp.path() + "/elsewhere.lock", temp.path() + "/link.lock");
    struct Case {
        std::string name;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"folder missing", temp.path() + "/missing/table.lock", "No such file or directory"},
        {"a folder in its place", temp.path() + "/folder", "Is a directory"},
        // A link could point the lock, and its creation, anywhere.
        {"a link in its place", temp.path() + "/link.lock", "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileLock lock(c.path);
        for (const platform::LockResult& result : {lock.try_acquire(), lock.acquire(100ms)}) {
            EXPECT_EQ(result.outcome, LockOutcome::cannot_open);
            EXPECT_EQ(result.reason, c.reason);
        }
        EXPECT_FALSE(lock.held());
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() + "/missing"));
    EXPECT_FALSE(std::filesystem::exists(temp.path() + "/elsewhere.lock"));
}

}  // namespace
}  // namespace pairhub
