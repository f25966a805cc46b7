// A tmux server of its own (own socket) with one 100 x 30 pane running a command
// through a script that records the exit code and the terminal settings before
// and after, then prints "PROGRAM-ENDED". Keys go in with send-keys, the screen
// comes back with capture-pane.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kaldur::test {

inline bool have_tmux() {
    return std::system("tmux -V > /dev/null 2>&1") == 0;
}

class TmuxPane {
  public:
    TmuxPane(const std::filesystem::path& dir, const std::string& command) : dir_(dir) {
        socket_ = "kaldur-tmux-" + std::to_string(::getpid());
        std::ofstream(dir_ / "run.sh") << "cd '" << dir_.string() << "'\n"
                                       << "stty -a > stty-before.txt\n"
                                       << command << "\n"
                                       << "echo $? > exit-code.txt\n"
                                       << "stty -a > stty-after.txt\n"
                                       << "echo PROGRAM-ENDED\n"
                                       << "exec sleep 600\n";
        started_ = tmux("new-session -d -x 100 -y 30 -s pane \"sh '" + (dir_ / "run.sh").string() +
                        "'\"") == 0;
    }
    ~TmuxPane() { (void)tmux("kill-server"); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }
    void keys(const std::string& keys) { ASSERT_EQ(tmux("send-keys -t pane " + keys), 0) << keys; }
    void literal(const std::string& text) {
        ASSERT_EQ(tmux("send-keys -t pane -l '" + text + "'"), 0) << text;
    }
    void resize(int width, int height) {
        ASSERT_EQ(tmux("resize-window -t pane -x " + std::to_string(width) + " -y " +
                       std::to_string(height)),
                  0);
    }
    std::string screen() const { return output_of(command("capture-pane -p -t pane")); }
    // A tmux format about the pane, such as "#{alternate_on}" or "#{cursor_flag}".
    std::string display(const std::string& format) const {
        return output_of(command("display-message -p -t pane '" + format + "'"));
    }

    // The screen once it shows `text` (a failed test and the last screen after `limit`, which
    // leaves room for a busy machine).
    std::string wait_for(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string s;
        while (std::chrono::steady_clock::now() < end) {
            s = screen();
            if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "timed out waiting for \"" << text << "\"; screen:\n" << s;
        return s;
    }

    // A file the script or the program left in the pane's folder.
    std::string file(const std::string& name) const {
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    static std::string output_of(const std::string& command) {
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) return out;
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
        return out;
    }
    std::string command(const std::string& args) const {
        return "env -u TMUX tmux -u -L " + socket_ + " -f /dev/null " + args;
    }
    int tmux(const std::string& args) const {
        return std::system((command(args) + " > /dev/null 2>&1").c_str());
    }

    std::filesystem::path dir_;
    std::string socket_;
    bool started_ = false;
};

}  // namespace kaldur::test
