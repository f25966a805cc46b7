// A private local application-data folder for the catalogue and download tests, with its
// download cache, and an application handle to pass along.
#pragma once

#include <filesystem>
#include <string>

#include "core/host.hpp"
#include "core/worker_pool.hpp"
#include "releases/catalog_client.hpp"
#include "test_support.hpp"

namespace ostrel::testing {

class CacheFixture {
  public:
    CacheFixture() : app_(nullptr, AppInfo{}, std::nullopt, pool_) {}

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path local_data() const { return dir_.path() / "data"; }
    std::filesystem::path cache_dir() const { return local_data() / "firmware-cache"; }
    const AppHandle& app() const { return app_; }

    // The configuration with this folder as the local application-data folder.
    releases::CatalogConfig with_cache(releases::CatalogConfig config) const {
        const auto local = local_data();
        config.local_data = [local](const AppHandle&) { return releases::LocalDataDir(local); };
        return config;
    }

    // An entry folder as a download leaves it (the manifest's content is not looked at here).
    void add_entry(const std::string& sha256, const std::string& file,
                   const std::string& content) const {
        write_file(cache_dir() / sha256 / "manifest.json", R"({"board":"s3"})");
        write_file(cache_dir() / sha256 / file, content);
    }

  private:
    TempDir dir_;
    WorkerPool pool_;
    AppHandle app_;
};

}  // namespace ostrel::testing
