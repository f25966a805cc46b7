// Fixtures of the self-update tests: archives made with libarchive, install trees, snapshots
// that show whether a tree changed, and a folder made unwritable for the test's user.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"

namespace ostrel::testing {

struct TarEntry {
    enum Kind { File, Dir, Symlink, Hardlink };
    std::string path;
    Kind kind = File;
    std::string content;  // file content, or a link's target
    int mode = 0644;
};

// A gzip-compressed tar (pax), the form of the update archive.
inline std::vector<std::uint8_t> make_tgz(const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<std::uint8_t> buffer(4 * 1024 * 1024);
    std::size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case TarEntry::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

// The entries of an install tree of `version` under one top folder.
inline std::vector<TarEntry> install_tree(const std::string& top, const std::string& program,
                                          const std::string& kind = "tgz",
                                          const std::string& version = "1.2.0") {
    return {
        {top + "/", TarEntry::Dir, "", 0755},
        {top + "/bin/", TarEntry::Dir, "", 0755},
        {top + "/bin/q880_flash_ostrel", TarEntry::File, program, 0755},
        {top + "/bin/kaldurcli", TarEntry::File, "kaldurcli of " + program, 0755},
        {top + "/lib/q880-flash-ostrel/package-kind", TarEntry::File, kind + "\n", 0644},
        {top + "/lib/q880-flash-ostrel/version", TarEntry::File, version + "\n", 0644},
    };
}

// Writes an install tree to disk, as an earlier install left it.
inline void write_install(const fs::path& prefix, const std::string& program,
                          const std::string& kind = "tgz") {
    write_file(prefix / "bin/q880_flash_ostrel", program, true);
    write_file(prefix / "bin/kaldurcli", "kaldurcli of " + program, true);
    write_file(prefix / "lib/q880-flash-ostrel/package-kind", kind + "\n");
    write_file(prefix / "lib/q880-flash-ostrel/version", "1.1.0\n");
    write_file(prefix / "share/old-only.txt", "from the old install");
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string fixture(const std::string& name) {
    return read_text(fs::path(OSTREL_UPDATE_FIXTURES) / name);
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Every entry below `root` with its type, mode and content: equal snapshots, unchanged tree.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string v = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) v += ":" + read_text(it->path());
        out[fs::relative(it->path(), root).string()] = v;
    }
    return out;
}

// Makes `folder` unwritable for this process until destroyed, but for `inner` (a folder inside
// it) when one is given: modes for an ordinary user; for root, whom modes do not stop, a
// read-only bind mount (and a writable one over `inner`) in a mount namespace of the test's own
// (call it while the test has no other threads).
class Unwritable {
  public:
    explicit Unwritable(const fs::path& folder, const fs::path& inner = {}) : folder_(folder) {
        if (::geteuid() != 0) {
            ::chmod(folder.c_str(), 0555);
            chmod_ = true;
            ok_ = true;
            return;
        }
        ok_ = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) == 0;
        mounted_ = ok_;
        if (ok_ && !inner.empty()) {
            ok_ = ::mount(inner.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                  ::mount(nullptr, inner.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
            inner_ = inner;
        }
    }
    ~Unwritable() {
        if (chmod_) ::chmod(folder_.c_str(), 0755);
        if (!inner_.empty()) ::umount2(inner_.c_str(), MNT_DETACH);
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

  private:
    fs::path folder_;
    fs::path inner_;
    bool ok_ = false;
    bool chmod_ = false;
    bool mounted_ = false;
};

}  // namespace ostrel::testing
