// A request to stop a flash run, made from another thread (the terminal
// interface's Ctrl+C). The engine looks at it between device requests and
// between the chunks of a download, never inside a transfer, so the device is
// not left halfway through a request.
#pragma once

#include <atomic>
#include <memory>

#include <tl/expected.hpp>

#include "flash/flash_error.hpp"

namespace kaldur {

// Copies share one flag.
class CancelFlag {
  public:
    void request() const { flag_->store(true); }
    bool requested() const { return flag_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Cancelled once a stop was asked for.
inline tl::expected<void, FlashError> cancel_point(const CancelFlag& cancel) {
    if (cancel.requested()) return tl::unexpected(FlashError::of(FlashError::Kind::Cancelled));
    return {};
}

}  // namespace kaldur
