#include "auth/derivation_pool.h"

#include <algorithm>
#include <system_error>

#include "app/platform.h"
#include "auth/protection.h"

namespace pairhub {

DerivationPool::~DerivationPool() {
    stop();
}

bool DerivationPool::start(int threads) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    try {
        for (int i = 0; i < std::max(1, threads); ++i) {
            workers_.emplace_back([this, i] { worker_main(i); });
        }
    } catch (const std::system_error&) {
        stop();
        return false;
    }
    return true;
}

void DerivationPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    std::map<std::string, std::deque<Queued>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queues_);
        turns_.clear();
    }
}

void DerivationPool::submit(const std::string& requester, Job job, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [queue, added] = queues_.try_emplace(requester);
        try {
            if (added) {
                turns_.push_back(requester);
            }
            queue->second.push_back(Queued{std::move(job), std::move(done)});
        } catch (...) {
            if (added) {
                if (!turns_.empty() && turns_.back() == requester) {
                    turns_.pop_back();
                }
                queues_.erase(queue);
            }
            throw;
        }
    }
    changed_.notify_one();
}

void DerivationPool::worker_main(int index) {
    if (index > 0) {
        platform::lower_thread_priority();
    }
    for (;;) {
        Queued next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
            if (stopping_) {
                return;
            }
            // The requester whose turn it is, with its queue; it goes to the back if it has more.
            const auto queue = queues_.find(turns_.front());
            next = std::move(queue->second.front());
            queue->second.pop_front();
            if (queue->second.empty()) {
                queues_.erase(queue);
                turns_.pop_front();
            } else {
                turns_.splice(turns_.end(), turns_, turns_.begin());
            }
        }
        if (before_each) {
            before_each();
        }
        Result result;
        try {
            if (next.job.expected_hash.empty()) {
                result.hash = hash_password(next.job.password, next.job.salt);
            } else {
                result.matches = password_matches(
                    CredentialEntry{next.job.salt, next.job.expected_hash}, next.job.password);
            }
        } catch (const std::exception&) {
            // Out of memory: a check fails, and a derivation gives no hash, which the hub takes
            // as a failure to protect.
            result = Result{};
        }
        next.done(std::move(result));
    }
}

int derivation_workers_for_machine() {
    // Zero when the system cannot tell.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, kMaxDerivationWorkers);
}

}  // namespace pairhub
