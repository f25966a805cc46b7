#include "catalog/local_library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "catalog/app_keys.hpp"
#include "catalog/local_manifest.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFailedStatus = "failed";
constexpr std::string_view kDefaultBoard = "s3";

// One metadata query (links followed) answers existence, kind, size and time.
struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // whole seconds since 1970; 0 before it
};

FileFacts file_facts(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    FileFacts f;
    f.regular = S_ISREG(st.st_mode);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = st.st_mtim.tv_sec >= 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    return f;
}

bool is_existing_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec)) && !ec;
}

bool is_recognised_mode(std::string_view mode) {
    return mode == "keep_data" || mode == "bootA" || mode == "full_erase";
}

std::string without_img_suffixes(std::string name) {
    while (name.ends_with(".img")) name.resize(name.size() - 4);
    return name;
}

// The extension after the last dot that is not the name's first character, as `*.img` files
// are recognised whatever its ASCII case.
bool has_img_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return ascii_iequals(name.substr(dot + 1), "img");
}

struct Folder {
    const fs::path& path;
    std::string label;  // names the folder in ids and source_dir
    std::string text;   // the whole path as text
};

// An entry with the folder it came from and the name in its id, for making repeated ids unique.
struct Found {
    FirmwareListEntry entry;
    std::string folder_text;
    std::string name;
};

class LibraryScan {
  public:
    void folder(const fs::path& dir) {
        if (!is_existing_folder(dir)) return;
        const Folder folder{dir, folder_label(dir), path_text(dir)};
        std::unordered_set<std::string> manifest_images;
        manifest_entries(folder, manifest_images);
        loose_entries(folder, manifest_images);
    }

    std::vector<FirmwareListEntry> finish() {
        std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
            return compare_firmware_entries(a.entry, b.entry) < 0;
        });
        // The page selects by id. Two folders with the same last name holding files of the same
        // name would share one; such ids name the folder by its whole path instead.
        std::unordered_map<std::string, int> uses;
        for (const auto& f : found_) ++uses[f.entry.id];
        for (auto& f : found_) {
            if (uses[f.entry.id] > 1) f.entry.id = f.folder_text + "::" + f.name;
        }
        std::unordered_set<std::string> marked;
        std::vector<FirmwareListEntry> out;
        out.reserve(found_.size());
        for (auto& f : found_) {
            if (f.entry.app != kCustomAppKey) f.entry.is_latest = marked.insert(f.entry.app).second;
            out.push_back(std::move(f.entry));
        }
        return out;
    }

  private:
    // A path not seen before in this scan; the key folds ASCII case only.
    bool first_sighting(const std::string& path_text) {
        return seen_.insert(ascii_lower(path_text)).second;
    }

    void manifest_entries(const Folder& folder, std::unordered_set<std::string>& manifest_images) {
        // Only a regular file, opened without waiting on what the name holds: a named pipe
        // there would hold the listing (and its worker) for good.
        const auto text = platform::read_regular_file(folder.path / kManifestFileName);
        if (!text) return;
        // The reader refuses anything that is not UTF-8, so no separate check is needed.
        auto manifest = read_manifest_file(*text);
        if (!manifest || !manifest->applications) return;
        const std::string board =
            "Q880" + ascii_upper(manifest->board ? *manifest->board : kDefaultBoard);
        for (auto& app : *manifest->applications) {
            if (app.status == kFailedStatus || !app.image) continue;
            // Only a name inside this folder: a manifest from outside must not point a title
            // at any other file on the disk.
            if (!is_plain_file_name(*app.image)) continue;
            const fs::path image_path = folder.path / *app.image;
            const FileFacts facts = file_facts(image_path);
            if (!facts.regular) continue;
            std::string image_text = path_text(image_path);
            if (!first_sighting(image_text)) continue;
            manifest_images.insert(ascii_lower(*app.image));

            const AppMeta meta = lookup_app_meta(app.app);
            Found f;
            auto& e = f.entry;
            e.id = folder.label + "::" + *app.image;
            e.app = app.app;
            e.title = app.label && !is_blank(*app.label) ? *app.label : std::string(meta.title);
            e.description = meta.description;
            e.category = meta.category;
            e.icon = meta.icon;
            e.board = board;
            e.path = std::move(image_text);
            e.filename = *app.image;
            e.source_dir =
                app.panel && app.release ? *app.panel + " · " + *app.release : folder.label;
            e.size_bytes = app.image_bytes.value_or(facts.size);
            e.bootpkg_bytes = app.bootpkg_bytes;
            e.sha256 = std::move(app.image_sha256);
            e.freetype_enabled = app.freetype_enabled.value_or(true);
            e.recommended_mode = app.recommended_mode && is_recognised_mode(*app.recommended_mode)
                                     ? *app.recommended_mode
                                     : std::string(meta.recommended_mode);
            e.beginner_tip = app.beginner_tip ? *app.beginner_tip : std::string(meta.beginner_tip);
            const auto day_end = app.release ? release_day_end(*app.release) : std::nullopt;
            e.modified_ts = day_end.value_or(facts.modified);
            f.folder_text = folder.text;
            f.name = *app.image;
            found_.push_back(std::move(f));
        }
    }

    void loose_entries(const Folder& folder,
                       const std::unordered_set<std::string>& manifest_images) {
        std::error_code ec;
        fs::directory_iterator it(folder.path, ec);
        if (ec) return;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            if (!has_img_extension(path.filename().native())) continue;
            const FileFacts facts = file_facts(path);
            if (!facts.regular) continue;
            std::string name = path_text(path.filename());
            const std::string lower = ascii_lower(name);
            if (manifest_images.contains(lower)) continue;
            std::string text = path_text(path);
            if (!first_sighting(text)) continue;

            const std::string_view app = infer_app_key(lower);
            const AppMeta meta = lookup_app_meta(app);
            Found f;
            auto& e = f.entry;
            e.id = folder.label + "::" + name;
            e.app = app;
            e.title = app == kCustomAppKey ? without_img_suffixes(name) : std::string(meta.title);
            e.description = meta.description;
            e.category = meta.category;
            e.icon = meta.icon;
            e.board = lower.find("s4") != std::string::npos ? "Q880S4" : "Q880S3";
            e.path = std::move(text);
            e.filename = name;
            e.source_dir = folder.label;
            e.size_bytes = facts.size;
            e.freetype_enabled = true;
            e.recommended_mode = meta.recommended_mode;
            e.beginner_tip = meta.beginner_tip;
            e.modified_ts = facts.modified;
            f.folder_text = folder.text;
            f.name = std::move(name);
            found_.push_back(std::move(f));
        }
    }

    std::unordered_set<std::string> seen_;
    std::vector<Found> found_;
};

// Digits from s[i]: at least one, at most `width`; none when there is no digit.
std::optional<int> digits(std::string_view s, std::size_t& i, std::size_t width) {
    const std::size_t from = i;
    int v = 0;
    while (i < s.size() && i - from < width && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
    }
    if (i == from) return std::nullopt;
    return v;
}

}  // namespace

std::vector<FirmwareListEntry> list_local_firmwares(const std::vector<fs::path>& folders) {
    LibraryScan scan;
    for (const auto& dir : folders) scan.folder(dir);
    return scan.finish();
}

std::string folder_label(const fs::path& folder) {
    for (auto it = folder.end(); it != folder.begin();) {
        --it;
        const auto& part = it->native();
        if (part.empty() || part == ".") continue;
        if (part == ".." || part == "/") break;
        return path_text(*it);
    }
    return path_text(folder);
}

std::optional<std::uint64_t> release_day_end(std::string_view s) {
    using namespace std::chrono;
    std::size_t i = 0;
    // A year of up to four digits, or of any length behind an explicit sign.
    int sign = 1;
    std::size_t year_width = 4;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        sign = s[i++] == '-' ? -1 : 1;
        year_width = 6;  // beyond what the calendar holds; longer texts are no date
    }
    const auto y = digits(s, i, year_width);
    if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
    const auto m = digits(s, i, 2);
    if (!m || i >= s.size() || s[i++] != '-') return std::nullopt;
    const auto d = digits(s, i, 2);
    if (!d || i != s.size()) return std::nullopt;
    if (*y > static_cast<int>(year::max())) return std::nullopt;
    const year_month_day date{year{sign * *y}, month{static_cast<unsigned>(*m)},
                              day{static_cast<unsigned>(*d)}};
    if (!date.ok()) return std::nullopt;
    const auto days = sys_days(date).time_since_epoch().count();
    if (days < 0) return std::nullopt;
    return static_cast<std::uint64_t>(days) * 86400 + 86399;
}

}  // namespace ostrel::catalog
