// The one piece of shared state that every command reaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/permit.hpp"
#include "core/tool_settings.hpp"

namespace ostrel {

// A mutex-guarded value shared by reference count (the job and its runner hold the same cell).
template <class T>
class SharedCell {
  public:
    explicit SharedCell(T v = T{}) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    // Runs `f` on the value with the lock held (for a step that must not overlap a change).
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

// A value under a mutex that is held only to copy or replace it whole.
template <class T>
class Locked : private SharedCell<T> {
  public:
    T copy() const { return this->get(); }
    void replace(T v) { this->set(std::move(v)); }
};

// The answer of a flash job or an update installation while the other (or another of its kind)
// holds the task permit.
inline constexpr std::string_view kTaskPermitBusyText = "烧录或更新正在进行，请等待当前任务结束";

struct AppState {
    std::shared_ptr<SharedCell<std::optional<std::uint32_t>>> flash_child_pid =
        std::make_shared<SharedCell<std::optional<std::uint32_t>>>();
    std::shared_ptr<SharedCell<bool>> cancel_requested = std::make_shared<SharedCell<bool>>(false);
    Permit scan_permit{1};
    std::atomic<bool> flashing{false};
    Locked<ToolSettings> tool_settings;
    Permit task_permit{1};
};

}  // namespace ostrel
