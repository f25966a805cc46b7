/*
 * Assembles the start-up context from build settings and fixed values, and ties the permission
 * table and the embedded page to it.
 */
#include "shell/context.hpp"

#include "core/build_settings.hpp"

namespace ostrel::shell {

ShellContext generated_context(const assets::EmbeddedAssets& assets) {
    ShellContext c;
    c.info.product_name = "Q880 Flash Ostrel";
    c.info.version = std::string(build_settings::kAppVersion);
    c.info.identifier = "com.talvo.q880.flashostrel";
    c.info.package_name = "q880-flash-ostrel";
    c.info.author = "TALVO";
    c.info.description = "TALVO Q880S3/S4 固件一键烧录与硬件自检工具";
    // The path brings its own leading slash, so the host setting must not end in one.
    c.info.updater.endpoints = {"https://" + std::string(build_settings::kUpdateHost) +
                                std::string(kUpdateManifestPath)};
    c.info.updater.pubkey = std::string(build_settings::kUpdatePubkey);
    c.info.updater.install_mode = "passive";
    c.window.label = "main";
    // Has no leading slash, whereas paths in the asset table start with one.
    c.window.page = "index.html";
    c.window.title = "Q880 Flash Ostrel — 固件烧录与硬件测试";
    c.window.width = 1260;
    c.window.height = 820;
    c.window.min_width = 1000;
    c.window.min_height = 680;
    c.permissions = PermissionTable(builtin_manifests(), builtin_capabilities());
    // Only the address is kept, so the assets must outlive the context.
    c.assets = &assets;
    return c;
}

}  // namespace ostrel::shell
