#include "releases/firmware_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/app_keys.hpp"
#include "platform/files.hpp"
#include "platform/locked_folder.hpp"
#include "platform/process.hpp"

namespace ostrel::releases {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotListed = "找不到所选版本，请刷新在线固件目录";
constexpr std::string_view kLengthMismatch = "服务器返回的固件大小与清单不符";
constexpr std::string_view kTooLarge = "下载的固件大小超出发布清单";
constexpr std::string_view kCheckFailed = "固件文件头、大小或 SHA-256 校验失败";
constexpr std::string_view kHeaderMagic = "IMAGEWTY";
constexpr std::string_view kLocalBoard = "s3";
constexpr std::string_view kLocalPanel = "4.3 英寸 V2";
constexpr std::string_view kBeginnerTip =
    "仅适用 Q880S3 4.3 英寸 V2（ST7102 / ST7123，16 MB NOR）。分区布局一致时可用保留数据。"
    "首次切换分区布局前先备份，再确认烧录模式。";

std::string save_error(int err) {
    return fmt::format("无法保存固件：{}", platform::os_error_text(err));
}

std::string save_error(const std::error_code& ec) {
    return save_error(ec.value());
}

constexpr std::string_view kTempFolderPrefix = ".download-";

// The temporary folder: ".download-" and 6 random letters or digits, held locked while the
// download runs, so that one left by a program that ended mid-download can be told from one in
// use (in this process or another sharing the cache) and removed. Removed with whatever it holds
// when it goes, unless the rename took it away; errors of that removal are ignored.
tl::expected<platform::LockedFolder, std::string> make_temp_folder(const fs::path& parent) {
    auto folder = platform::LockedFolder::create(parent, kTempFolderPrefix, 0777);
    if (!folder) return tl::unexpected(save_error(folder.error().err));
    return std::move(*folder);
}

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 unavailable");
        }
    }
    void update(std::span<const char> data) {
        EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    }
    std::string finish_hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
        std::string hex;
        hex.reserve(2 * len);
        for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
        return hex;
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A new file with `content`, flushed to stable storage.
tl::expected<void, std::string> write_synced_file(const fs::path& path, std::string_view content) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(save_error(errno));
    if (!platform::write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
        return tl::unexpected(save_error(errno));
    }
    if (::close(fd.release()) != 0) return tl::unexpected(save_error(errno));
    return {};
}

// Makes a folder's entries (a new file in it, a rename into it) durable.
tl::expected<void, std::string> sync_folder(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return tl::unexpected(save_error(errno));
    return {};
}

const Image* choose_image(const Manifest& manifest, const DownloadRequest& request) {
    for (const auto& image : manifest.firmwares) {
        if (image.app == request.app_key && image.sha256 == request.sha256) return &image;
    }
    return nullptr;
}

// What one image transfer holds besides the current chunk.
struct Receiving {
    Receiving(const Image& i, const fs::path& dir, const DownloadProgress& p)
        : image(i), cache_dir(dir), progress(p) {}
    const Image& image;
    const fs::path& cache_dir;
    const DownloadProgress& progress;
    std::uint64_t received = 0;
    std::string header;  // the first 8 bytes
    Sha256 digest;
    std::optional<platform::LockedFolder> temp;
    platform::UniqueFd file;
    std::optional<std::string> error;  // why a callback stopped the transfer

    bool on_head(const http::Head& head) {
        if (head.content_length && *head.content_length != image.bytes) {
            error = std::string(kLengthMismatch);
            return false;
        }
        std::error_code ec;
        fs::create_directories(cache_dir, ec);
        if (ec) {
            error = save_error(ec);
            return false;
        }
        auto folder = make_temp_folder(cache_dir);
        if (!folder) {
            error = folder.error();
            return false;
        }
        temp.emplace(std::move(*folder));
        const fs::path image_path = temp->path() / image.file;
        file = platform::UniqueFd(
            ::open(image_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file) {
            error = save_error(errno);
            return false;
        }
        return true;
    }

    bool on_chunk(std::span<const char> chunk) {
        received += chunk.size();
        if (received > image.bytes) {
            error = std::string(kTooLarge);
            return false;
        }
        if (header.size() < kHeaderMagic.size()) {
            const auto take = std::min(kHeaderMagic.size() - header.size(), chunk.size());
            header.append(chunk.data(), take);
        }
        digest.update(chunk);
        if (!platform::write_all(file.get(), std::string_view(chunk.data(), chunk.size()))) {
            error = save_error(errno);
            return false;
        }
        if (progress) {
            // A page that dropped its channel does not stop the download, and nothing may unwind
            // through the HTTP client's callback.
            try {
                progress(received);
            } catch (const std::exception&) {
            }
        }
        return true;
    }
};

}  // namespace

std::size_t remove_abandoned_downloads(const fs::path& cache_dir) {
    return platform::remove_abandoned_folders(cache_dir, kTempFolderPrefix);
}

std::string local_manifest_json(const Image& image, std::string_view release) {
    // nlohmann::json keeps object keys in a std::map: ascending byte order at every level.
    nlohmann::json app = {
        {"app", image.app},
        {"beginner_tip", kBeginnerTip},
        {"freetype_enabled", image.app != catalog::app_key_table().usb_screen_key},
        {"image", image.file},
        {"image_bytes", image.bytes},
        {"image_sha256", image.sha256},
        {"label", image.label},
        {"panel", kLocalPanel},
        {"recommended_mode", "keep_data"},
        {"release", release},
    };
    nlohmann::json file = {{"applications", nlohmann::json::array({app})}, {"board", kLocalBoard}};
    return file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<void, std::string> download_firmware(const AppHandle& app, const CatalogConfig& config,
                                                  const DownloadRequest& request,
                                                  const DownloadProgress& progress) {
    auto client = build_http_client(config);
    if (!client) return tl::unexpected(client.error());
    auto manifest = fetch_release_manifest(*client, config, request.release);
    if (!manifest) return tl::unexpected(manifest.error());
    const Image* chosen = choose_image(*manifest, request);
    if (chosen == nullptr) return tl::unexpected(std::string(kNotListed));
    const Image& image = *chosen;
    auto cache_dir = firmware_cache_dir(config.local_data(app));
    if (!cache_dir) return tl::unexpected(cache_dir.error());
    if (is_image_downloaded(*cache_dir, image)) return {};
    // What downloads cut short by the program's end left behind goes first.
    remove_abandoned_downloads(*cache_dir);

    Receiving rx(image, *cache_dir, progress);
    const http::Request get{image_url(config, request.release, image.file)};
    auto done = client->get(
        get, [&](const http::Head& head) { return rx.on_head(head); },
        [&](std::span<const char> chunk) { return rx.on_chunk(chunk); });
    if (!done) {
        switch (done.error().kind) {
            case http::FailureKind::request:
            case http::FailureKind::status:
                return tl::unexpected(fmt::format("固件下载失败：{}", done.error().text));
            case http::FailureKind::body:
                return tl::unexpected(fmt::format("下载中断：{}", done.error().text));
            case http::FailureKind::aborted:
                return tl::unexpected(*rx.error);
        }
    }
    if (::fsync(rx.file.get()) != 0) return tl::unexpected(save_error(errno));
    if (::close(rx.file.release()) != 0) return tl::unexpected(save_error(errno));
    const std::string digest = rx.digest.finish_hex();
    if (rx.header != kHeaderMagic || rx.received != image.bytes || digest != image.sha256) {
        return tl::unexpected(std::string(kCheckFailed));
    }
    // A crash must not leave an entry whose manifest.json is empty or missing: the file and
    // the folder's entries are flushed before the rename, the cache folder after it.
    const fs::path& temp = rx.temp->path();
    if (auto w = write_synced_file(temp / kEntryManifestName,
                                   local_manifest_json(image, request.release));
        !w) {
        return w;
    }
    if (auto s = sync_folder(temp); !s) return s;
    const fs::path entry = *cache_dir / image.sha256;
    if (::rename(temp.c_str(), entry.c_str()) != 0) {
        const int err = errno;
        // Another download of the same image got there first.
        if (is_image_downloaded(*cache_dir, image)) return {};
        return tl::unexpected(save_error(err));
    }
    // The entry is in place and visible; a failure to flush the cache folder's listing cannot
    // be undone here and is not reported as a failed download.
    (void)sync_folder(*cache_dir);
    return {};
}

}  // namespace ostrel::releases
