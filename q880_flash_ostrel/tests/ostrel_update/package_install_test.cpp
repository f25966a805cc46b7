// Installing an update archive over an install prefix: the new tree in place in one exchange,
// nothing changed by a refused package or prefix, and no staging folder left behind.
#include "ostrel_update/package_install.hpp"

#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace ostrel::ostrel_update {
namespace {

using testing::install_tree;
using testing::make_tgz;
using testing::read_text;
using testing::snapshot;
using testing::TarEntry;
using testing::write_install;
namespace fs = std::filesystem;

const std::string kTop = "q880-flash-ostrel-1.2.0-linux-x86_64";

class PackageInstallTest : public ::testing::Test {
  protected:
    void SetUp() override { write_install(prefix_, "old program"); }

    std::string install(const std::vector<std::uint8_t>& archive) {
        auto r = install_package_archive(archive, prefix_, "tgz");
        return r ? "ok" : r.error();
    }
    // Only the prefix is left beside it: no staging folder.
    std::vector<std::string> parent_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    testing::TempDir dir_;
    fs::path prefix_ = dir_ / "q880";
};

TEST_F(PackageInstallTest, NewTreeReplacesTheOldOne) {
    auto entries = install_tree(kTop, "new program");
    entries.push_back({kTop + "/share/applications/x.desktop", TarEntry::File, "[Desktop Entry]",
                       06777});  // set-id and world-write bits are dropped
    EXPECT_EQ(install(make_tgz(entries)), "ok");
    EXPECT_EQ(read_text(prefix_ / "bin/q880_flash_ostrel"), "new program");
    EXPECT_EQ(read_text(prefix_ / "bin/kaldurcli"), "kaldurcli of new program");
    EXPECT_FALSE(fs::exists(prefix_ / "share/old-only.txt"));
    EXPECT_EQ(fs::status(prefix_ / "bin/q880_flash_ostrel").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(prefix_ / "share/applications/x.desktop").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(prefix_).permissions(), fs::perms(0755));
    EXPECT_EQ(parent_entries(), std::vector<std::string>{"q880"});
    EXPECT_EQ(read_package_kind(prefix_), "tgz");
}

TEST_F(PackageInstallTest, AnInstallReachedThroughALinkKeepsTheLink) {
    fs::create_directory_symlink(prefix_, dir_ / "current");
    auto r = install_package_archive(make_tgz(install_tree(kTop, "new program")), dir_ / "current",
                                     "tgz");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / "current"));
    EXPECT_EQ(read_text(dir_ / "current/bin/q880_flash_ostrel"), "new program");
}

TEST_F(PackageInstallTest, RefusedPackagesChangeNothing) {
    const auto good = install_tree(kTop, "new program");
    auto plus = [&](TarEntry e) {
        auto v = good;
        v.push_back(std::move(e));
        return v;
    };
    auto without = [&](std::string_view suffix) {
        std::vector<TarEntry> v;
        for (const auto& e : good) {
            if (!e.path.ends_with(suffix)) v.push_back(e);
        }
        return v;
    };
    auto truncated = make_tgz(good);
    truncated.resize(truncated.size() / 2);
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {make_tgz(plus({kTop + "/bin/adb", TarEntry::Symlink, "/usr/bin/adb"})),
         "the update package holds a link or special file `" + kTop + "/bin/adb`"},
        {make_tgz(plus({kTop + "/bin/k2", TarEntry::Hardlink, kTop + "/bin/kaldurcli"})),
         "the update package holds a link or special file `" + kTop + "/bin/k2`"},
        {make_tgz(plus({kTop + "/../escape", TarEntry::File, "x"})),
         "the update package holds an unsafe path `" + kTop + "/../escape`"},
        {make_tgz(plus({"/etc/evil", TarEntry::File, "x"})),
         "the update package holds an absolute path `/etc/evil`"},
        {make_tgz(plus({"other-top/x", TarEntry::File, "x"})),
         "the update package holds more than one top folder"},
        {make_tgz(plus({kTop + "/bin/kaldurcli", TarEntry::File, "again"})),
         "cannot create `" + kTop + "/bin/kaldurcli`: File exists (os error 17)"},
        {make_tgz(without("bin/q880_flash_ostrel")),
         "the update package holds no bin/q880_flash_ostrel"},
        {make_tgz(without("package-kind")),
         "the update package is not marked as the `tgz` archive in "
         "lib/q880-flash-ostrel/package-kind"},
        {make_tgz(install_tree(kTop, "deb program", "deb")),
         "the update package is not marked as the `tgz` archive in "
         "lib/q880-flash-ostrel/package-kind"},
        {make_tgz({{"lonely-file", TarEntry::File, "x"}}),
         "the update package's top entry is a file"},
        {make_tgz({}), "the update package is empty"},
        {{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
         "the update package cannot be read: Unrecognized archive format"},
        {truncated, "the update package cannot be read: truncated gzip input"},
    };
    const auto before = snapshot(dir_.path());
    for (const auto& [archive, expected] : cases) {
        const auto got = install(archive);
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
        EXPECT_EQ(snapshot(dir_.path()), before) << expected;
    }
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(PackageInstallTest, OnlyAnArchiveInstallReplacesItself) {
    const auto archive = make_tgz(install_tree(kTop, "new program"));
    write_install(prefix_, "deb program", "deb");
    EXPECT_EQ(install(archive), prefix_.string() +
                                    " was installed from a `deb` package; update it with the "
                                    "system's package manager");
    fs::remove(prefix_ / "lib/q880-flash-ostrel/package-kind");
    EXPECT_EQ(install(archive), prefix_.string() +
                                    " was not installed from the update archive, so it cannot be "
                                    "replaced (no lib/q880-flash-ostrel/package-kind there)");
    EXPECT_EQ(read_text(prefix_ / "bin/q880_flash_ostrel"), "deb program");
    EXPECT_TRUE(install_package_archive(archive, dir_ / "missing", "tgz")
                    .error()
                    .starts_with("the install folder " + (dir_ / "missing").string() +
                                 " cannot be found: "));
}

TEST_F(PackageInstallTest, AnUnwritablePrefixIsRefusedUntouched) {
    const auto archive = make_tgz(install_tree(kTop, "new program"));
    const auto before = snapshot(dir_.path());
    testing::Unwritable guard(dir_.path());
    ASSERT_TRUE(guard.ok());
    const auto got = install(archive);
    EXPECT_TRUE(got.starts_with("the install folder " + dir_.path().string() +
                                " is not writable by this user ("))
        << got;
    EXPECT_TRUE(
        got.ends_with("); a copy installed for all users is updated by whoever "
                      "installed it"))
        << got;
    EXPECT_EQ(snapshot(dir_.path()), before);
}

}  // namespace
}  // namespace ostrel::ostrel_update
