// Installing a verified update package on Linux. The package is the self-contained archive
// (gzip-compressed tar) with one top folder that holds the install tree: bin/, lib/, share/.
// It is unpacked into a fresh staging folder (mode 0700) beside the install prefix, then put in
// place with one atomic exchange of the two folders; the old tree is removed afterwards. A copy
// installed by the system's package manager, or a prefix this user cannot write, is refused
// before anything is written. The installing process holds a lock on its staging folder, so a
// folder left by an install that was killed can be told from one in use and removed later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::ostrel_update {

// Paths inside an install tree.
inline constexpr std::string_view kProgramPath = "bin/q880_flash_ostrel";
// Each package records its kind here ("tgz" in the archive, "deb" in the Debian package).
inline constexpr std::string_view kPackageKindPath = "lib/q880-flash-ostrel/package-kind";
// And the program's version, so that a signed archive of one version cannot pass for another.
inline constexpr std::string_view kTreeVersionPath = "lib/q880-flash-ostrel/version";

// The kind written in the tree's marker file; "unknown" without a readable one.
std::string read_package_kind(const std::filesystem::path& prefix);

// Where the running copy is installed: the folder above bin/.
std::filesystem::path running_install_prefix();

// Why a tree of package kind `kind` (not the archive's) cannot replace itself: "<prefix> was
// installed from a `deb` package; update it with the system's package manager".
std::string package_kind_refusal(const std::filesystem::path& prefix, std::string_view kind);

// Whether the archive install could replace `prefix`: it exists, carries `archive_kind` in its
// marker, and this user may write both it and the folder that holds it.
tl::expected<void, std::string> check_install_prefix(const std::filesystem::path& prefix,
                                                     std::string_view archive_kind);

// Unpacks `archive` over `prefix` as described above. `archive_kind` is the word the update
// archive writes into its marker; the prefix must carry the same word. The archive's tree must
// name `version` as its own.
tl::expected<void, std::string> install_package_archive(std::span<const std::uint8_t> archive,
                                                        const std::filesystem::path& prefix,
                                                        std::string_view archive_kind,
                                                        std::string_view version);

// Removes the staging folders beside `prefix` that no running install holds (left by one that
// was killed); answers how many. Errors are ignored: the next install tries again.
std::size_t remove_abandoned_staging(const std::filesystem::path& prefix);

}  // namespace ostrel::ostrel_update
