// The pool that runs the task commands. It grows while every worker is busy (a flash job or a
// self-test holds its worker for minutes, and the page keeps scanning meanwhile) up to a cap,
// and keeps its threads for the life of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ostrel {

class WorkerPool {
  public:
    explicit WorkerPool(std::size_t max_workers = 64);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Workers are detached: a task that still runs at exit does not hold the exit up.
    ~WorkerPool() = default;

    void submit(std::function<void()> task);
    std::size_t workers() const;
    // Waits until no task is queued or running, at most `limit`; false when time ran out. For
    // whoever must tear down what the tasks use while the process goes on (tests).
    bool wait_idle(std::chrono::milliseconds limit);

  private:
    struct Shared;
    static void worker_loop(Shared* shared);
    Shared* shared_;  // outlives the pool: workers keep using it until the process ends
};

}  // namespace ostrel
