// Runs work on the GLib main loop from any thread, in the order it was posted: both hosts run
// their page on that loop.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrel::shell {

// Instances come from create() alone, since weak_from_this() in post() needs a shared_ptr owner.
// Work still queued when the last owner lets go is never run.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    static std::shared_ptr<MainQueue> create() { return std::shared_ptr<MainQueue>(new MainQueue); }

    void post(std::function<void()> fn) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
            // One idle source serves a whole batch: three posts before the loop turns add one
            // source, and drain() runs all three.
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (!schedule) return;
        auto* self = new std::weak_ptr<MainQueue>(weak_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, self,
                        [](gpointer p) { delete static_cast<std::weak_ptr<MainQueue>*>(p); });
    }

  private:
    MainQueue() = default;
    static gboolean drain(gpointer data) {
        auto self = static_cast<std::weak_ptr<MainQueue>*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            // The queue is swapped out under the lock and run after it, so a function may itself
            // call post(); that work gets a new source.
            batch.swap(self->queue_);
            self->scheduled_ = false;
        }
        for (auto& fn : batch) fn();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

}  // namespace ostrel::shell
