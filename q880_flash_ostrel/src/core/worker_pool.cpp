/*
 * Runs queued tasks on detached threads that are started on demand up to a cap. Submitters,
 * waiters and workers meet in one shared block guarded by its mutex, and a worker counts as idle
 * while it waits for the queue to fill.
 */
#include "core/worker_pool.hpp"

#include <thread>

namespace ostrel {

struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle_cv;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    std::size_t max_workers = 0;
};

WorkerPool::WorkerPool(std::size_t max_workers) : shared_(new Shared) {
    shared_->max_workers = max_workers == 0 ? 1 : max_workers;
}

void WorkerPool::submit(std::function<void()> task) {
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(std::move(task));
        // Compares with the queue length, not with zero: if one worker is idle and two tasks
        // arrive before it wakes, the second sees 1 < 2 and starts another.
        if (shared_->idle < shared_->queue.size() && shared_->workers < shared_->max_workers) {
            // Counted under the lock, before the thread exists, so the cap holds and wait_idle
            // does not mistake a starting worker for an idle one.
            ++shared_->workers;
            start = true;
        }
    }
    if (start) {
        std::thread(&WorkerPool::worker_loop, shared_).detach();
    } else {
        shared_->cv.notify_one();
    }
}

bool WorkerPool::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle_cv.wait_for(lock, limit, [this] {
        return shared_->queue.empty() && shared_->idle == shared_->workers;
    });
}

std::size_t WorkerPool::workers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers;
}

void WorkerPool::worker_loop(Shared* shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->idle_cv.notify_all();
        shared->cv.wait(lock, [shared] { return !shared->queue.empty(); });
        --shared->idle;
        auto task = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        // Runs unlocked, so tasks work in parallel and may submit others. An exception leaving the
        // task would end the process.
        task();
        lock.lock();
    }
}

}  // namespace ostrel
