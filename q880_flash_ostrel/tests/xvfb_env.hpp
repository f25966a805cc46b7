// A private X server for the window tests: Xvfb on a display it picks itself (-displayfd), with
// the settings WebKit needs to render without a GPU. Test-only: the shipped program sets none
// of these.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace ostrel::testing {

class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        platform::SpawnOptions o;
        o.program = "/usr/bin/Xvfb";
        o.args = {"-displayfd",   "1",         "-screen", "0",
                  "1600x1000x24", "-nolisten", "tcp",     "-noreset"};
        o.stderr_mode = platform::Stdio::Null;
        o.kill_with_parent = true;
        auto child = platform::ChildProcess::spawn(o);
        ASSERT_TRUE(child) << "cannot start Xvfb: " << child.error();
        const std::string number = read_line(child->take_stdout());
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
        display_ = ":" + number;
        xvfb_.emplace(std::move(*child));
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Web storage of the page goes to a private folder.
        data_home_ = (std::filesystem::temp_directory_path() /
                      ("q880-desk-xdg-" + std::to_string(::getpid())))
                         .string();
        ::setenv("XDG_DATA_HOME", (data_home_ + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (data_home_ + "/cache").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        if (!data_home_.empty()) std::filesystem::remove_all(data_home_, ec);
        if (xvfb_) {
            xvfb_->kill();
            (void)xvfb_->wait();
        }
    }
    const std::string& display() const { return display_; }

  private:
    std::string display_;
    std::string data_home_;
    std::optional<platform::ChildProcess> xvfb_;
};

}  // namespace ostrel::testing
