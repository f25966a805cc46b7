// Where the program lives, and threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace ostrel::platform {

std::optional<std::filesystem::path> exe_path();
std::optional<std::filesystem::path> exe_dir();
// The installed program's resource folder: <prefix>/lib/<package name> beside <prefix>/bin.
std::optional<std::filesystem::path> resource_dir(const std::string& package_name);
std::optional<std::filesystem::path> current_dir();

// Runs `fn` on a new thread with the given stack size and name, and waits for it.
tl::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::string& name,
                                              const std::function<void()>& fn);

}  // namespace ostrel::platform
