// Installing an update archive over an install prefix: the new tree in place in one exchange,
// nothing changed by a refused package or prefix, and no staging folder left behind, also not
// for long by an install that was killed.
#include "ostrel_update/package_install.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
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

// Checks that an update archive replaces an install as a whole or leaves it untouched. Each test
// starts from an old install in a temporary folder, builds archives in memory, installs them over
// the prefix and then looks at the files and at the folder around the prefix, where staging
// folders would show. Refusals are checked by comparing snapshots taken before and after. The last
// tests cover staging folders: one in use is protected by a lock, and one whose install has died
// is removed by the next clean-up or install. The constant is the single top folder that a
// well-formed archive has.
const std::string kTop = "q880-flash-ostrel-1.2.0-linux-x86_64";

class PackageInstallTest : public ::testing::Test {
  protected:
    void SetUp() override { write_install(prefix_, "old program"); }

    // Uses the prefix of the fixture and the tgz kind. The default version is the one the trees
    // are expected to hold, so a test gives another only to change what is offered.
    std::string install(const std::vector<std::uint8_t>& archive,
                        std::string_view version = "1.2.0") {
        auto r = install_package_archive(archive, prefix_, "tgz", version);
        return r ? "ok" : r.error();
    }
    // Only the prefix is left beside it: no staging folder.
    std::vector<std::string> parent_entries() const {
        // The iterator also returns names that begin with a dot, so staging folders are seen. Its
        // order is not fixed: compare the whole list only when one name is expected.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    testing::TempDir dir_;
    // Built from dir_, so it has to stay declared after it; members are initialised in the order
    // of declaration.
    fs::path prefix_ = dir_ / "q880";
};

TEST_F(PackageInstallTest, NewTreeReplacesTheOldOne) {
    auto entries = install_tree(kTop, "new program");
    entries.push_back({kTop + "/share/applications/x.desktop", TarEntry::File, "[Desktop Entry]",
                       06777});  // set-id and world-write bits are dropped
    EXPECT_EQ(install(make_tgz(entries)), "ok");
    EXPECT_EQ(read_text(prefix_ / "bin/q880_flash_ostrel"), "new program");
    EXPECT_EQ(read_text(prefix_ / "bin/kaldurcli"), "kaldurcli of new program");
    // This file belongs to the old install alone. Its absence shows that the tree was exchanged
    // and not unpacked over the old one.
    EXPECT_FALSE(fs::exists(prefix_ / "share/old-only.txt"));
    EXPECT_EQ(fs::status(prefix_ / "bin/q880_flash_ostrel").permissions(), fs::perms(0755));
    // 06777 loses the set-id bits 06000 and the write bits 022 for group and others, which leaves
    // 0755.
    EXPECT_EQ(fs::status(prefix_ / "share/applications/x.desktop").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(prefix_).permissions(), fs::perms(0755));
    EXPECT_EQ(parent_entries(), std::vector<std::string>{"q880"});
    // The new tree must carry the mark as well, or the next update would refuse this prefix as not
    // installed from the archive.
    EXPECT_EQ(read_package_kind(prefix_), "tgz");
}

TEST_F(PackageInstallTest, AnInstallReachedThroughALinkKeepsTheLink) {
    fs::create_directory_symlink(prefix_, dir_ / "current");
    // The install is given the link, not the folder. The exchange has to act on the folder behind
    // it; otherwise a real folder would take the place of the link.
    auto r = install_package_archive(make_tgz(install_tree(kTop, "new program")), dir_ / "current",
                                     "tgz", "1.2.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / "current"));
    EXPECT_EQ(read_text(dir_ / "current/bin/q880_flash_ostrel"), "new program");
}

TEST_F(PackageInstallTest, RefusedPackagesChangeNothing) {
    const auto good = install_tree(kTop, "new program");
    // Both helpers work on a copy of the good tree, so a case differs from an installable archive
    // just by the entry added or left out.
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
    // Half of the compressed stream still begins like a gzip file, so the failure comes while
    // reading and not when the format is recognised.
    truncated.resize(truncated.size() / 2);
    // Pairs of an archive and the start of its expected error. They cover entry types, paths that
    // leave the tree, a second top folder, a repeated file, missing or wrong marks, a version that
    // differs from the offer, and data that cannot be read. The version must match as text:
    // 1.2.0+2 and v1.2.0 are both refused for an offered 1.2.0.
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
        // A validly signed archive of another version, offered as 1.2.0.
        {make_tgz(install_tree(kTop, "older program", "tgz", "1.1.0")),
         "the update package holds version 1.1.0, not the offered 1.2.0"},
        {make_tgz(install_tree(kTop, "newer program", "tgz", "1.2.0+2")),
         "the update package holds version 1.2.0+2, not the offered 1.2.0"},
        {make_tgz(install_tree(kTop, "odd program", "tgz", "v1.2.0")),
         "the update package holds version v1.2.0, not the offered 1.2.0"},
        {make_tgz(without("/version")),
         "the update package does not say which version it holds (no "
         "lib/q880-flash-ostrel/version)"},
        {make_tgz({{"lonely-file", TarEntry::File, "x"}}),
         "the update package's top entry is a file"},
        {make_tgz({}), "the update package is empty"},
        {{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
         "the update package cannot be read: Unrecognized archive format"},
        {truncated, "the update package cannot be read: truncated gzip input"},
    };
    // Taken of the folder around the prefix, so a leftover staging folder counts as a change too.
    const auto before = snapshot(dir_.path());
    for (const auto& [archive, expected] : cases) {
        const auto got = install(archive);
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
        // Compared after each case, because the cases share one prefix and the next one relies on
        // finding it unchanged.
        EXPECT_EQ(snapshot(dir_.path()), before) << expected;
    }
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(PackageInstallTest, OnlyAnArchiveInstallReplacesItself) {
    const auto archive = make_tgz(install_tree(kTop, "new program"));
    // Marks the existing install as coming from a deb package. The archive itself is good, so the
    // refusal comes from the prefix.
    write_install(prefix_, "deb program", "deb");
    EXPECT_EQ(install(archive), prefix_.string() +
                                    " was installed from a `deb` package; update it with the "
                                    "system's package manager");
    // A missing mark is refused as well, with its own message, so a folder that merely happens to
    // be at the prefix is not replaced.
    fs::remove(prefix_ / "lib/q880-flash-ostrel/package-kind");
    EXPECT_EQ(install(archive), prefix_.string() +
                                    " was not installed from the update archive, so it cannot be "
                                    "replaced (no lib/q880-flash-ostrel/package-kind there)");
    EXPECT_EQ(read_text(prefix_ / "bin/q880_flash_ostrel"), "deb program");
    // The message ends with the reason given by the system, so only its start is compared.
    EXPECT_TRUE(install_package_archive(archive, dir_ / "missing", "tgz", "1.2.0")
                    .error()
                    .starts_with("the install folder " + (dir_ / "missing").string() +
                                 " cannot be found: "));
}

TEST_F(PackageInstallTest, AnUnwritablePrefixIsRefusedUntouched) {
    const auto archive = make_tgz(install_tree(kTop, "new program"));
    const auto before = snapshot(dir_.path());
    // Stays in force until the test ends, so the install, the separate prefix check and the last
    // snapshot all run against the unwritable folder.
    testing::Unwritable guard(dir_.path());
    ASSERT_TRUE(guard.ok());
    const auto got = install(archive);
    EXPECT_TRUE(got.starts_with("the install folder " + prefix_.string() +
                                " is not writable by this user ("))
        << got;
    EXPECT_TRUE(
        got.ends_with("); a copy installed for all users is updated by whoever "
                      "installed it"))
        << got;
    // The prefix check on its own gives the same text as the full install, so a caller can refuse
    // early without a different message.
    EXPECT_EQ(check_install_prefix(prefix_, "tgz").error(), got);
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// A writable install in a folder that this user cannot write: still the install is named.
TEST_F(PackageInstallTest, AnUnwritableFolderAroundThePrefixIsRefusedUntouched) {
    const auto archive = make_tgz(install_tree(kTop, "new program"));
    const auto before = snapshot(dir_.path());
    // The second argument leaves the prefix itself writable. The exchange still needs write access
    // to the folder that holds it, so the install must fail there and name that folder.
    testing::Unwritable guard(dir_.path(), prefix_);
    ASSERT_TRUE(guard.ok());
    const auto got = install(archive);
    EXPECT_TRUE(got.starts_with("the install folder " + prefix_.string() +
                                " cannot be replaced by this user: the folder that holds it, " +
                                dir_.path().string() + ", is not writable ("))
        << got;
    EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(PackageInstallTest, OnlyStagingFoldersThatNoInstallHoldsAreRemoved) {
    const std::vector<std::string> abandoned = {".q880.update-AbC123", ".q880.update-000000"};
    // Near misses of the pattern, which is a dot, the name of the prefix, ".update-" and six
    // letters or digits: five characters, seven characters, a hyphen among six, another prefix
    // name, and no leading dot.
    const std::vector<std::string> kept = {".q880.update-AbC12", ".q880.update-AbC1234",
                                           ".q880.update-AbC-12", ".other.update-AbC123",
                                           "q880.update-AbC123"};
    for (const auto& name : abandoned) testing::write_file(dir_ / name / "new/bin/x", "x");
    for (const auto& name : kept) testing::write_file(dir_ / name / "file", "x");
    // A link with a staging name is not followed.
    testing::write_file(dir_ / "target/file", "x");
    // Link00 fits the pattern, so the name alone would allow removal; what protects the target is
    // that the entry is a link.
    fs::create_directory_symlink(dir_ / "target", dir_ / ".q880.update-Link00");
    // One held by a running install (here: a lock through another open description).
    testing::write_file(dir_ / ".q880.update-Held00/new/x", "x");
    // flock locks belong to the open file description. The clean-up opens the folder anew and so
    // meets this lock even though both run in one process.
    platform::UniqueFd held(
        ::open((dir_ / ".q880.update-Held00").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    // The count covers just the two abandoned folders; neither the link nor the locked folder is
    // part of it.
    EXPECT_EQ(remove_abandoned_staging(prefix_), abandoned.size());
    for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name / "file")) << name;
    EXPECT_TRUE(fs::exists(dir_ / "target/file"));
    EXPECT_TRUE(fs::exists(dir_ / ".q880.update-Held00/new/x"));
    // Once its install is gone, an install removes it before it stages its own tree.
    held.reset();
    EXPECT_EQ(install(make_tgz(install_tree(kTop, "new program"))), "ok");
    EXPECT_FALSE(fs::exists(dir_ / ".q880.update-Held00"));
    EXPECT_EQ(read_text(prefix_ / "bin/q880_flash_ostrel"), "new program");
}

// Global because the signal handler below is a lambda without captures, the only kind that
// converts to a plain function pointer.
int g_unpack_report_fd = -1;

// An install killed in the middle of its unpack: its staging folder is kept while the install
// still runs and goes with the next clean-up once it is dead.
TEST_F(PackageInstallTest, AnInstallKilledWhileItUnpacksLeavesNothingForLong) {
    auto entries = install_tree(kTop, "new program");
    // 2 MiB, twice the file size limit set in the child, so writing this file is sure to hit the
    // limit.
    entries.push_back({kTop + "/share/big.bin", TarEntry::File, std::string(2u << 20, 'x')});
    const auto archive = make_tgz(entries);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Writing past 1 MiB raises SIGXFSZ inside the unpack; the handler says so and waits
        // there for the kill.
        ::close(report[0]);
        // Set before the handler is installed, so the handler never sees -1.
        g_unpack_report_fd = report[1];
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            const char c = 'x';
            (void)!::write(g_unpack_report_fd, &c, 1);
            // The handler does not return, so the child stays inside the unpack with its staging
            // folder still held.
            for (;;) ::pause();
        };
        ::sigaction(SIGXFSZ, &sa, nullptr);
        const rlimit limit{1u << 20, 1u << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)install_package_archive(archive, prefix_, "tgz", "1.2.0");
        // Reached only if the install returns. _Exit skips destructors, so the child does not
        // delete the temporary folder that the parent still uses.
        std::_Exit(3);
    }
    ::close(report[1]);
    char c = 0;
    // Waits until the child reports from its handler. The parent has closed its own write end, so
    // if the child ends without reporting, read returns 0 instead of blocking for ever.
    const auto got = ::read(report[0], &c, 1);
    ::close(report[0]);
    // Collected while the child is still alive. The asserts on this list and on the report come
    // after the kill, since an early return here would leave the child waiting in its handler.
    std::vector<std::string> staging;
    for (const auto& name : parent_entries()) {
        if (name.starts_with(".q880.update-")) staging.push_back(name);
    }
    EXPECT_EQ(remove_abandoned_staging(prefix_), 0u);  // its install still runs
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child has been reaped its descriptors are closed and its lock is gone, which the
    // clean-up further down depends on.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 1) << "the install never reached its unpack";
    ASSERT_EQ(staging.size(), 1u);
    // SIGKILL gives the child no chance to tidy up, so the partly written file is still there.
    EXPECT_TRUE(fs::exists(dir_ / staging[0] / "new/share/big.bin"));
    // The unpack goes to the staging folder and the exchange comes after it, so the old install is
    // intact.
    EXPECT_EQ(read_text(prefix_ / "bin/q880_flash_ostrel"), "old program");

    // The same call that returned 0 above now removes the folder, as no process holds it any more.
    EXPECT_EQ(remove_abandoned_staging(prefix_), 1u);
    EXPECT_EQ(parent_entries(), std::vector<std::string>{"q880"});
}

}  // namespace
}  // namespace ostrel::ostrel_update
