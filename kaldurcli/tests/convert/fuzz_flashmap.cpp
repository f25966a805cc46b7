// Flash-map reader on arbitrary bytes: as a device tree blob (first byte even),
// or as a U-Boot item searched for an appended device tree (first byte odd).
#include <cstdint>
#include <cstdlib>

#include "convert/flashmap.hpp"
#include "fuzz_input.hpp"
#include "package_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        (void)kaldur::read_flashmap(body);
        return 0;
    }
    namespace tsup = q880::testsupport;
    tsup::PackageSpec spec;
    spec.items.push_back(tsup::PackageItem::bytes("12345678", "UBOOT_0000000000", "u-boot.fex",
                                                  tsup::Bytes(body.begin(), body.end())));
    const tsup::Bytes package = tsup::build_package_bytes(spec);
    q880::testsupport::MemFile file(package.data(), package.size());
    if (!file.ok()) return 0;
    kaldur::ImageReader reader;
    if (!kaldur::open_image(reader, file.path()))
        std::abort();  // the builder's package always opens
    (void)kaldur::find_flashmap(reader);
    return 0;
}
