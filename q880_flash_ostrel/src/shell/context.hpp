// The compiled-in shell context: identity, the one window, updater settings, the permission
// set and the embedded page.
#pragma once

#include <string>

#include "core/host.hpp"
#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"

namespace ostrel::shell {

struct WindowConfig {
    std::string label;  // the label the permission set is bound to
    std::string page;   // document of the embedded table
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

struct ShellContext {
    AppInfo info;
    WindowConfig window;
    PermissionTable permissions;
    const assets::EmbeddedAssets* assets = nullptr;
    // No content-security policy is configured: the bundle's hash goes into none.
    bool content_security_policy = false;
};

// Builds the whole context; runs once at start-up on its own thread.
ShellContext generated_context(const assets::EmbeddedAssets& assets);

inline constexpr std::string_view kUpdateManifestPath = "/q880/ostrel/latest.json";

}  // namespace ostrel::shell
