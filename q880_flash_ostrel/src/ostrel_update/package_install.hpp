// Installing a verified update package on Linux. The package is the self-contained archive
// (gzip-compressed tar) with one top folder that holds the install tree: bin/, lib/, share/.
// It is unpacked into a fresh staging folder (mode 0700) beside the install prefix, then put in
// place with one atomic exchange of the two folders; the old tree is removed afterwards. A copy
// installed by the system's package manager, or a prefix this user cannot write, is refused
// before anything is written.
#pragma once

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

// The kind written in the tree's marker file; "unknown" without a readable one.
std::string read_package_kind(const std::filesystem::path& prefix);

// Where the running copy is installed: the folder above bin/.
std::filesystem::path running_install_prefix();

// Unpacks `archive` over `prefix` as described above. `archive_kind` is the word the update
// archive writes into its marker; the prefix must carry the same word.
tl::expected<void, std::string> install_package_archive(std::span<const std::uint8_t> archive,
                                                        const std::filesystem::path& prefix,
                                                        std::string_view archive_kind);

}  // namespace ostrel::ostrel_update
