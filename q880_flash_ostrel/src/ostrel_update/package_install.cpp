/*
 * Replaces an installed program tree with the one packed in an archive held in memory. The install
 * first settles the real prefix and its permissions, sweeps leftover staging folders, then creates
 * its own locked one and unpacks into a "new" folder inside it. The unpacked tree must hold the
 * program, the right kind marker and the offered version, and is flushed to disk before it changes
 * places with the prefix. Until that change a failure leaves the installed tree as it was. Errors
 * travel back as ready-made text, so the first failing step decides the message.
 */
#include "ostrel_update/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "ostrel_update/semver.hpp"
#include "platform/files.hpp"
#include "platform/locked_folder.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace ostrel::ostrel_update {

namespace {

using platform::os_error_text;
using platform::UniqueFd;
using platform::write_all;
using Result = tl::expected<void, std::string>;

Result fail(std::string text) {
    return tl::unexpected(std::move(text));
}

// The error number is a parameter, so it is read from errno before the formatting here can change
// it.
Result fail_errno(std::string_view what, int err) {
    return tl::unexpected(fmt::format("{}: {}", what, os_error_text(err)));
}

// The staging folder: created, locked and, when the install ends however it ends, removed with
// whatever it holds before the lock goes. A folder of this name that nobody holds locked was
// left by an install that did not end (see remove_abandoned_staging).
std::string staging_prefix(const fs::path& prefix) {
    // For a prefix named tool this gives ".tool.update-". Creation and the later sweep of
    // leftovers both use this function, so a change here reaches both; folders staged under an
    // older pattern would no longer be found.
    return "." + prefix.filename().string() + ".update-";
}

tl::expected<platform::LockedFolder, std::string> create_staging(const fs::path& prefix) {
    // The folder is made in the prefix's own parent because a rename cannot cross file systems,
    // and mode 0700 keeps other users out of a half-unpacked tree.
    auto folder =
        platform::LockedFolder::create(prefix.parent_path(), staging_prefix(prefix), 0700);
    if (folder) return std::move(*folder);
    const auto [step, err] = folder.error();
    using Step = platform::LockedFolder::Error::Step;
    // The first three steps report the system error. Kept has no error number worth showing, so it
    // leaves the switch for the fixed message below.
    switch (step) {
        case Step::Create:
            return tl::unexpected(fmt::format("cannot create a staging folder beside {}: {}",
                                              path_text(prefix), os_error_text(err)));
        case Step::Open:
            return tl::unexpected(
                fmt::format("cannot open the staging folder: {}", os_error_text(err)));
        case Step::Lock:
            return tl::unexpected(
                fmt::format("cannot lock the staging folder: {}", os_error_text(err)));
        case Step::Kept:
            break;
    }
    return tl::unexpected(
        std::string("cannot keep a staging folder: it was removed under the install"));
}

// An entry's path as components below the archive's top folder; refused when it could leave
// the staging folder or names the top folder differently.
tl::expected<std::vector<std::string>, std::string> entry_components(std::string_view whole,
                                                                     std::string& top) {
    // The parsing below shortens `path`, while `whole` stays intact for the messages.
    std::string_view path = whole;
    // An entry without a path is refused here too, so the front() and back() calls meet a
    // non-empty text.
    if (path.empty() || path.front() == '/') {
        return tl::unexpected(
            fmt::format("the update package holds an absolute path `{}`", lossy_utf8(whole)));
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string> parts;
    // With `top` equal to "pkg", "pkg/bin/tool/" splits into pkg, bin and tool and the function
    // answers bin and tool. "pkg//x", "./pkg/x" and "pkg/../x" each produce a part that is
    // refused.
    for (;;) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return tl::unexpected(
                fmt::format("the update package holds an unsafe path `{}`", lossy_utf8(whole)));
        }
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    // The caller keeps `top` across entries: the first entry fixes the name and later ones must
    // repeat it.
    if (top.empty()) top = parts.front();
    if (parts.front() != top) {
        return tl::unexpected(std::string("the update package holds more than one top folder"));
    }
    // The top folder's own entry becomes an empty list, which unpack tests for.
    parts.erase(parts.begin());
    return parts;
}

// Opens (creating when missing) the folder `parts[0..count)` below `root` without following
// any link.
tl::expected<UniqueFd, std::string> open_folder(int root, const std::vector<std::string>& parts,
                                                std::size_t count) {
    // Starting from a duplicate gives the caller a descriptor it owns and leaves `root` open. With
    // a count of 0 the answer is simply that duplicate.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) return tl::unexpected(os_error_text(errno));
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        // A folder that exists already is fine, since several entries share parents and an archive
        // need not list a folder before its files. A regular file of that name also gives EEXIST,
        // but the O_DIRECTORY open below then fails.
        if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
            return tl::unexpected(fmt::format("cannot create the folder `{}`: {}",
                                              lossy_utf8(parts[i]), os_error_text(errno)));
        }
        // Each name is opened relative to the folder just reached, so O_NOFOLLOW guards every
        // component; on a whole path it would guard only the last one.
        UniqueFd next(
            ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return tl::unexpected(fmt::format("cannot open the folder `{}`: {}",
                                              lossy_utf8(parts[i]), os_error_text(errno)));
        }
        current = std::move(next);
    }
    return current;
}

// Unpacks the archive's top folder into the empty folder `root`. Only folders and regular
// files are accepted; their modes keep the execute bits and lose set-id, sticky and the write
// bits of group and others.
Result unpack(std::span<const std::uint8_t> bytes, int root) {
    // The deleter frees the reader on each of the many early returns below.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                             &archive_read_free);
    if (!a) return fail("out of memory");
    // Only gzip and tar are enabled, so a package in another format fails on opening or at its
    // first header.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // The reader works on the caller's bytes in place, so they must stay valid until the loop
    // ends.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(
            fmt::format("the update package cannot be read: {}", archive_error_string(a.get())));
    }
    std::string top;
    bool any = false;
    // One 256 KiB buffer serves all files, so memory use does not grow with the size of an entry.
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry, so it passes; any other code ends the install.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return fail(fmt::format("the update package cannot be read: {}",
                                    archive_error_string(a.get())));
        }
        // A missing path is turned into an empty one, which entry_components refuses; past that
        // check `raw_path` is not null.
        const char* raw_path = archive_entry_pathname(entry);
        auto parts = entry_components(raw_path ? raw_path : "", top);
        if (!parts) return fail(parts.error());
        const auto type = archive_entry_filetype(entry);
        // A tar hard link can carry the regular-file type, so the type test alone would let it
        // through.
        const bool hardlink = archive_entry_hardlink(entry) != nullptr;
        if (hardlink || (type != AE_IFREG && type != AE_IFDIR)) {
            return fail(fmt::format("the update package holds a link or special file `{}`",
                                    lossy_utf8(raw_path)));
        }
        // The top folder's own entry counts as well, so an archive with nothing else passes the
        // emptiness test and is refused later for lacking the program.
        any = true;
        const auto perm = static_cast<mode_t>(archive_entry_perm(entry));
        if (type == AE_IFDIR) {
            if (parts->empty()) continue;  // the top folder itself
            auto dir = open_folder(root, *parts, parts->size());
            if (!dir) return fail(dir.error());
            // Set explicitly because mkdirat is subject to the umask and the folder may already
            // exist. The owner keeps full access so that later entries can be created inside: 0555
            // becomes 0755, and 0777 becomes 0755 as well.
            if (::fchmod(dir->get(), (perm & 0755) | 0700) != 0) {
                return fail_errno("cannot set a folder's mode", errno);
            }
            continue;
        }
        // A file with no components below the top is named like the top folder itself and has no
        // place under `root`.
        if (parts->empty()) return fail("the update package's top entry is a file");
        auto dir = open_folder(root, *parts, parts->size() - 1);
        if (!dir) return fail(dir.error());
        // For example 0666 becomes 0644 and 04755 becomes 0755.
        const mode_t mode = (perm & 0755) | 0600;
        // O_EXCL makes a second entry for the same file an error instead of letting it overwrite
        // the first.
        UniqueFd out(::openat(dir->get(), parts->back().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) {
            return fail(
                fmt::format("cannot create `{}`: {}", lossy_utf8(raw_path), os_error_text(errno)));
        }
        for (;;) {
            // Zero marks the end of this entry's data. Warnings are negative too, so here, unlike
            // at the header, they fail the install.
            const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                return fail(fmt::format("the update package cannot be read: {}",
                                        archive_error_string(a.get())));
            }
            if (!write_all(out.get(),
                           std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                return fail_errno("cannot write an unpacked file", errno);
            }
        }
        // The mode given to openat was cut by the umask; this sets the intended one whatever the
        // umask is.
        if (::fchmod(out.get(), mode) != 0) return fail_errno("cannot set a file's mode", errno);
        // The contents must reach the disk before the exchange, or a power loss could leave the
        // prefix with empty or partial files.
        if (::fsync(out.get()) != 0) return fail_errno("cannot flush an unpacked file", errno);
        // Closed by hand because a destructor has no way to report an error from close.
        if (::close(out.release()) != 0) return fail_errno("cannot close an unpacked file", errno);
    }
    if (!any) return fail("the update package is empty");
    return {};
}

// Flushes every folder of the unpacked tree, so the exchange never publishes a tree whose
// entries are not yet on disk.
Result sync_folders(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> folders{root};
    // A failed step sets `ec` and ends the loop, so the test after it separates a complete listing
    // from a broken one. The iterator does not descend into linked folders by default.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    }
    if (ec) return fail_errno("cannot list the unpacked tree", ec.value());
    // File contents were flushed during unpacking; what remains are the folder entries that give
    // those files their names.
    for (const auto& f : folders) {
        UniqueFd fd(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) return fail_errno("cannot flush a folder", errno);
    }
    return {};
}

// A missing path, a folder and a symbolic link all answer false, because lstat looks at the link
// itself.
bool is_regular_file_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Takes the first word of the marker, so a trailing newline does not matter. The install calls it
// on the installed tree and again on the unpacked one.
std::string read_package_kind(const fs::path& prefix) {
    const fs::path marker = prefix / std::string(kPackageKindPath);
    if (!is_regular_file_nofollow(marker)) return "unknown";
    std::ifstream in(marker);
    std::string word;
    if (!(in >> word) || word.empty()) return "unknown";
    return word;
}

// For /opt/tool/bin the answer is /opt/tool. An empty path means that the program's folder could
// not be determined.
fs::path running_install_prefix() {
    auto dir = platform::exe_dir();
    return dir ? dir->parent_path() : fs::path();
}

std::string package_kind_refusal(const fs::path& prefix, std::string_view kind) {
    if (kind == "unknown") {
        return fmt::format(
            "{} was not installed from the update archive, so it cannot be replaced (no {} there)",
            path_text(prefix), kPackageKindPath);
    }
    return fmt::format(
        "{} was installed from a `{}` package; update it with the system's package manager",
        path_text(prefix), lossy_utf8(kind));
}

namespace {

// The checks of check_install_prefix; answers the real folder, so that a link to the install
// stays a link.
tl::expected<fs::path, std::string> installable_prefix(const fs::path& prefix_in,
                                                       std::string_view archive_kind) {
    std::error_code ec;
    // The parent folder and the staging name are derived from this path, so links and relative
    // parts have to be resolved first. A prefix that does not exist fails here.
    const fs::path prefix = fs::canonical(prefix_in, ec);
    if (ec) {
        return tl::unexpected(fmt::format("the install folder {} cannot be found: {}",
                                          path_text(prefix_in), ec.message()));
    }
    const std::string kind = read_package_kind(prefix);
    // An unmarked tree reads as "unknown", so it is refused here too unless that is the word asked
    // for.
    if (kind != archive_kind) return tl::unexpected(package_kind_refusal(prefix, kind));
    constexpr std::string_view kForAllUsers =
        "a copy installed for all users is updated by whoever installed it";
    // The exchange rewrites the prefix's ".." entry and both names in the folder that holds it.
    if (::faccessat(AT_FDCWD, prefix.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return tl::unexpected(
            fmt::format("the install folder {} is not writable by this user ({}); {}",
                        path_text(prefix), os_error_text(errno), kForAllUsers));
    }
    const fs::path parent = prefix.parent_path();
    // AT_EACCESS tests the effective user, whose rights the renames use; by default faccessat
    // tests the real one.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return tl::unexpected(
            fmt::format("the install folder {} cannot be replaced by this user: the folder that "
                        "holds it, {}, is not writable ({}); {}",
                        path_text(prefix), path_text(parent), os_error_text(errno), kForAllUsers));
    }
    return prefix;
}

// The version the unpacked tree names as its own, checked against the offered one.
Result check_tree_version(const fs::path& tree, std::string_view version) {
    const fs::path file = tree / std::string(kTreeVersionPath);
    // The word stays empty for a missing, linked, unreadable or blank file, and one message covers
    // them.
    std::string word;
    if (is_regular_file_nofollow(file)) {
        std::ifstream in(file);
        in >> word;
    }
    if (word.empty()) {
        return fail(fmt::format("the update package does not say which version it holds (no {})",
                                kTreeVersionPath));
    }
    auto parsed = SemVer::parse(word);
    // Texts are compared, so build metadata counts: a tree naming 1.1.0 does not pass for 1.1.0+2.
    // `version` must be in the form to_string produces; "v1.2.0" would not match.
    if (!parsed || parsed->to_string() != version) {
        return fail(fmt::format("the update package holds version {}, not the offered {}",
                                lossy_utf8(word), lossy_utf8(version)));
    }
    return {};
}

}  // namespace

// Runs the same checks as the install and drops the resolved path. The install repeats them,
// because the folder can change between the two calls.
tl::expected<void, std::string> check_install_prefix(const fs::path& prefix,
                                                     std::string_view archive_kind) {
    auto ok = installable_prefix(prefix, archive_kind);
    if (!ok) return tl::unexpected(ok.error());
    return {};
}

std::size_t remove_abandoned_staging(const fs::path& prefix_in) {
    std::error_code ec;
    // Staging names are built from the resolved prefix, so the sweep must resolve it as well or it
    // would look in another folder or for another name. The root folder has no name to build from
    // and gives 0.
    const fs::path prefix = fs::canonical(prefix_in, ec);
    if (ec || !prefix.has_filename()) return 0;
    return platform::remove_abandoned_folders(prefix.parent_path(), staging_prefix(prefix));
}

Result install_package_archive(std::span<const std::uint8_t> archive_bytes,
                               const fs::path& prefix_in, std::string_view archive_kind,
                               std::string_view version) {
    auto checked = installable_prefix(prefix_in, archive_kind);
    if (!checked) return fail(checked.error());
    const fs::path prefix = std::move(*checked);
    const fs::path parent = prefix.parent_path();
    // What an install that was killed left behind goes before a new one is made.
    remove_abandoned_staging(prefix);

    // This object must live until the function returns: it holds the lock, and its removal also
    // disposes of the old tree once that has been moved into it.
    auto staging = create_staging(prefix);
    if (!staging) return fail(staging.error());
    // The tree gets its own subfolder because the staging folder is closed to others, while the
    // folder that takes the prefix's place must be readable by them.
    if (::mkdirat(staging->fd(), "new", 0755) != 0) {
        return fail_errno("cannot create the staging folder", errno);
    }
    UniqueFd new_fd(::openat(staging->fd(), "new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // Sets 0755 whatever the umask took away; unpack leaves the mode of this top folder alone.
    if (!new_fd || ::fchmod(new_fd.get(), 0755) != 0) {
        return fail_errno("cannot prepare the staging folder", errno);
    }
    if (auto r = unpack(archive_bytes, new_fd.get()); !r) return r;

    const fs::path fresh = staging->path() / "new";
    // Catches a package that unpacks well but has another layout, before it can displace a working
    // install.
    if (!is_regular_file_nofollow(fresh / std::string(kProgramPath))) {
        return fail(fmt::format("the update package holds no {}", kProgramPath));
    }
    // Without the right marker the new tree would refuse the next update, since installable_prefix
    // reads the same file.
    if (read_package_kind(fresh) != archive_kind) {
        return fail(fmt::format("the update package is not marked as the `{}` archive in {}",
                                archive_kind, kPackageKindPath));
    }
    if (auto r = check_tree_version(fresh, version); !r) return r;
    // Comes after the checks, so a refused package costs no flushing, and before the exchange,
    // which must not get to disk ahead of the tree.
    if (auto r = sync_folders(fresh); !r) return r;

    // One atomic exchange: the prefix now holds the new tree, the staging folder the old one.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        // These two codes mean that the file system or the kernel lacks the exchange. Other
        // errors, such as missing permission, are reported at once.
        if (err != EINVAL && err != ENOSYS) {
            return fail(fmt::format("cannot put the new files in place at {}: {}",
                                    path_text(prefix), os_error_text(err)));
        }
        // A file system without the exchange: two renames, the old tree put back on failure.
        const fs::path old = staging->path() / "old";
        // A rename cannot replace a folder that has contents, so the old tree leaves first. Until
        // the next rename succeeds, nothing stands at the prefix.
        if (::rename(prefix.c_str(), old.c_str()) != 0) {
            return fail(fmt::format("cannot move the old files aside at {}: {}", path_text(prefix),
                                    os_error_text(errno)));
        }
        if (::rename(fresh.c_str(), prefix.c_str()) != 0) {
            // Saved first, because the rename that puts the old tree back may change errno.
            const int e = errno;
            ::rename(old.c_str(), prefix.c_str());
            return fail(fmt::format("cannot put the new files in place at {}: {}",
                                    path_text(prefix), os_error_text(e)));
        }
    }
    // Flushes the changed names in the parent folder. The new tree is already in place, so a
    // failure here does not turn the install into an error.
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd) ::fsync(parent_fd.get());
    return {};
}

}  // namespace ostrel::ostrel_update
