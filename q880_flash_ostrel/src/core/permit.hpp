// A counting semaphore whose permits are held by RAII guards: taken without waiting (the page's
// scan, a flash job, an update installation) or waited for (the flash job's own scans).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace ostrel {

// Keeps the number of free permits under a mutex and lends each out as a move-only Guard, which
// gives it back once. Guards point to their Permit, so it must outlive them; it can be neither
// copied nor moved.
class Permit {
  public:
    class Guard {
      public:
        Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                // The permit already held goes back first, or it would be lost when owner_ is
                // overwritten.
                release();
                owner_ = o.owner_;
                o.owner_ = nullptr;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release() {
            if (owner_ != nullptr) owner_->give_back();
            // Cleared so that a later release, or the destructor, does not give the permit back
            // twice.
            owner_ = nullptr;
        }

      private:
        friend class Permit;
        explicit Guard(Permit* owner) : owner_(owner) {}
        Permit* owner_;
    };

    explicit Permit(std::size_t permits) : available_(permits) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    std::optional<Guard> try_acquire() {
        std::lock_guard lock(mutex_);
        if (available_ == 0) return std::nullopt;
        --available_;
        return Guard(this);
    }

    Guard acquire() {
        std::unique_lock lock(mutex_);
        // The condition is tested again after each wake-up, since another caller may have taken
        // the permit first.
        cv_.wait(lock, [this] { return available_ > 0; });
        --available_;
        return Guard(this);
    }

    std::optional<Guard> acquire_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // A permit that is free when time runs out is still taken.
        if (!cv_.wait_for(lock, timeout, [this] { return available_ > 0; })) return std::nullopt;
        --available_;
        return Guard(this);
    }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }

  private:
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            ++available_;
        }
        // Notified after unlocking, so the woken thread need not wait for this one's lock.
        cv_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t available_;
};

}  // namespace ostrel
