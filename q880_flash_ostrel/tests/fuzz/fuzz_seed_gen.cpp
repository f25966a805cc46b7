// Writes the seed corpora of the desktop program's output and update fuzz targets into
// <root>/<target>/: the flasher's captured consoles and golden listings and reports, the scripted
// device's answers, and update manifests and signatures made from the signed test fixtures.
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "adb_test_server/q880_device.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        std::cerr << "cannot read " << p << "\n";
        std::exit(1);
    }
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A long capture in pieces of whole lines up to about 2 KiB, numbered: each run stays quick and
// every stage of the run still has a seed.
void put_in_pieces(const fs::path& dir, const std::string& name, const std::string& text) {
    std::size_t from = 0;
    for (int n = 0; from < text.size(); ++n) {
        std::size_t to = from + 2048 >= text.size() ? text.size() : text.rfind('\n', from + 2048);
        to = to == std::string::npos || to <= from ? std::min(text.size(), from + 2048) : to + 1;
        put(dir, name + "." + std::to_string(n), text.substr(from, to - from));
        from = to;
    }
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ostrel_fuzz_seed_gen <output root>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path kaldur_golden = KALDUR_GOLDEN_DIR;

    // The flasher's console as a pseudo terminal delivered it, and as plain standard output.
    for (const auto& e : fs::directory_iterator(OSTREL_FLASHER_GOLDEN_DIR)) {
        if (e.path().extension() == ".pty") {
            put_in_pieces(root / "flash_console", e.path().filename().string(), read(e.path()));
        }
    }
    for (const char* name : {"flash_fel_full.stdout", "flash_fes_broken.stdout"}) {
        put_in_pieces(root / "flash_console", name, read(kaldur_golden / name));
    }

    // The listings and reports as the scan and the inspection hand them over.
    for (const auto& e : fs::directory_iterator(kaldur_golden)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("scan_")) put(root / "device_listings", name, read(e.path()) + "\n");
        if (name.starts_with("inspect_")) put(root / "device_listings", name, read(e.path()));
    }
    // What Debian's adb client prints for the scripted server's devices.
    put(root / "device_listings", "adb_two",
        "List of devices attached\n"
        "20080411               device usb:1-1 product:q880s3 model:Q880S3_Display "
        "device:q880s3 transport_id:1\n"
        "20080413               unauthorized usb:1-3 transport_id:2\n\n");
    put(root / "device_listings", "adb_daemon",
        "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
        "List of devices attached\nQ880-0001\toffline\n\n");

    // The scripted Q880's answers to the self-test's commands.
    const adbtest::Device device = adbtest::q880_running_device("20080411");
    int n = 0;
    for (const auto& [command, responses] : device.commands) {
        for (const adbtest::Response& r : responses) {
            if (!r.step.out.empty())
                put(root / "shell_output", "answer" + std::to_string(n++), r.step.out);
        }
    }
    put(root / "shell_output", "adb_unauthorized",
        "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n");

    // Signatures as minisign wrote them, the public key, and the Base64 forms the manifest and
    // the setting carry.
    const fs::path fixtures = OSTREL_UPDATE_FIXTURES;
    for (const char* name : {"payload.bin.minisig", "payload.bin.legacy.minisig",
                             "payload.bin.other.minisig", "test.pub"}) {
        const std::string text = read(fixtures / name);
        put(root / "minisign", name, text);
        put(root / "minisign", std::string(name) + ".b64", base64(text));
    }

    const std::string sig = base64(read(fixtures / "payload.bin.minisig"));
    const std::string legacy = base64(read(fixtures / "payload.bin.legacy.minisig"));
    put(root / "update_manifest", "platforms",
        R"({"version":"v1.2.0","notes":"修复若干问题","pub_date":"2024-12-17T10:00:00Z",)"
        R"("platforms":{"linux-x86_64-tgz":{"url":"https://updates.example/q880/ostrel/1.2.0.tgz",)"
        R"("signature":")" +
            sig +
            R"("},"windows-x86_64-nsis":{"url":"https://updates.example/x.exe","signature":"c2ln"}}})");
    put(root / "update_manifest", "flat",
        R"({"name":"1.1.0+2","pub_date":"2024-12-17T10:00:00.25+08:00","url":"https://u.example/p.tgz",)"
        R"("signature":")" +
            legacy + R"("})");
    put(root / "update_manifest", "prerelease_fallback",
        R"({"version":"1.2.0-beta.1","notes":null,"platforms":{"linux-x86_64":)"
        R"({"url":"https://u.example/p","signature":")" +
            sig + R"("}}})");
    return 0;
}
