// A scratch folder, a package written from a builder description, and the
// conversion of it, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include "convert/convert.hpp"
#include "convert_support.hpp"

namespace kaldur::test {

class ConvertFixture : public ::testing::Test {
  protected:
    void SetUp() override { CapturedLog::instance().clear(); }

    std::filesystem::path write(const tsup::PackageSpec& spec, const std::string& name = "fw.img") {
        const auto path = dir_ / name;
        tsup::write_package(spec, path);
        return path;
    }

    tl::expected<ConvertResult, std::string> convert(const tsup::PackageSpec& spec,
                                                     ConvertOptions options) {
        options.firmware = write(spec);
        if (!options.output) options.output = dir_ / "out.bin";
        return convert_firmware(options);
    }

    // Converts and reads the output back; fails the test when the conversion fails.
    Bytes convert_ok(const tsup::PackageSpec& spec, ConvertOptions options) {
        auto r = convert(spec, std::move(options));
        if (!r) {
            ADD_FAILURE() << r.error();
            return {};
        }
        Bytes image = read_file(r->output);
        EXPECT_EQ(image.size(), r->size);
        return image;
    }

    static bool logged(logging::Level level, std::string_view message) {
        return CapturedLog::instance().has(level, message);
    }
    static std::vector<std::string> warnings() {
        return CapturedLog::instance().messages(logging::Level::Warn);
    }

    TempDir dir_;
};

}  // namespace kaldur::test
