#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/derivation_pool.h"

namespace pairhub {
namespace {

using namespace std::chrono_literals;

// Long enough for a derivation under the sanitizers on a busy machine; a pool that never does
// what a test waits for fails after it instead of hanging the run.
constexpr auto kWait = 30s;

// The workers' `before_each` and the jobs' `done`: every job that enters is held until the test
// lets it through, one at a time (`let_one_through`) or all at once (`release`). Which job
// entered is learnt when it is done: a worker calls `done` on the thread that entered, before it
// takes another job. While all but one worker are held, the jobs enter in the order the pool
// takes them.
class Gate {
  public:
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        entry_of_thread_[std::this_thread::get_id()] = static_cast<int>(entered_.size());
        entered_.emplace_back();
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [this] { return released_ || passes_ > 0; });
        if (passes_ > 0) {
            --passes_;
        }
    }

    void done(const std::string& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        entered_[entry_of_thread_.at(std::this_thread::get_id())] = job;
        ++done_;
        changed_.notify_all();
    }

    bool wait_for_entered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait,
                                 [&] { return static_cast<int>(entered_.size()) >= count; });
    }

    bool wait_for_done(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return done_ >= count; });
    }

    void let_one_through() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++passes_;
        }
        changed_.notify_all();
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // The jobs in the order they entered; a job not yet done is empty.
    std::vector<std::string> entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entered_;
    std::map<std::thread::id, int> entry_of_thread_;
    int done_ = 0;
    int passes_ = 0;
    bool released_ = false;
};

// A derivation job; its result does not matter here.
DerivationPool::Job derivation() {
    return DerivationPool::Job{"secret", "000102030405060708090a0b0c0d0e0f", ""};
}

void submit(DerivationPool& pool, const std::shared_ptr<Gate>& gate, const std::string& requester,
            const std::string& job) {
    pool.submit(requester, derivation(), [gate, job](DerivationPool::Result) { gate->done(job); });
}

// The nice value of the calling thread, where the system shows it (Linux).
std::optional<int> nice_of_this_thread() {
    std::ifstream file("/proc/thread-self/stat");
    std::string line;
    if (!std::getline(file, line) || line.rfind(')') == std::string::npos) {
        return std::nullopt;
    }
    // After the command name in parentheses come the fields from the state (the 3rd) on; the
    // nice value is the 19th.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int number = 3; number < 19; ++number) {
        fields >> field;
    }
    int nice = 0;
    if (!(fields >> nice)) {
        return std::nullopt;
    }
    return nice;
}

TEST(DerivationPool, TheServerRunsAWorkerPerCoreWithinTheBound) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(derivation_workers_for_machine(), std::clamp(cores, 1, kMaxDerivationWorkers));
}

// Each worker takes a job of its own at once: the jobs are held until as many are under way as
// there are workers, which a pool that ran fewer at a time would never reach.
TEST(DerivationPool, AsManyJobsRunAtOnceAsThereAreWorkers) {
    for (const int workers : {2, 5, derivation_workers_for_machine()}) {
        SCOPED_TRACE(workers);
        const auto gate = std::make_shared<Gate>();
        DerivationPool pool;
        pool.before_each = [gate] { gate->enter(); };
        ASSERT_TRUE(pool.start(workers));
        for (int i = 0; i < workers; ++i) {
            // One requester: its jobs are taken in turn, but they still go to every worker.
            submit(pool, gate, "127.0.0.1", "job " + std::to_string(i));
        }
        EXPECT_TRUE(gate->wait_for_entered(workers));
        gate->release();
        EXPECT_TRUE(gate->wait_for_done(workers));
        pool.stop();
    }
}

// With every worker busy on one requester's backlog, the requesters that come after it get their
// jobs in turns with it: a newcomer waits for one more of the busy requester's jobs, not for all
// of them. The workers are let go one at a time, so the jobs are taken one after the other.
TEST(DerivationPool, RequestersAreServedInTurnsWhateverTheWorkers) {
    struct Case {
        int workers;
        // The jobs in the order they are taken, after the `workers` first of the busy requester.
        std::vector<std::string> then;
    };
    const Case cases[] = {
        {1, {"b2", "n1", "m1", "b3", "n2", "b4", "b5", "b6"}},
        {2, {"b3", "n1", "m1", "b4", "n2", "b5", "b6"}},
        {3, {"b4", "n1", "m1", "b5", "n2", "b6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workers);
        const auto gate = std::make_shared<Gate>();
        DerivationPool pool;
        pool.before_each = [gate] { gate->enter(); };
        ASSERT_TRUE(pool.start(c.workers));
        for (int i = 1; i <= 6; ++i) {
            submit(pool, gate, "busy", "b" + std::to_string(i));
        }
        ASSERT_TRUE(gate->wait_for_entered(c.workers));
        submit(pool, gate, "new", "n1");
        submit(pool, gate, "new", "n2");
        submit(pool, gate, "more", "m1");
        const int jobs = 9;
        for (int taken = c.workers + 1; taken <= jobs; ++taken) {
            gate->let_one_through();
            ASSERT_TRUE(gate->wait_for_entered(taken));
        }
        gate->release();
        ASSERT_TRUE(gate->wait_for_done(jobs));
        pool.stop();

        const std::vector<std::string> entered = gate->entered();
        std::vector<std::string> first(entered.begin(), entered.begin() + c.workers);
        std::sort(first.begin(), first.end());
        std::vector<std::string> busy_first;
        for (int i = 1; i <= c.workers; ++i) {
            busy_first.push_back("b" + std::to_string(i));
        }
        EXPECT_EQ(first, busy_first);
        EXPECT_EQ(std::vector<std::string>(entered.begin() + c.workers, entered.end()), c.then);
    }
}

// The workers but one give way to every other thread of the server: each lowers its own
// priority, and only its own. The first keeps the usual priority, so that derivations always
// have one core's worth however busy the network is.
TEST(DerivationPool, AllWorkersButOneRunBelowTheOtherThreads) {
    const std::optional<int> own_before = nice_of_this_thread();
    if (!own_before) {
        GTEST_SKIP() << "this system does not show a thread's nice value";
    }
    const int workers = 3;
    std::mutex mutex;
    std::vector<std::optional<int>> seen;
    const auto gate = std::make_shared<Gate>();
    DerivationPool pool;
    pool.before_each = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(nice_of_this_thread());
        }
        gate->enter();
    };
    ASSERT_TRUE(pool.start(workers));
    for (int i = 0; i < workers; ++i) {
        submit(pool, gate, "127.0.0.1", "job " + std::to_string(i));
    }
    // Held until all have entered, so that every worker takes one.
    EXPECT_TRUE(gate->wait_for_entered(workers));
    gate->release();
    EXPECT_TRUE(gate->wait_for_done(workers));
    pool.stop();
    std::sort(seen.begin(), seen.end());
    std::vector<std::optional<int>> expected{own_before, 19, 19};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(nice_of_this_thread(), own_before);
}

}  // namespace
}  // namespace pairhub
