#include "platform/locked_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;
// Attempts at a name before the folder's parent counts as full of such names.
constexpr int kNameAttempts = 1000;
// New folders that a clean-up may take away before they are locked, before giving up.
constexpr int kLockAttempts = 4;

UniqueFd open_folder_nofollow(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool lock_unsupported(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EBADF;
}

}  // namespace

tl::expected<LockedFolder, LockedFolder::Error> LockedFolder::create(const fs::path& parent,
                                                                     std::string_view prefix,
                                                                     mode_t mode) {
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kNameLetters.size() - 1);
    int removed_under_us = 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name(prefix);
        for (std::size_t i = 0; i < kRandomLetters; ++i) name += kNameLetters[pick(random)];
        LockedFolder folder{parent / name};
        if (::mkdir(folder.path_.c_str(), mode) != 0) {
            if (errno == EEXIST) {
                folder.path_.clear();
                continue;
            }
            const int err = errno;
            folder.path_.clear();
            return tl::unexpected(Error{Error::Step::Create, err});
        }
        // Between the mkdir and the lock a clean-up elsewhere may take the folder for an
        // abandoned one: it is then gone (or going), and another name is drawn.
        folder.fd_ = open_folder_nofollow(folder.path_);
        if (!folder.fd_) {
            const int err = errno;
            if (err != ENOENT) return tl::unexpected(Error{Error::Step::Open, err});
        } else {
            // Waits only while such a clean-up holds it: that one then removes it.
            while (::flock(folder.fd_.get(), LOCK_EX) != 0) {
                if (errno == EINTR) continue;
                // A file system that locks no folder (some network ones): the folder goes
                // unlocked, and clean-ups, which cannot lock it either, leave it alone.
                if (lock_unsupported(errno)) break;
                return tl::unexpected(Error{Error::Step::Lock, errno});
            }
            struct stat st {};
            if (::fstat(folder.fd_.get(), &st) == 0 && st.st_nlink > 0) return folder;
        }
        folder.path_.clear();
        if (++removed_under_us == kLockAttempts) {
            return tl::unexpected(Error{Error::Step::Kept, ENOENT});
        }
    }
    return tl::unexpected(Error{Error::Step::Create, EEXIST});
}

LockedFolder::LockedFolder(LockedFolder&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
    o.path_.clear();
}

LockedFolder::~LockedFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);  // does not follow links
}

bool is_locked_folder_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomLetters) return false;
    for (char c : name.substr(prefix.size())) {
        if (kNameLetters.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::size_t remove_abandoned_folders(const fs::path& parent, std::string_view prefix) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_locked_folder_name(path.filename().native(), prefix)) continue;
        const UniqueFd fd = open_folder_nofollow(path);
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || held.st_uid != ::geteuid()) continue;
        // Held by a process that still uses it, this one or another; or on a file system that
        // cannot tell.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The name must still be the folder that was locked: its owner may have renamed it
        // away (a finished download) and let the lock go meanwhile.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            continue;
        }
        std::error_code remove_ec;
        fs::remove_all(path, remove_ec);
        if (!remove_ec) ++removed;
    }
    return removed;
}

}  // namespace ostrel::platform
