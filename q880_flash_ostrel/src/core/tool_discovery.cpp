/*
 * Looks for the external tools and firmware folders by building candidate paths in order of
 * preference and testing them on disk. DiscoveryPlaces is a snapshot of where to look; tool_status
 * and skipped_scan take one snapshot and use it for both tools, so both answers rest on the same
 * places. Only tool_status goes on to run the tools it found, to read their versions. Paths stay
 * in native form for lookup and launch and become text just for the report.
 */
#include "core/tool_discovery.hpp"

#include <cstdlib>
#include <system_error>

#include "core/build_settings.hpp"
#include "core/procguard.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ostrel {

DiscoveryPlaces DiscoveryPlaces::current(const AppHandle* app) {
    DiscoveryPlaces p;
    p.exe_dir = platform::exe_dir();
    // Without an app handle the resource folder stays unset, and the lookups leave out the
    // candidates under it.
    if (app != nullptr) p.resource_dir = app->resource_dir();
    p.working_dir = platform::current_dir();
    // Copied at once, because the pointer from getenv can become invalid when the environment
    // changes.
    if (const char* path = std::getenv("PATH")) p.path_var = std::string(path);
    for (auto s : build_settings::kDevCliFlasherPaths) p.dev_cli_flasher.emplace_back(s);
    for (auto s : build_settings::kDevAdbPaths) p.dev_adb.emplace_back(s);
    for (auto s : build_settings::kDevFirmwareDirs) p.dev_firmware_dirs.emplace_back(s);
    return p;
}

bool is_existing_file(const fs::path& p) {
    if (has_nul(p.native())) return false;
    std::error_code ec;
    // The error_code overload reports failure without throwing, so an unreadable or missing path
    // simply counts as no file. status follows symbolic links: a link to a regular file passes.
    auto st = fs::status(p, ec);
    return !ec && fs::is_regular_file(st);
}

bool is_existing_dir(const fs::path& p) {
    if (has_nul(p.native())) return false;
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::is_directory(st);
}

std::optional<fs::path> search_path(std::string_view name,
                                    const std::optional<std::string>& path_var) {
    if (!path_var) return std::nullopt;
    std::string_view rest(*path_var);
    for (;;) {
        const auto colon = rest.find(':');
        // Without a further colon the count is npos and the entry is the whole rest. For
        // "/usr/bin::bin:/opt/x" the folders searched are /usr/bin and /opt/x.
        const auto entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            fs::path candidate = fs::path(std::string(entry)) / std::string(name);
            if (is_existing_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Preference runs from the configured path through the program's folder, the resource folder, the
// working folder and the development paths to PATH. A configured path that is no existing file
// raises no error: the search goes on with the next candidate, so the tool found may differ from
// the one configured.
std::optional<fs::path> find_tool(Tool tool, std::string_view configured,
                                  const DiscoveryPlaces& places) {
    const std::string name(tool == Tool::CliFlasher ? kCliFlasherName : kAdbName);
    std::vector<fs::path> candidates;
    const auto trimmed = trim_unicode(configured);
    if (!trimmed.empty()) candidates.emplace_back(std::string(trimmed));
    if (places.exe_dir) {
        candidates.push_back(*places.exe_dir / "bin" / name);
        candidates.push_back(*places.exe_dir / name);
        candidates.push_back(*places.exe_dir / "resources" / "bin" / name);
    }
    if (places.resource_dir) {
        candidates.push_back(*places.resource_dir / "bin" / name);
        candidates.push_back(*places.resource_dir / name);
    }
    if (places.working_dir) {
        candidates.push_back(*places.working_dir / std::string(kShellProjectDir) / "bin" / name);
        candidates.push_back(*places.working_dir / "bin" / name);
    }
    const auto& dev = tool == Tool::CliFlasher ? places.dev_cli_flasher : places.dev_adb;
    candidates.insert(candidates.end(), dev.begin(), dev.end());
    for (const auto& c : candidates) {
        if (is_existing_file(c)) return c;
    }
    return search_path(name, places.path_var);
}

std::optional<fs::path> find_cli_flasher(const AppHandle* app, std::string_view configured) {
    return find_tool(Tool::CliFlasher, configured, DiscoveryPlaces::current(app));
}

std::optional<fs::path> find_adb(const AppHandle* app, std::string_view configured) {
    return find_tool(Tool::Adb, configured, DiscoveryPlaces::current(app));
}

namespace {
// Skips blank lines, so " \r\n\nadb 1.0\n" gives "adb 1.0". The result is a copy because the
// caller's text is a local that dies on return.
std::optional<std::string> first_line(std::string_view text) {
    while (!text.empty()) {
        const auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto t = trim_unicode(line);
        if (!t.empty()) return std::string(t);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> probe_tool_version(const fs::path& program, std::string_view arg,
                                              std::chrono::milliseconds limit) {
    platform::SpawnOptions opts;
    opts.program = program;
    opts.args = {std::string(arg)};
    auto run = run_guarded(std::move(opts), limit);
    if (!run) return std::nullopt;
    // Standard error is used when standard output has no bytes whatsoever; output of just a
    // newline is still the one read, and gives none. The lossy step makes the version valid UTF-8
    // for the page.
    const std::string text = lossy_utf8(run->out.empty() ? run->err : run->out);
    return first_line(text);
}

std::vector<fs::path> collect_default_firmware_dirs(const DiscoveryPlaces& places) {
    std::vector<fs::path> dirs;
    if (places.exe_dir && is_existing_dir(*places.exe_dir / "firmwares")) {
        dirs.push_back(*places.exe_dir / "firmwares");
    }
    if (places.resource_dir && is_existing_dir(*places.resource_dir / "firmwares")) {
        dirs.push_back(*places.resource_dir / "firmwares");
    }
    for (const auto& d : places.dev_firmware_dirs) {
        if (!is_existing_dir(d)) continue;
        bool listed = false;
        // Compared by spelling, not by what the disk holds, so "/a/b" and "/a/./b" count as two
        // folders.
        for (const auto& have : dirs) listed = listed || have.native() == d.native();
        if (!listed) dirs.push_back(d);
    }
    return dirs;
}

std::vector<fs::path> collect_default_firmware_dirs(const AppHandle* app) {
    return collect_default_firmware_dirs(DiscoveryPlaces::current(app));
}

// Blocks while the tools run: the two version queries follow one another, each with its own
// default limit of 10 seconds. A path without a version means that the tool was found but gave no
// usable answer; a tool not found leaves both fields empty.
ToolStatus tool_status(const AppHandle* app, const ToolSettings& settings) {
    const auto places = DiscoveryPlaces::current(app);
    ToolStatus st;
    if (auto cli = find_tool(Tool::CliFlasher, settings.kaldurcli_path, places)) {
        st.kaldurcli = path_text(*cli);
        st.kaldurcli_version = probe_tool_version(*cli, "--version");
    }
    if (auto adb = find_tool(Tool::Adb, settings.adb_path, places)) {
        st.adb = path_text(*adb);
        st.adb_version = probe_tool_version(*adb, "version");
    }
    for (const auto& d : collect_default_firmware_dirs(places)) {
        st.default_firmware_dirs.push_back(path_text(d));
    }
    return st;
}

DeviceScan skipped_scan(const AppHandle* app, const ToolSettings& settings, std::string status,
                        std::string reason) {
    const auto places = DiscoveryPlaces::current(app);
    DeviceScan s;
    s.kaldurcli_available =
        find_tool(Tool::CliFlasher, settings.kaldurcli_path, places).has_value();
    s.adb_available = find_tool(Tool::Adb, settings.adb_path, places).has_value();
    // Copies the reason; the move into `skip_reason` must come after it, or this field would
    // receive a moved-from string.
    s.raw_fel = reason;
    s.scan_status = std::move(status);
    s.skip_reason = std::move(reason);
    return s;
}

}  // namespace ostrel
