// Working folders that their process holds locked (flock on the folder itself) for as long as it
// uses them. A process that is killed, or that ends with _Exit while one of its tasks still
// works, leaves its folder behind; the lock tells such a folder from one in use, here or in
// another process, so a later clean-up can remove exactly the abandoned ones.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace ostrel::platform {

class LockedFolder {
  public:
    // Why no folder could be made: the step that failed and its errno (ENOENT for Kept: a
    // clean-up kept removing the new folder before it was locked).
    struct Error {
        enum class Step { Create, Open, Lock, Kept };
        Step step;
        int err;
    };

    // A new folder in `parent`, named `prefix` and 6 random letters or digits (a name that exists
    // is never taken), made with `mode` (less the umask) and locked. On a file system that locks
    // no folder it stays unlocked, and so no clean-up takes it.
    static tl::expected<LockedFolder, Error> create(const std::filesystem::path& parent,
                                                    std::string_view prefix, mode_t mode);

    LockedFolder(LockedFolder&& o) noexcept;
    LockedFolder& operator=(LockedFolder&&) = delete;
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;
    // Removes whatever stands under the folder's name (nothing once a rename moved it away),
    // then lets the lock go. Errors of the removal are ignored.
    ~LockedFolder();

    const std::filesystem::path& path() const { return path_; }
    // The open folder that carries the lock.
    int fd() const { return fd_.get(); }

  private:
    explicit LockedFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

// Whether `name` is `prefix` followed by exactly 6 letters or digits.
bool is_locked_folder_name(std::string_view name, std::string_view prefix);

// Removes the folders in `parent` named as LockedFolder::create names them with `prefix` that
// belong to this user and that no process holds locked; answers how many. Links are not
// followed. Errors are ignored: the next clean-up tries again.
std::size_t remove_abandoned_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace ostrel::platform
