// Opening files that must be regular ones: whatever else a path names is refused at once, never
// waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::TempDir;

// A listening socket bound at `path`, for as long as it lives.
UniqueFd bind_socket(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
}

TEST(RegularFiles, AnythingButARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    ostrel::testing::write_file(dir / "report.md", "# ok\n");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
    fs::create_directory(dir / "folder");
    const UniqueFd socket = bind_socket(dir / "socket");
    struct Case {
        fs::path path;
        std::string described;  // empty: read
    } cases[] = {
        {dir / "report.md", ""},
        {dir / "pipe", "not a regular file (named pipe)"},
        {dir / "link-to-pipe", "not a regular file (named pipe)"},
        {dir / "socket", "not a regular file (socket)"},
        {"/dev/null", "not a regular file (character device)"},
        {dir / "folder", "Is a directory (os error 21)"},
        {dir / "missing", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // On a worker of its own: a pipe that is opened waits for a writer for good.
        auto read = std::async(std::launch::async, [&] { return read_regular_file(c.path); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << c.path << " held the reader";
        const auto got = read.get();
        if (c.described.empty()) {
            ASSERT_TRUE(got) << c.path << ": " << describe(got.error());
            EXPECT_EQ(*got, "# ok\n");
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(describe(got.error()), c.described) << c.path;
        }
        // For writing as well; a pipe without a reader would hold the writer.
        auto write = std::async(std::launch::async,
                                [&] { return open_regular_file(c.path, O_WRONLY | O_APPEND); });
        ASSERT_EQ(write.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << c.path << " held the writer";
        const auto opened = write.get();
        EXPECT_EQ(static_cast<bool>(opened), c.described.empty()) << c.path;
    }
    // A new file is a regular one; what is opened blocks as usual.
    auto created = open_regular_file(dir / "new.md", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created) << describe(created.error());
    EXPECT_TRUE(fs::is_regular_file(dir / "new.md"));
    EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace ostrel::platform
