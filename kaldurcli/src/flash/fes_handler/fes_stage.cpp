/*
 * Carries a device in FES mode from its first query to its last boot file, each step sending data
 * with dev_download and reading the outcome back with dev_verify_status. run_fes_stage sets the
 * order: the facts gathered first decide later which boot files are sent, and the partition list
 * that comes with the table is what the partition step writes. A failed request, an unusable
 * package or a cancellation ends the run with a FlashError. An erase flag, partition table or boot
 * file that the device merely does not confirm is logged as a warning and the run goes on.
 */
#include "flash/fes_handler/fes_stage.hpp"

#include <vector>

#include <fmt/format.h>

#include "firmware/sunxi_mbr.hpp"
#include "flash/device_access.hpp"
#include "flash/fes_handler/partition/download.hpp"
#include "flash/fes_handler/partition/partition_sink.hpp"
#include "flash/fes_handler/partition/progress.hpp"
#include "flash/fes_handler/partition/selection.hpp"
#include "flash/package_check.hpp"

namespace kaldur {

namespace {

using trelk::FesDataType;

// Wraps a transport error text as a UsbTransfer error. The kind matters later: write_partitions
// looks for it, together with the text, to recognise a device that has stopped answering.
// Returning tl::unexpected lets the same helper serve functions with different result types.
tl::unexpected<FlashError> usb(std::string text) {
    return tl::unexpected(FlashError::usb_transfer(std::move(text)));
}
tl::unexpected<FlashError> missing(FlashError::Kind kind) {
    return tl::unexpected(FlashError::of(kind));
}

// Boot files go to the storage's boot area (a few hundred KiB to a few MiB);
// one beyond this is refused before it is read into memory.
constexpr std::uint64_t kMaxBootFileSize = 32 << 20;

// A null entry passes, so absence is left for the caller to handle in its own way: Preboot is
// skipped, Boot1 and Boot0 end in their own not-found errors. The limit itself is still accepted:
// 33554432 bytes pass, 33554433 are refused.
tl::expected<void, FlashError> within_boot_limit(const ImageEntry* entry, std::string_view name) {
    if (entry == nullptr || entry->length <= kMaxBootFileSize) return {};
    return tl::unexpected(FlashError::invalid_firmware(fmt::format(
        "{} exceeds the {} byte limit ({} bytes)", name, kMaxBootFileSize, entry->length)));
}

// Raw replies of the device, kept as numbers because the choice of boot files depends on them. The
// zero defaults are also real values (normal boot file, NAND), so a zero here does not mean
// unknown; query_device hands the struct out only after both fields have been read.
struct DeviceFacts {
    std::uint32_t boot_file_type = 0;
    std::uint32_t storage_type = 0;
};

// The first failing request ends the stage, so the caller never sees half-filled facts. The flash
// size is only reported and does not become part of the result.
tl::expected<DeviceFacts, FlashError> query_device(const ProgressReporter& reporter,
                                                   trelk::TrelkDevice& device) {
    reporter.start_stage(FlashStage::QueryDevice);
    DeviceFacts facts;
    auto secure = dev_query_secure(device);
    if (!secure) return usb(secure.error());
    facts.boot_file_type = *secure;
    reporter.report_info(fmt::format("Boot mode: {}", boot_file_type_name(facts.boot_file_type)));
    auto storage = dev_query_storage(device);
    if (!storage) return usb(storage.error());
    facts.storage_type = *storage;
    reporter.report_info(fmt::format("Storage type: {}", storage_type_name(facts.storage_type)));
    auto sectors = dev_flash_size(device);
    if (!sectors) return usb(sectors.error());
    // With 512-byte sectors, 2048 of them make one MiB, so 15269888 sectors are shown as 7456 MB;
    // the integer division drops any remainder.
    reporter.report_info(fmt::format("Flash size: {} MB", *sectors / 2048));
    reporter.finish_stage();
    return facts;
}

// Sends the flag once, then asks for its status up to kEraseFlagVerifyAttempts times. Only a
// failed transfer is an error: a flag that stays unconfirmed gives a warning and the stage still
// finishes.
tl::expected<void, FlashError> write_erase_flag(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device, std::uint32_t value) {
    reporter.start_stage(FlashStage::Erasing);
    reporter.report_info("Downloading erase flag...");
    const std::array<std::uint8_t, 16> block = erase_flag_block(value);
    if (auto r = dev_download(device, block, 0, FesDataType::EraseFlag); !r) return usb(r.error());
    bool answered = false;
    for (int attempt = 1; attempt <= kEraseFlagVerifyAttempts; ++attempt) {
        reporter.report_debug(
            fmt::format("Verifying erase flag, attempt {}/{}", attempt, kEraseFlagVerifyAttempts));
        auto reply = dev_verify_status(device, kVerifyTagEraseFlag);
        if (!reply) return usb(reply.error());
        // An invalid reply carries no usable checksum result, so it is asked for again at once,
        // without a pause between attempts.
        if (!reply->valid()) {
            reporter.report_debug(fmt::format("Verify status: 0x{:04x}, retrying...", reply->flag));
            continue;
        }
        reporter.report_debug("Got CRC32 valid flag");
        // A valid reply is final whatever its media_crc: zero confirms the flag, and a nonzero
        // value is logged but not asked for again. The table check in write_mbr differs, as it
        // keeps polling on a nonzero value.
        if (reply->media_crc == 0) {
            reporter.report_info("Erase flag verified successfully");
        } else {
            reporter.report_error(
                fmt::format("Erase flag verify failed: media_crc=0x{:08x}", reply->media_crc));
            reporter.report_warn("Erase flag verification not confirmed, continuing...");
        }
        answered = true;
        break;
    }
    // Reached with answered still false only when every attempt brought an invalid reply; the
    // nonzero checksum case has already given this warning inside the loop.
    if (!answered) reporter.report_warn("Erase flag verification not confirmed, continuing...");
    reporter.report_success("Erase flag downloaded");
    reporter.finish_stage();
    return {};
}

// Settles which partitions will be flashed before the table is sent, so a rejected selection or a
// failed UBIFS setup leaves the device without the new table. The returned list is what
// write_partitions works through, and it may be empty.
tl::expected<std::vector<FlashPartition>, FlashError> write_mbr(
    const ProgressReporter& reporter, trelk::TrelkDevice& device, const ImageReader& package,
    const FlashOptions& options, const DeviceFacts& facts, const FlashClock& clock) {
    reporter.start_stage(FlashStage::WritingMbr);
    auto run_mbr = load_run_mbr(package, options);
    if (!run_mbr) return tl::unexpected(run_mbr.error());
    const std::vector<std::uint8_t>& mbr_bytes = run_mbr->bytes;
    // Points into run_mbr, which therefore has to stay alive and unmoved for as long as mbr is
    // used.
    const SunxiMbr* mbr = &run_mbr->table;
    reporter.report_info(fmt::format("Found {} partitions in MBR", mbr->count));

    std::vector<FlashPartition> chosen;
    // With a custom table the partitions come from the caller's external list, checked against
    // that table, and a mismatch can end the run. Otherwise they are selected from the package
    // according to the options.
    if (options.custom_mbr) {
        auto checked =
            check_external_partitions(mbr->partitions, options.custom_mbr->external_partitions);
        if (!checked) return tl::unexpected(checked.error());
        chosen = std::move(*checked);
    } else {
        chosen = select_partitions(reporter, package, mbr->partitions, options);
    }
    if (auto r = configure_ubifs(reporter, device, package, chosen, facts.storage_type); !r) {
        return tl::unexpected(r.error());
    }

    reporter.report_info(fmt::format("Downloading MBR ({} bytes)...", mbr_bytes.size()));
    // Last check before the bytes leave the host: an invalid table is refused here instead of
    // being sent to the device.
    if (!mbr_is_valid(mbr_bytes))
        return tl::unexpected(FlashError::invalid_firmware("Invalid MBR"));
    if (auto r = dev_download(device, mbr_bytes, 0, FesDataType::Mbr); !r) return usb(r.error());
    bool verified = false;
    // The pause comes before each request, the first included, so the device has time to process
    // the table; five attempts add at most 500 ms of pauses. Both an invalid reply and a nonzero
    // media_crc lead to another attempt, while a failed transfer ends the stage.
    for (int attempt = 1; attempt <= kMbrVerifyAttempts && !verified; ++attempt) {
        clock.sleep(kMbrVerifyPause);
        auto reply = dev_verify_status(device, kVerifyTagMbr);
        if (!reply) return usb(reply.error());
        verified = reply->valid() && reply->media_crc == 0;
    }
    if (verified) {
        reporter.report_success("MBR verified successfully");
    } else {
        reporter.report_warn("MBR verification not confirmed, continuing...");
    }
    reporter.finish_stage();
    return chosen;
}

// Brackets the partition downloads with flash access on and off. Apart from a device that has
// stopped answering, every way out of the loop, cancellation included, passes through the
// switch-off, and an error from the loop takes precedence over one from switching off.
tl::expected<void, FlashError> write_partitions(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device,
                                                const ImageReader& package,
                                                const FlashOptions& options,
                                                const std::vector<FlashPartition>& chosen,
                                                const FlashClock& clock) {
    reporter.start_stage(FlashStage::FlashingPartitions);
    reporter.set_total_bytes(partitions_total_size(chosen));
    PartitionProgress progress = partition_progress_new(reporter);
    reporter.report_info(fmt::format("Flashing {} partitions...", chosen.size()));
    reporter.report_info("Turning on flash access...");
    // If access cannot be turned on, the stage ends before any partition data is sent and no
    // switch-off is attempted.
    if (auto r = dev_flash_access(device, true); !r) return usb(r.error());
    progress.reset();

    DevicePartitionSink sink(device, progress, options.cancel, clock);
    PartitionDownloadContext ctx{reporter, package, sink, progress, options.verify};
    // The first partition that fails, by its transfer or by a checksum the device
    // does not confirm, ends the loop; the stage then ends with its error.
    tl::expected<void, FlashError> outcome;
    for (const FlashPartition& partition : chosen) {
        // Checked before each partition. A cancellation leaves the loop through break and not
        // return, so flash access is still turned off below.
        outcome = cancel_point(options.cancel);
        if (!outcome) break;
        outcome = download_partition(ctx, partition);
        if (!outcome) break;
    }

    // A device that left a request unanswered until the transfer time-out is not
    // listening any more: asking it to turn flash access off would only wait out
    // the time-out a second time before the failure is reported.
    if (!outcome && outcome.error().is(FlashError::Kind::UsbTransfer) &&
        is_transfer_timeout(*outcome.error().text(), sink.last_request_time())) {
        reporter.report_warn("Flash access not turned off: the device stopped responding");
        return outcome;
    }
    reporter.report_info("Turning off flash access...");
    // Taken right before the request, so that the time it took can help tell a time-out from a
    // quick refusal.
    const SteadyTime asked = clock.now();
    if (auto r = dev_flash_access(device, false); !r) {
        // A quick failure to switch off is only a warning, and the boot files are still written if
        // all partitions succeeded. If a partition had already failed, its error is kept and
        // returned below.
        reporter.report_warn(fmt::format("Failed to turn off flash access: {}", r.error()));
        // The same holds for this request: the boot files would wait as long again.
        if (outcome && is_transfer_timeout(r.error(), clock.now() - asked)) return usb(r.error());
    }
    if (!outcome) return outcome;
    reporter.report_success(
        fmt::format("All partitions flashed ({} bytes written)", progress.bytes_done()));
    reporter.finish_stage();
    return {};
}

// Sends Preboot, Boot1 and Boot0 in that order, so a missing or oversized Boot1 ends the stage
// before Boot0 is touched. Preboot may be absent from the package; Boot1 is required once
// boot1_item names one, and Boot0 is always required. Each size is checked on the package entry
// before the data is read into memory.
tl::expected<void, FlashError> write_boot_files(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device,
                                                const ImageReader& package,
                                                const DeviceFacts& facts) {
    reporter.start_stage(FlashStage::WritingBoot);
    reporter.report_info("Downloading Preboot/Boot0/Boot1...");

    if (const auto sub = preboot_subtype(facts.boot_file_type)) {
        reporter.report_debug(fmt::format("Looking for Preboot: {}", *sub));
        if (const ImageEntry* entry = find_entry_by_subtype(package, *sub); entry == nullptr) {
            reporter.report_debug(fmt::format("Preboot not found: {}, skipping", *sub));
        } else {
            if (auto r = within_boot_limit(entry, "Preboot"); !r) return r;
            auto data = read_entry_by_subtype(package, *sub);
            if (!data) return tl::unexpected(FlashError::packer(data.error()));
            reporter.report_info(
                fmt::format("Downloading Preboot: {} ({} bytes)", *sub, data->size()));
            if (auto r = dev_download(device, *data, 0, FesDataType::Preboot); !r)
                return usb(r.error());
            if (auto r = verify_boot_file(reporter, device, "Preboot", kVerifyTagPreboot); !r)
                return r;
        }
    }

    // No item for this combination of boot file type and storage means that Boot1 is not needed,
    // and the step is passed over without an error.
    if (const auto boot1 = boot1_item(facts.boot_file_type, facts.storage_type)) {
        reporter.report_debug(
            fmt::format("Looking for Boot1: {}/{}", boot1->main_type, boot1->sub_type));
        if (auto r =
                within_boot_limit(find_entry(package, boot1->main_type, boot1->sub_type), "Boot1");
            !r) {
            return r;
        }
        auto data = read_entry(package, boot1->main_type, boot1->sub_type);
        if (!data) {
            reporter.report_debug(fmt::format("Boot1 not found: {}/{} - {}", boot1->main_type,
                                              boot1->sub_type, data.error().message()));
            return missing(FlashError::Kind::Boot1NotFound);
        }
        reporter.report_info(fmt::format("Downloading Boot1: {}/{} ({} bytes)", boot1->main_type,
                                         boot1->sub_type, data->size()));
        if (auto r = dev_download(device, *data, 0, FesDataType::Boot1); !r) return usb(r.error());
        if (auto r = verify_boot_file(reporter, device, "Boot1", kVerifyTagBoot1); !r) return r;
    }

    const BootItem boot0 = boot0_item(facts.boot_file_type, facts.storage_type);
    reporter.report_debug(fmt::format("Looking for Boot0: {}/{}", boot0.main_type, boot0.sub_type));
    if (auto r = within_boot_limit(find_entry(package, boot0.main_type, boot0.sub_type), "Boot0");
        !r) {
        return r;
    }
    auto data = read_entry(package, boot0.main_type, boot0.sub_type);
    if (!data) {
        const auto fallback = boot0_fallback(facts.boot_file_type);
        // The fallback depends on the boot file type alone. It is tried after any failed read of
        // the first choice, and only when it names a different item, since the same one would just
        // fail again. It has to pass the size limit as well.
        if (fallback && *fallback != boot0) {
            if (auto r = within_boot_limit(
                    find_entry(package, fallback->main_type, fallback->sub_type), "Boot0");
                !r) {
                return r;
            }
            data = read_entry(package, fallback->main_type, fallback->sub_type);
        }
    }
    // Tests the result of whichever read came last, so it is reached with data when either the
    // first choice or the fallback could be read.
    if (!data) {
        reporter.report_debug(fmt::format("Boot0 not found: {}/{} - {}", boot0.main_type,
                                          boot0.sub_type, data.error().message()));
        return missing(FlashError::Kind::Boot0NotFound);
    }
    reporter.report_info(fmt::format("Downloading Boot0: {}/{} ({} bytes)", boot0.main_type,
                                     boot0.sub_type, data->size()));
    if (auto r = dev_download(device, *data, 0, FesDataType::Boot0); !r) return usb(r.error());
    if (auto r = verify_boot_file(reporter, device, "Boot0", kVerifyTagBoot0); !r) return r;

    reporter.report_success("Preboot/Boot0/Boot1 downloaded");
    reporter.finish_stage();
    return {};
}

}  // namespace

// In this stage the name is only for the log; the boot files are chosen from the number itself, so
// an unknown type does not stop the run here.
std::string_view boot_file_type_name(std::uint32_t boot_file_type) {
    switch (boot_file_type) {
        case 0:
            return "Normal Boot File";
        case 1:
            return "TOC Boot File";
        case 2:
            return "Reserved Boot File 0";
        case 3:
            return "Reserved Boot File 1";
        case 4:
            return "Boot Package File";
        default:
            return "Unknown Boot File Type";
    }
}

std::string_view storage_type_name(std::uint32_t storage_type) {
    switch (storage_type) {
        case 0:
            return "NAND";
        case 1:
            return "SD Card";
        case 2:
            return "eMMC";
        case 3:
            return "SPI NOR";
        case 4:
            return "eMMC3";
        case 5:
            return "SPI NAND";
        case 6:
            return "SD1";
        case 7:
            return "eMMC0";
        case 8:
            return "UFS";
        default:
            return "Auto";
    }
}

// An empty result and zero differ: KeepData yields 0 and the flag is still sent, whereas Partition
// yields nothing and the step is skipped. Callers must test for presence, not for a nonzero value.
std::optional<std::uint32_t> erase_value(FlashMode mode) {
    switch (mode) {
        case FlashMode::Partition:
            return std::nullopt;
        case FlashMode::KeepData:
            return 0;
        case FlashMode::PartitionErase:
            return 1;
        case FlashMode::FullErase:
            return 0x12;
    }
    // Reached only by a value outside the listed modes, which is treated like partition mode: no
    // erase flag is written.
    return std::nullopt;
}

// Stores the value in little-endian order whatever the host's byte order, and leaves the other
// twelve bytes zero. FullErase, 0x12, becomes 12 00 00 00 followed by zeros.
std::array<std::uint8_t, 16> erase_flag_block(std::uint32_t value) {
    std::array<std::uint8_t, 16> block{};
    block[0] = static_cast<std::uint8_t>(value);
    block[1] = static_cast<std::uint8_t>(value >> 8);
    block[2] = static_cast<std::uint8_t>(value >> 16);
    block[3] = static_cast<std::uint8_t>(value >> 24);
    return block;
}

// Only a failed request is returned as an error. The reply's media_crc is not looked at, so
// "verified" here rests on the valid flag alone.
tl::expected<void, FlashError> verify_boot_file(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device, std::string_view name,
                                                std::uint32_t tag) {
    auto reply = dev_verify_status(device, tag);
    if (!reply) return usb(reply.error());
    if (reply->valid()) {
        reporter.report_success(fmt::format("{} verified", name));
    } else {
        reporter.report_warn(fmt::format("{} verify status: 0x{:04x}", name, reply->flag));
    }
    return {};
}

// Cancellation is checked before each step that writes to the device, so a cancel noticed between
// two steps leaves the later one unstarted. The facts are read first because both the table step
// and the boot files need them.
tl::expected<void, FlashError> run_fes_stage(const ProgressReporter& reporter,
                                             trelk::TrelkDevice& device, const ImageReader& package,
                                             const FlashOptions& options, const FlashClock& clock) {
    const auto stop = [&] { return cancel_point(options.cancel); };
    if (auto r = stop(); !r) return tl::unexpected(r.error());
    auto facts = query_device(reporter, device);
    if (!facts) return tl::unexpected(facts.error());
    // The condition tests whether there is a value, so the erase value 0 of KeepData still enters
    // the branch.
    if (const auto value = erase_value(options.mode)) {
        if (auto r = stop(); !r) return tl::unexpected(r.error());
        if (auto r = write_erase_flag(reporter, device, *value); !r)
            return tl::unexpected(r.error());
    }
    if (auto r = stop(); !r) return tl::unexpected(r.error());
    auto chosen = write_mbr(reporter, device, package, options, *facts, clock);
    if (!chosen) return tl::unexpected(chosen.error());
    // With nothing chosen, flash access is never turned on and the run goes straight to the boot
    // files.
    if (!chosen->empty()) {
        if (auto r = write_partitions(reporter, device, package, options, *chosen, clock); !r)
            return r;
    }
    // Last point at which a cancel takes effect: write_boot_files is not given the flag, so once
    // begun it runs until it finishes or fails, and a cancel cannot leave the set of boot files
    // half written.
    if (auto r = stop(); !r) return r;
    return write_boot_files(reporter, device, package, *facts);
}

}  // namespace kaldur
