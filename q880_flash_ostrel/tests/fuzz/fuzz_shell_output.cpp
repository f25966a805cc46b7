// Fuzz: the device's answers to the self-test's shell commands, taken as the shell runner hands
// them over (lossily decoded, trimmed), through every item's judgement into the item record the
// page receives. The readers never fail; the records must be valid JSON text.
#include <cstdint>
#include <string>

#include "fuzz_text_checks.hpp"
#include "hwtest/items.hpp"
#include "hwtest/parsers.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::hwtest;

void check(const ItemInfo& info, Judgement j) {
    fuzz::require(j.status == "pass" || j.status == "warn" || j.status == "fail" ||
                  j.status == "skip");
    fuzz::require_clean_json(to_json(make_item(info, std::move(j), {})));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(trim_unicode(lossy_utf8(fuzz::as_text(data, size))));

    const DispInfo disp = parse_disp_output(answer);
    fuzz::require(!disp.fps || disp.fps->find_first_not_of("0123456789.") == std::string::npos);

    check(kMemory, judge_memory(answer));
    check(kDisplay, judge_display(answer));
    if (auto skip = standby_unsupported(answer)) check(kStandby, std::move(*skip));
    check(kSdcard, judge_sdcard(answer));
    if (auto absent = factory_firmware_absent(answer)) {
        check(kFactory, std::move(*absent));
    } else {
        check(kFactory, judge_factory(answer, answer));
    }
    if (auto mp4 = judge_mp4(answer)) check(kMp4, std::move(*mp4));
    check(kAdbLink, judge_adb_link(answer, std::nullopt, 12).judgement);
    return 0;
}
