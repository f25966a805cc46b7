/*
 * Emulates the device end of a USB bulk protocol in memory, so host code can run without hardware.
 * bulk_out and bulk_in drive one state machine: a command is collected, its data phase moves bytes
 * out or in, then a status block is sent and phase_ returns to Command. Commands are 32-byte AWUC
 * containers, sequenced into FEL operations by fel_step_, or 20-byte blocks accepted in the Fes
 * state. Methods called from outside hold mu_ while they work, and the internal helpers rely on
 * that. When the device leaves the bus it stays Off until its owner calls reenter.
 */
#include "q880/emu/emulated_device.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace q880::emu {

namespace {

// Directions are named from the host's side: a read container leads to DataIn, a write container
// to DataOut.
constexpr std::uint8_t kAwucRead = 0x11;
constexpr std::uint8_t kAwucWrite = 0x12;

// Outside the Fel state parse_fel_request accepts kFelVerify alone and fails the other codes.
constexpr std::uint16_t kFelVerify = 0x0001;
constexpr std::uint16_t kFelWrite = 0x0101;
constexpr std::uint16_t kFelExec = 0x0102;
constexpr std::uint16_t kFelRead = 0x0103;

// kFesDownload is the one command here with an OUT data phase. The flash switches and tool mode go
// straight to status, and the query and verify commands send a short reply first.
constexpr std::uint16_t kFesDownload = 0x206;
constexpr std::uint16_t kFesQueryStorage = 0x209;
constexpr std::uint16_t kFesFlashOn = 0x20A;
constexpr std::uint16_t kFesFlashOff = 0x20B;
constexpr std::uint16_t kFesVerifyValue = 0x20C;
constexpr std::uint16_t kFesVerifyStatus = 0x20D;
constexpr std::uint16_t kFesFlashSize = 0x20E;
constexpr std::uint16_t kFesToolMode = 0x20F;
constexpr std::uint16_t kFesQuerySecure = 0x230;

// Larger byte-addressed targets than this are refused rather than allocated.
constexpr std::uint64_t kMaxSpecialTarget = 256ull << 20;
// Verify-by-value ranges beyond this are refused (a sum over them would take minutes).
constexpr std::uint64_t kMaxVerifyEnd = 1ull << 36;

// Multi-byte fields are little-endian and are assembled byte by byte, so neither alignment nor
// host byte order matters: bytes 01 02 give 0x0201.
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t get64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Separates faults that act on a bulk transfer from the bad-status kinds, which begin_status
// applies. Without this filter a bad-status fault would be used up by a transfer before its status
// block was built.
bool is_transfer_fault(Fault::Kind k) {
    return k == Fault::Kind::Timeout || k == Fault::Kind::Error || k == Fault::Kind::Short ||
           k == Fault::Kind::ZeroLength || k == Fault::Kind::Disconnect;
}

bool phase_is_out(Phase p) {
    return p == Phase::Command || p == Phase::DataOut;
}

// FEL memory is a 32-bit space: ranges that run past 0xFFFFFFFF continue at 0.
template <typename Fn>
void for_wrapped(std::uint32_t address, std::size_t length, Fn&& fn) {
    // Calls fn(address, offset, count) for one or more contiguous pieces, and not at all for
    // length 0. For address 0xFFFFFFF0 and length 0x20 the calls are (0xFFFFFFF0, 0, 0x10) and
    // then (0, 0x10, 0x10), so callers can use the offset to index their own buffer.
    std::size_t done = 0;
    while (done < length) {
        const std::uint32_t a = static_cast<std::uint32_t>(address + done);
        // Needs 64 bits: when a is 0 the distance to the end is 2^32, which a 32-bit value would
        // hold as 0, and the loop would then make no progress.
        const std::uint64_t to_end = (std::uint64_t{1} << 32) - a;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, to_end));
        fn(a, done, n);
        done += n;
    }
}

}  // namespace

// state_ and storage_ are initialised from cfg_, so cfg_ has to be declared before them in the
// class. A device that starts in Fes gets session 1 here because it did not pass through reenter,
// which does the counting otherwise.
EmulatedDevice::EmulatedDevice(DeviceConfig config)
    : cfg_(std::move(config)), state_(cfg_.start), storage_(cfg_.storage_blank) {
    if (state_ == DeviceState::Fes) {
        session_ = 1;
    }
}

// ---------------------------------------------------------------- wire

TransferResult EmulatedDevice::bulk_out(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    // Request number and phase are taken before the transfer is handled, because handling it can
    // move both. The transcript entry then describes what the device was expecting when the
    // transfer began.
    const std::uint64_t req = current_request();
    const Phase ph = phase_;
    if (state_ == DeviceState::Off) {
        record(Direction::Out, data.size(), {}, TransferStatus::NoDevice, req, ph);
        return {TransferStatus::NoDevice, 0};
    }
    std::span<const std::uint8_t> offered = data;
    // A fault is looked up only if the current phase moves data in this direction. An OUT sent
    // while the device waits to send therefore leaves the fault for the IN it was meant for.
    if (Fault* f = phase_is_out(ph) ? match_transfer_fault(ph) : nullptr) {
        switch (f->kind) {
            case Fault::Kind::Timeout:
                record(Direction::Out, data.size(), {}, TransferStatus::Timeout, req, ph);
                return {TransferStatus::Timeout, 0};
            case Fault::Kind::Error:
                record(Direction::Out, data.size(), {}, TransferStatus::Error, req, ph);
                return {TransferStatus::Error, 0};
            // Reports success with no bytes taken and leaves the protocol state alone, so the host
            // can send the same data again.
            case Fault::Kind::ZeroLength:
                record(Direction::Out, data.size(), {}, TransferStatus::Ok, req, ph);
                return {TransferStatus::Ok, 0};
            case Fault::Kind::Disconnect:
                leave_bus(f->reappear_after, f->reappear_as);
                record(Direction::Out, data.size(), {}, TransferStatus::NoDevice, req, ph);
                return {TransferStatus::NoDevice, 0};
            case Fault::Kind::Short:
                // The device sees just the front part of the data. With a value of 100 and a
                // 512-byte transfer it processes 100 bytes and returns Ok with 100, so the host
                // must continue from there.
                offered = data.first(std::min<std::size_t>(f->value, data.size()));
                break;
            default:
                break;
        }
    }
    const TransferResult r = out_locked(offered);
    // The entry keeps the full size asked for, but as moved bytes just those reported as accepted.
    // After a stall that is none, even though the parser had consumed them.
    record(Direction::Out, data.size(), offered.first(r.bytes), r.status, req, ph);
    return r;
}

TransferResult EmulatedDevice::bulk_in(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mu_);
    const std::uint64_t req = current_request();
    const Phase ph = phase_;
    if (state_ == DeviceState::Off) {
        record(Direction::In, buffer.size(), {}, TransferStatus::NoDevice, req, ph);
        return {TransferStatus::NoDevice, 0};
    }
    std::size_t limit = buffer.size();
    // A limit of 0 means no cap. Otherwise large host buffers are filled in several transfers, and
    // a Short fault can lower the limit further but not raise it.
    if (cfg_.in_transfer_limit > 0) {
        limit = std::min(limit, cfg_.in_transfer_limit);
    }
    if (Fault* f = !phase_is_out(ph) ? match_transfer_fault(ph) : nullptr) {
        switch (f->kind) {
            case Fault::Kind::Timeout:
                record(Direction::In, buffer.size(), {}, TransferStatus::Timeout, req, ph);
                return {TransferStatus::Timeout, 0};
            case Fault::Kind::Error:
                record(Direction::In, buffer.size(), {}, TransferStatus::Error, req, ph);
                return {TransferStatus::Error, 0};
            case Fault::Kind::ZeroLength:
                record(Direction::In, buffer.size(), {}, TransferStatus::Ok, req, ph);
                return {TransferStatus::Ok, 0};
            case Fault::Kind::Disconnect:
                leave_bus(f->reappear_after, f->reappear_as);
                record(Direction::In, buffer.size(), {}, TransferStatus::NoDevice, req, ph);
                return {TransferStatus::NoDevice, 0};
            case Fault::Kind::Short:
                // With a value of 0 the buffer becomes empty, and in_locked answers Ok with 0
                // bytes without advancing the phase.
                limit = std::min<std::size_t>(limit, f->value);
                break;
            default:
                break;
        }
    }
    const TransferResult r = in_locked(buffer.first(limit));
    record(Direction::In, buffer.size(), std::span<const std::uint8_t>(buffer.data(), r.bytes),
           r.status, req, ph);
    return r;
}

// Loops because one transfer may span phases. A 48-byte OUT can hold a 32-byte container
// announcing 16 bytes and then those 16 bytes: consume_command takes 32, phase_ becomes DataOut,
// and the second pass sinks the rest and ends in Status.
TransferResult EmulatedDevice::out_locked(std::span<const std::uint8_t> data) {
    std::size_t used = 0;
    while (used < data.size()) {
        switch (phase_) {
            case Phase::Command:
                used += consume_command(data.subspan(used));
                break;
            case Phase::DataOut: {
                const std::size_t n =
                    std::min<std::size_t>(data.size() - used, data_len_ - data_done_);
                // Store before advancing data_done_: the sinks use it as the offset of the first
                // byte in this piece.
                sink_bytes(data.subspan(used, n));
                data_done_ += static_cast<std::uint32_t>(n);
                used += n;
                if (data_done_ == data_len_) {
                    on_data_out_complete();
                }
                break;
            }
            case Phase::DataIn:
            case Phase::Status:
                // Bytes left over after a finished payload are not an error: the count taken so
                // far is returned. A transfer that starts in one of these phases is out of turn
                // and is logged.
                if (used == 0) {
                    // The device has something to send; it NAKs OUT meanwhile.
                    violation(fmt::format(
                        "host sent {} bytes while the device waited to send (request {})",
                        data.size(), current_request()));
                    return {TransferStatus::Timeout, 0};
                }
                return {TransferStatus::Ok, used};
        }
        // The parser raises stall_ for a command it cannot accept. It is cleared as it is
        // reported, so one transfer fails and the next OUT starts a new command. Remaining bytes
        // of the failed transfer are dropped.
        if (stall_) {
            stall_ = false;
            return {TransferStatus::Error, 0};
        }
    }
    return {TransferStatus::Ok, used};
}

TransferResult EmulatedDevice::in_locked(std::span<std::uint8_t> buffer) {
    // Checked before the phase, so an empty read succeeds even when the device has nothing to send
    // and changes no state.
    if (buffer.empty()) {
        return {TransferStatus::Ok, 0};
    }
    switch (phase_) {
        case Phase::DataIn: {
            // A read stops at the end of the data phase even if the buffer has room. The status
            // block takes another IN: an 8-byte reply read into 64 bytes returns 8.
            const std::size_t n = std::min<std::size_t>(buffer.size(), data_len_ - data_done_);
            switch (source_) {
                case Source::Buffer:
                    std::memcpy(buffer.data(), in_buf_.data() + data_done_, n);
                    break;
                case Source::Memory:
                    // Memory is fetched as the host reads, not copied when the command arrives.
                    // The 32-bit sum wraps at the top of the address space just as for_wrapped
                    // does.
                    for_wrapped(fel_addr_ + data_done_, n,
                                [&](std::uint32_t a, std::size_t off, std::size_t len) {
                                    memory_.read(a, buffer.subspan(off, len));
                                });
                    break;
                case Source::Zeros:
                    std::memset(buffer.data(), 0, n);
                    break;
            }
            data_done_ += static_cast<std::uint32_t>(n);
            if (data_done_ == data_len_) {
                on_data_in_complete();
            }
            return {TransferStatus::Ok, n};
        }
        case Phase::Status: {
            // The status block may be read in pieces. status_sent_ remembers the position, and the
            // follow-up action waits for the last byte.
            const std::size_t n =
                std::min<std::size_t>(buffer.size(), sizeof(status_) - status_sent_);
            std::memcpy(buffer.data(), status_ + status_sent_, n);
            status_sent_ += n;
            if (status_sent_ == sizeof(status_)) {
                on_status_sent();
            }
            return {TransferStatus::Ok, n};
        }
        // Unlike an OUT at the wrong time, an early IN is not logged as a violation and changes
        // nothing.
        case Phase::Command:
        case Phase::DataOut:
            break;
    }
    // Nothing to send: the device NAKs until the host gives up.
    return {TransferStatus::Timeout, 0};
}

// Takes the first matching fault in injection order and uses up one of its times. A Timeout fault
// with times 3 hits three attempts in a row, because a timed-out transfer leaves request and phase
// unchanged. Spent faults stay in the list with times 0 and are skipped.
Fault* EmulatedDevice::match_transfer_fault(Phase phase) {
    const std::uint64_t req = current_request();
    for (auto& f : faults_) {
        if (f.times > 0 && is_transfer_fault(f.kind) && f.request == req && f.phase == phase) {
            --f.times;
            return &f;
        }
    }
    return nullptr;
}

// on_command_complete advances requests_ before the data and status phases run. If requests_ is 5
// while waiting for a command, that command is request 5. Once it is complete requests_ is 6, and
// the later phases subtract 1 to report 5 again. Each container of a FEL operation counts as its
// own request.
std::uint64_t EmulatedDevice::current_request() const {
    return phase_ == Phase::Command ? requests_ : requests_ - 1;
}

void EmulatedDevice::record(Direction dir, std::size_t requested,
                            std::span<const std::uint8_t> moved, TransferStatus st,
                            std::uint64_t req, Phase ph) {
    // The index advances even while the transcript is disabled, so entries recorded later still
    // show their position among all transfers.
    const std::uint64_t index = transfer_index_++;
    if (!cfg_.transcript.enabled) {
        return;
    }
    TranscriptEntry e;
    e.index = index;
    e.direction = dir;
    e.requested = requested;
    e.actual = moved.size();
    e.status = st;
    // Only the stored copy is capped. With max_bytes 16 and 64 bytes moved, actual is 64, bytes
    // holds 16 and truncated is true.
    const std::size_t keep = std::min(moved.size(), cfg_.transcript.max_bytes);
    e.bytes.assign(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(keep));
    e.truncated = keep < moved.size();
    e.request = req;
    e.phase = ph;
    // Read after the transfer has been handled, unlike req and ph, so the entry for a transfer
    // that took the device off the bus shows Off.
    e.state = state_;
    e.address = address_;
    transcript_.push_back(std::move(e));
}

void EmulatedDevice::violation(std::string text) {
    errors_.push_back(std::move(text));
}

void EmulatedDevice::reset_protocol() {
    // Forgets the exchange in progress, but leaves request numbering, faults, memory, storage and
    // the collected records as they are. Closing the download makes the next chunk start a new
    // record instead of extending one from before the reset.
    phase_ = Phase::Command;
    cmd_have_ = 0;
    status_failed_ = false;
    stall_ = false;
    after_status_ = After::None;
    data_len_ = data_done_ = 0;
    status_sent_ = 0;
    fel_step_ = FelStep::Idle;
    pending_uboot_ = false;
    download_open_ = false;
}

// ---------------------------------------------------------------- commands

std::size_t EmulatedDevice::consume_command(std::span<const std::uint8_t> data) {
    // Collects one command across as many transfers as it takes. The first four bytes select the
    // format and therefore the length. Sent as 10 and then 22 bytes, a container first fills 4,
    // switches need to 32, adds 6 and waits; the second call resumes at cmd_have_ 10 and completes
    // it.
    std::size_t need = 4;
    // The format was chosen by the call that completed the first four bytes, and is_fes_block_
    // carries that choice over to this one.
    if (cmd_have_ >= 4) {
        need = is_fes_block_ ? 20 : 32;
    }
    std::size_t used = 0;
    while (used < data.size()) {
        const std::size_t n = std::min(need - cmd_have_, data.size() - used);
        std::memcpy(cmd_ + cmd_have_, data.data() + used, n);
        cmd_have_ += n;
        used += n;
        if (cmd_have_ < need) {
            break;
        }
        if (need == 4) {
            if (std::memcmp(cmd_, "AWUC", 4) == 0) {
                is_fes_block_ = false;
                need = 32;
            } else if (state_ == DeviceState::Fes) {
                is_fes_block_ = true;
                need = 20;
            } else {
                violation(fmt::format(
                    "request {}: expected an AWUC container, got {:02x} {:02x} {:02x} {:02x}",
                    requests_, cmd_[0], cmd_[1], cmd_[2], cmd_[3]));
                // No command was completed, so requests_ is not advanced and the next attempt
                // keeps the same request number.
                cmd_have_ = 0;
                stall_ = true;
                return used;
            }
            continue;
        }
        // Return right after dispatch, since phase_ has usually changed and the bytes left in the
        // transfer belong to whatever phase comes next. out_locked routes them.
        on_command_complete();
        return used;
    }
    return used;
}

void EmulatedDevice::on_command_complete() {
    // Counted first, so code handling this command refers to it as requests_ - 1. Only the fill
    // count of cmd_ is cleared. Its bytes stay readable for on_fes_block and begin_chunk, because
    // no new command is collected until this one has sent its status.
    ++requests_;
    cmd_have_ = 0;
    status_failed_ = false;
    after_status_ = After::None;
    if (is_fes_block_) {
        if (std::memcmp(cmd_ + 16, "AWUC", 4) != 0) {
            violation(fmt::format("request {}: FES block without the AWUC trailer", requests_ - 1));
            stall_ = true;
            return;
        }
        on_fes_block();
        return;
    }
    const std::uint32_t length = get32(cmd_ + 8);
    const std::uint8_t request = cmd_[16];
    // The first rule broken is the one reported. Byte 15 must repeat the low byte of the length,
    // so a length of 0x12345 needs 0x45 there. A malformed container stalls without a data or
    // status phase, and the FEL sequence has to start over.
    std::string bad;
    if (!all_zero(cmd_ + 4, 4)) {
        bad = "bytes 4-7 not zero";
    } else if (!all_zero(cmd_ + 12, 3)) {
        bad = "bytes 12-14 not zero";
    } else if (cmd_[15] != static_cast<std::uint8_t>(length & 0xFF)) {
        bad = fmt::format("byte 15 is {:#04x}, not the low byte of length {:#x}", cmd_[15], length);
    } else if (request != kAwucRead && request != kAwucWrite) {
        bad = fmt::format("request byte {:#04x}", request);
    } else if (!all_zero(cmd_ + 17, 15)) {
        bad = "bytes 17-31 not zero";
    }
    if (!bad.empty()) {
        violation(fmt::format("request {}: malformed AWUC: {}", requests_ - 1, bad));
        stall_ = true;
        fel_step_ = FelStep::Idle;
        return;
    }
    on_awuc(length, request);
}

void EmulatedDevice::on_awuc(std::uint32_t length, std::uint8_t request) {
    const std::uint64_t req = requests_ - 1;
    // A refusal does not cut the exchange short. The caller still runs a data phase of the
    // announced length, discarding or sending zeros, so the host stays in step and learns of the
    // failure from the status block.
    auto refuse = [&](const std::string& why) {
        violation(fmt::format("request {}: {}", req, why));
        status_failed_ = true;
        fel_step_ = FelStep::Idle;
        pending_uboot_ = false;
    };
    if (request == kAwucWrite) {
        // An operation opens with a 16-byte request. Verify then expects a 32-byte read, write and
        // read expect one container of exactly fel_len_ bytes, and exec expects none. Each
        // finishes with an 8-byte status read, which brings fel_step_ back to Idle.
        if (fel_step_ == FelStep::Idle) {
            if (length != 16) {
                refuse(fmt::format("FEL request container of {} bytes (16 expected)", length));
                begin_data_out(length, Sink::Discard);
                return;
            }
            begin_data_out(16, Sink::FelRequest);
            return;
        }
        if (fel_step_ == FelStep::WriteData && length == fel_len_) {
            begin_data_out(length, Sink::Memory);
            return;
        }
        refuse(fmt::format("unexpected write container of {} bytes", length));
        begin_data_out(length, Sink::Discard);
        return;
    }
    switch (fel_step_) {
        case FelStep::VerifyReply:
            if (length == 32) {
                std::vector<std::uint8_t> reply(32, 0);
                std::memcpy(reply.data(), "AWUSBFEX", 8);
                put32(reply.data() + 8, cfg_.chip_id);
                put32(reply.data() + 12, 1);
                const std::uint16_t mode =
                    cfg_.reported_mode ? *cfg_.reported_mode : (state_ == DeviceState::Fes ? 2 : 1);
                put16(reply.data() + 16, mode);
                reply[18] = 0x44;
                reply[19] = 0x08;
                put32(reply.data() + 20, 0x7E00);
                begin_data_in_buffer(std::move(reply));
                return;
            }
            break;
        case FelStep::ReadData:
            if (length == fel_len_) {
                // Must come before the data is sent: this call may write the DRAM flags, and the
                // read that triggers them has to return them.
                on_memory_read(fel_addr_, length);
                begin_data_in(length, Source::Memory);
                return;
            }
            break;
        case FelStep::FelStatus:
            if (length == 8) {
                std::vector<std::uint8_t> st(8, 0);
                put16(st.data(), 0xFFFF);
                st[4] = cfg_.fel_status;
                // The move off the bus is tied to this container and happens once its status block
                // is out. Arming it earlier would not last, as on_command_complete clears
                // after_status_ for each new command.
                if (pending_uboot_) {
                    pending_uboot_ = false;
                    after_status_ = After::StartUboot;
                }
                begin_data_in_buffer(std::move(st));
                return;
            }
            break;
        case FelStep::Idle:
        case FelStep::WriteData:
            break;
    }
    // Reached when no read was due or when its length did not match the step.
    refuse(fmt::format("unexpected read container of {} bytes", length));
    begin_data_in(length, Source::Zeros);
}

void EmulatedDevice::parse_fel_request() {
    const std::uint8_t* r = fel_req_buf_;
    // Runs when the 16 bytes are complete and before begin_status, so a failure set here shows in
    // the status of the same container. The command is at 0, the address at 4 and the length at 8;
    // bytes 2-3 and 12-15 must be zero.
    fel_cmd_ = get16(r);
    const std::uint32_t address = get32(r + 4);
    const std::uint32_t length = get32(r + 8);
    const std::uint64_t req = requests_ - 1;
    if (!all_zero(r + 2, 2) || !all_zero(r + 12, 4)) {
        violation(fmt::format("request {}: FEL request with non-zero reserved bytes", req));
        status_failed_ = true;
        fel_step_ = FelStep::Idle;
        return;
    }
    if (fel_cmd_ != kFelVerify && state_ != DeviceState::Fel) {
        violation(fmt::format("request {}: FEL command {:#06x} in FES mode", req, fel_cmd_));
        status_failed_ = true;
        fel_step_ = FelStep::Idle;
        return;
    }
    switch (fel_cmd_) {
        case kFelVerify:
            fel_step_ = FelStep::VerifyReply;
            return;
        case kFelWrite:
            fel_addr_ = address;
            fel_len_ = length;
            fel_step_ = FelStep::WriteData;
            return;
        case kFelRead:
            fel_addr_ = address;
            fel_len_ = length;
            fel_step_ = FelStep::ReadData;
            return;
        case kFelExec:
            // Execution takes effect at once, before the host asks for the FEL status. There is no
            // data to move, so the status read is the next step, and the length field is ignored.
            fel_execute(address);
            fel_step_ = FelStep::FelStatus;
            return;
        default:
            violation(fmt::format("request {}: unknown FEL command {:#06x}", req, fel_cmd_));
            status_failed_ = true;
            fel_step_ = FelStep::Idle;
            return;
    }
}

void EmulatedDevice::fel_execute(std::uint32_t address) {
    ExecBehaviour b;
    // A behaviour registered for this address wins. Otherwise the code in memory is recognised by
    // its own head: a word at offset 32 equal to the load address marks a DramInit image whose
    // word at 28 is the flag area, and such a word at offset 44 marks StartUboot. Offset 32 is
    // tested first.
    if (auto it = exec_behaviours_.find(address); it != exec_behaviours_.end()) {
        b = it->second;
    } else {
        std::uint8_t head[48];
        for_wrapped(address, sizeof(head), [&](std::uint32_t a, std::size_t off, std::size_t n) {
            memory_.read(a, std::span<std::uint8_t>(head + off, n));
        });
        if (get32(head + 32) == address) {
            b = {ExecRecord::Kind::DramInit, get32(head + 28)};
        } else if (get32(head + 44) == address) {
            b = {ExecRecord::Kind::StartUboot, 0};
        }
    }
    execs_.push_back({address, b.kind});
    switch (b.kind) {
        case ExecRecord::Kind::DramInit:
            dram_area_ = b.dram_area;
            dram_polls_ = 0;
            // An empty value means the flags do not appear by themselves. Zero means they are
            // ready at once, and any other number is counted down by on_memory_read.
            dram_polls_left_ = cfg_.dram.polls;
            if (dram_polls_left_ && *dram_polls_left_ == 0) {
                std::uint8_t flags[8];
                put32(flags, cfg_.dram.fail ? 1u : cfg_.dram.done_flag);
                put32(flags + 4, cfg_.dram.update_flag);
                for_wrapped(*dram_area_, 8, [&](std::uint32_t a, std::size_t off, std::size_t n) {
                    memory_.write(a, std::span<const std::uint8_t>(flags + off, n));
                });
                dram_polls_left_.reset();
            }
            break;
        case ExecRecord::Kind::StartUboot:
            // The device stays on the bus for now, so the host can still fetch the status of this
            // exec.
            pending_uboot_ = true;
            break;
        case ExecRecord::Kind::Plain:
            break;
    }
}

void EmulatedDevice::on_memory_read(std::uint32_t address, std::size_t length) {
    if (!dram_area_) {
        return;
    }
    const std::uint64_t begin = address;
    const std::uint64_t end = begin + length;
    // Only a read covering all 8 flag bytes counts as a poll. With the area at 0x1000, reading 8
    // bytes from there counts, while reading 4 bytes at 0x1004 does not.
    if (begin > *dram_area_ || end < std::uint64_t{*dram_area_} + 8) {
        return;
    }
    // Counted before the check below, so polls are still tallied after the flags are written or
    // when they are not due at all.
    ++dram_polls_;
    if (!dram_polls_left_) {
        return;
    }
    if (*dram_polls_left_ > 0) {
        --*dram_polls_left_;
    }
    // With polls set to 3, the first two reads leave 2 and 1. The third reaches 0, writes the
    // flags and so returns them. The reset then keeps later reads from writing them again.
    if (*dram_polls_left_ == 0) {
        std::uint8_t flags[8];
        put32(flags, cfg_.dram.fail ? 1u : cfg_.dram.done_flag);
        put32(flags + 4, cfg_.dram.update_flag);
        memory_.write(*dram_area_, flags);
        dram_polls_left_.reset();
    }
}

void EmulatedDevice::on_fes_block() {
    const std::uint64_t req = requests_ - 1;
    const std::uint16_t command = get16(cmd_);
    const std::uint8_t* p = cmd_ + 4;
    // Only logs and marks the failure. Each branch must still start a data or status phase, or
    // phase_ would stay in Command and the host would get no answer.
    auto refuse = [&](const std::string& why) {
        violation(fmt::format("request {}: FES {:#05x}: {}", req, command, why));
        status_failed_ = true;
    };
    if (get16(cmd_ + 2) != 0) {
        refuse("tag not zero");
    }
    auto u32_reply = [](std::uint32_t v) {
        std::vector<std::uint8_t> b(4);
        put32(b.data(), v);
        return b;
    };
    switch (command) {
        case kFesDownload: {
            const std::uint32_t length = get32(p + 4);
            // The payload of a refused chunk is still taken and dropped. A zero length has none,
            // so begin_data_out goes directly to the status block.
            if (length == 0 || length > cfg_.max_fes_chunk) {
                refuse(fmt::format("chunk of {} bytes", length));
                begin_data_out(length, Sink::Discard);
                return;
            }
            // The tag check above may already have failed this command, and then nothing of it may
            // be stored.
            if (status_failed_) {
                begin_data_out(length, Sink::Discard);
                return;
            }
            // begin_chunk reads these members, so they are set first. It reports its own refusal
            // through status_failed_, which is why that is tested again afterwards.
            chunk_addr_ = get32(p);
            chunk_flags_ = get32(p + 8);
            begin_chunk();
            if (status_failed_) {
                begin_data_out(length, Sink::Discard);
                return;
            }
            begin_data_out(length, Sink::FesChunkData);
            return;
        }
        case kFesQueryStorage:
        case kFesFlashSize:
        case kFesQuerySecure: {
            if (!all_zero(p, 12)) {
                refuse("parameters not zero");
            }
            const std::uint32_t v = command == kFesQueryStorage ? cfg_.storage_type
                                    : command == kFesFlashSize  ? cfg_.flash_size_sectors
                                                                : cfg_.secure;
            begin_data_in_buffer(u32_reply(v));
            return;
        }
        case kFesFlashOn:
        case kFesFlashOff:
            if (!all_zero(p, 12)) {
                refuse("parameters not zero");
            } else {
                // The switch is just noted in the log and in later download and chunk records.
                // Storing a chunk does not depend on it.
                flash_access_ = command == kFesFlashOn;
                flash_access_log_.push_back(flash_access_);
            }
            begin_status();
            return;
        case kFesVerifyValue: {
            VerifyRecord rec;
            rec.by_value = true;
            rec.address = get32(p);
            rec.length = get64(p + 4);
            const std::uint64_t start = std::uint64_t{rec.address} * 512;
            // Length is tested first so the sum cannot overflow: it is then at most 2^36, and a
            // 32-bit sector number times 512 stays below 2^41.
            if (rec.length > kMaxVerifyEnd || start + rec.length > kMaxVerifyEnd) {
                refuse(fmt::format("verify of {} bytes at sector {}", rec.length, rec.address));
            } else {
                rec.flag = kVerifyValidFlag;
                // Both sums come from the same stored bytes, so they agree unless an injected
                // fault changes one.
                rec.fes_crc = rec.media_crc = storage_.sum32(start, rec.length);
            }
            begin_data_in_buffer(verify_reply(rec));
            return;
        }
        case kFesVerifyStatus: {
            VerifyRecord rec;
            rec.tag = get32(p + 8);
            if (!all_zero(p, 8)) {
                refuse("verify status with non-zero leading parameters");
            }
            // Searched from the newest back, so a repeated download of the same type hides the
            // earlier one. Entries from an earlier session do not count.
            for (auto it = specials_.rbegin(); it != specials_.rend(); ++it) {
                if (it->data_type == rec.tag && it->session == session_) {
                    rec.flag = kVerifyValidFlag;
                    rec.fes_crc = add_sum32(it->data);
                    rec.media_crc = 0;
                    break;
                }
            }
            if (rec.flag == 0) {
                // Sector-addressed types keep no data; a complete download still counts.
                for (auto it = downloads_.rbegin(); it != downloads_.rend(); ++it) {
                    if (it->data_type == rec.tag && it->session == session_ && it->complete) {
                        rec.flag = kVerifyValidFlag;
                        break;
                    }
                }
            }
            begin_data_in_buffer(verify_reply(rec));
            return;
        }
        case kFesToolMode:
            if (get32(p + 8) != 0) {
                refuse("tool mode with non-zero third parameter");
            } else {
                tool_modes_.push_back({get32(p), get32(p + 4)});
                // The host gets its status block before the device disappears.
                after_status_ = After::LeaveBus;
            }
            begin_status();
            return;
        default:
            refuse("unknown command");
            begin_status();
            return;
    }
}

std::vector<std::uint8_t> EmulatedDevice::verify_reply(VerifyRecord rec) {
    if (!verify_faults_.empty()) {
        // Faults are used in the order injected, each for count replies: a count of 2 alters the
        // next two and leaves the third alone. The count is at least 1 here because
        // inject_verify_faults drops zero, which would wrap when decremented.
        auto& [count, fault] = verify_faults_.front();
        if (fault.kind == VerifyFault::Kind::InvalidFlag) {
            rec.flag = 0;
        } else {
            // Without a given value, adding 1 guarantees that the reported sum differs from the
            // real one.
            rec.media_crc = fault.media_crc ? *fault.media_crc : rec.media_crc + 1;
        }
        if (--count == 0) {
            verify_faults_.erase(verify_faults_.begin());
        }
    }
    // Logged after the fault is applied, so the record matches what the host was told.
    verifies_.push_back(rec);
    std::vector<std::uint8_t> b(12);
    put32(b.data(), rec.flag);
    put32(b.data() + 4, rec.fes_crc);
    put32(b.data() + 8, rec.media_crc);
    return b;
}

void EmulatedDevice::begin_chunk() {
    // Low 15 bits other than zero mean the address counts bytes into a separate target. Otherwise
    // it is a sector number in storage.
    const std::uint32_t type = chunk_flags_ & ~kLastChunkFlag;
    const bool bytes = (type & 0x7FFF) != 0;
    // A chunk extends the open download if it has the same type and starts exactly where the last
    // one ended. Any gap, repeat or change of type opens a new record, and the earlier one stays
    // incomplete.
    const bool continues = download_open_ && !downloads_.empty() &&
                           downloads_.back().data_type == type && next_chunk_addr_ == chunk_addr_;
    if (!continues) {
        FesDownload d;
        d.data_type = type;
        d.address = chunk_addr_;
        d.byte_addressed = bytes;
        d.flash_access = flash_access_;
        d.session = session_;
        downloads_.push_back(d);
        download_open_ = true;
        special_buf_.clear();
        special_start_ = chunk_addr_;
    }
    if (bytes) {
        // The offset is taken modulo 2^32 and then widened before the length is added. For a start
        // of 0x1000 and a 0x800-byte chunk at 0x3000, end is 0x2800.
        const std::uint64_t end =
            std::uint64_t{static_cast<std::uint32_t>(chunk_addr_ - special_start_)} +
            get32(cmd_ + 8);
        if (end > kMaxSpecialTarget) {
            violation(fmt::format(
                "request {}: byte-addressed download of type {:#x} too large ({} bytes)",
                requests_ - 1, type, end));
            status_failed_ = true;
            download_open_ = false;
            return;
        }
        // Grown here for the whole chunk, so store_chunk_bytes can copy each piece without a
        // bounds check.
        if (special_buf_.size() < end) {
            special_buf_.resize(static_cast<std::size_t>(end), 0);
        }
    }
}

void EmulatedDevice::store_chunk_bytes(std::span<const std::uint8_t> data) {
    const std::uint32_t type = chunk_flags_ & ~kLastChunkFlag;
    if ((type & 0x7FFF) != 0) {
        // data_done_ still excludes this piece, which makes it the position within the chunk.
        const std::size_t off =
            std::size_t{static_cast<std::uint32_t>(chunk_addr_ - special_start_)} + data_done_;
        std::memcpy(special_buf_.data() + off, data.data(), data.size());
    } else {
        storage_.write(std::uint64_t{chunk_addr_} * 512 + data_done_, data);
    }
}

void EmulatedDevice::finish_chunk() {
    const std::uint32_t type = chunk_flags_ & ~kLastChunkFlag;
    const bool bytes = (type & 0x7FFF) != 0;
    const bool last = (chunk_flags_ & kLastChunkFlag) != 0;
    chunks_.push_back({chunk_addr_, data_len_, chunk_flags_, flash_access_});
    // begin_chunk has made sure that the last record is the one this chunk belongs to.
    FesDownload& d = downloads_.back();
    d.bytes += data_len_;
    ++d.chunks;
    // The next address uses the unit of the type: 65536 bytes at sector 100 lead to 228, while a
    // byte-addressed chunk adds its full length.
    next_chunk_addr_ = chunk_addr_ + (bytes ? data_len_ : data_len_ / 512);
    if (last) {
        d.complete = true;
        download_open_ = false;
        if (bytes) {
            specials_.push_back({type, special_start_, std::move(special_buf_), session_});
            // A moved-from vector has unspecified contents, so it is emptied before the next
            // download uses it.
            special_buf_.clear();
        }
    }
}

// ---------------------------------------------------------------- phases

void EmulatedDevice::begin_data_out(std::uint32_t length, Sink sink) {
    sink_ = sink;
    data_len_ = length;
    data_done_ = 0;
    phase_ = Phase::DataOut;
    // With no bytes to wait for, no transfer would trigger completion, so it happens here.
    if (length == 0) {
        on_data_out_complete();
    }
}

void EmulatedDevice::begin_data_in_buffer(std::vector<std::uint8_t> bytes) {
    // The reply is kept in a member because the host may fetch it over several reads.
    in_buf_ = std::move(bytes);
    begin_data_in(static_cast<std::uint32_t>(in_buf_.size()), Source::Buffer);
}

void EmulatedDevice::begin_data_in(std::uint32_t length, Source source) {
    source_ = source;
    data_len_ = length;
    data_done_ = 0;
    phase_ = Phase::DataIn;
    if (length == 0) {
        on_data_in_complete();
    }
}

void EmulatedDevice::begin_status() {
    std::memset(status_, 0, sizeof(status_));
    std::memcpy(status_, "AWUS", 4);
    // Whatever set status_failed_ must have run by now, as the block is not rebuilt later.
    status_[12] = status_failed_ ? 1 : 0;
    const std::uint64_t req = requests_ - 1;
    // Faults are applied over the finished block and used up when it is built, not when it is
    // read. Several can hit the same block; a later BadStatusByte replaces the value of an earlier
    // one.
    for (auto& f : faults_) {
        if (f.times == 0 || f.request != req || f.phase != Phase::Status) {
            continue;
        }
        if (f.kind == Fault::Kind::BadStatusMagic) {
            status_[3] = 'X';
            --f.times;
        } else if (f.kind == Fault::Kind::BadStatusByte) {
            status_[12] = static_cast<std::uint8_t>(f.value);
            --f.times;
        }
    }
    status_sent_ = 0;
    phase_ = Phase::Status;
}

void EmulatedDevice::sink_bytes(std::span<const std::uint8_t> data) {
    switch (sink_) {
        case Sink::Discard:
            break;
        case Sink::FelRequest:
            // Fits because this sink is chosen only for payloads of exactly 16 bytes.
            std::memcpy(fel_req_buf_ + data_done_, data.data(), data.size());
            break;
        case Sink::Memory:
            for_wrapped(fel_addr_ + data_done_, data.size(),
                        [&](std::uint32_t a, std::size_t off, std::size_t n) {
                            memory_.write(a, data.subspan(off, n));
                        });
            break;
        case Sink::FesChunkData:
            store_chunk_bytes(data);
            break;
    }
}

void EmulatedDevice::on_data_out_complete() {
    // These handlers run before begin_status because parsing a request can still fail it.
    switch (sink_) {
        case Sink::FelRequest:
            parse_fel_request();
            break;
        case Sink::Memory:
            fel_step_ = FelStep::FelStatus;
            break;
        case Sink::FesChunkData:
            finish_chunk();
            break;
        case Sink::Discard:
            break;
    }
    begin_status();
}

void EmulatedDevice::on_data_in_complete() {
    // Block replies share this path but must not move the FEL sequence, and a refused container
    // has already reset it. In a verify, the 32-byte reply moves the step to FelStatus and the
    // 8-byte status moves it to Idle.
    if (!is_fes_block_ && !status_failed_) {
        if (fel_step_ == FelStep::VerifyReply || fel_step_ == FelStep::ReadData) {
            fel_step_ = FelStep::FelStatus;
        } else if (fel_step_ == FelStep::FelStatus) {
            fel_step_ = FelStep::Idle;
        }
    }
    begin_status();
}

void EmulatedDevice::on_status_sent() {
    phase_ = Phase::Command;
    // Copied and cleared before acting, so the action runs once. StartUboot asks to come back in
    // Fes after the configured delay, while LeaveBus names no time to reappear.
    const After a = after_status_;
    after_status_ = After::None;
    switch (a) {
        case After::StartUboot:
            leave_bus(cfg_.uboot_reenumeration_delay, DeviceState::Fes);
            break;
        case After::LeaveBus:
            leave_bus(std::nullopt, DeviceState::Off);
            break;
        default:
            break;
    }
}

void EmulatedDevice::leave_bus(std::optional<std::chrono::nanoseconds> reappear, DeviceState as) {
    // The device does not return on its own. It posts a request, which replaces one not yet taken,
    // and the owner collects it with take_bus_request and later calls reenter.
    reset_protocol();
    state_ = DeviceState::Off;
    bus_request_ = BusRequest{reappear, as};
}

// ---------------------------------------------------------------- accessors

DeviceConfig EmulatedDevice::config() const {
    std::lock_guard lock(mu_);
    return cfg_;
}

void EmulatedDevice::set_config(const DeviceConfig& config) {
    std::lock_guard lock(mu_);
    // State and storage keep what the constructor took, so changing start or storage_blank here
    // has no effect on them. A DRAM countdown already running also keeps its count.
    cfg_ = config;
}

DeviceState EmulatedDevice::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void EmulatedDevice::reenter(DeviceState state) {
    std::lock_guard lock(mu_);
    // Memory, storage and request numbering survive. Entering Fes opens a new session with flash
    // access off, so verify-by-status no longer finds downloads from before.
    reset_protocol();
    state_ = state;
    if (state == DeviceState::Fes) {
        ++session_;
        flash_access_ = false;
    }
}

std::uint64_t EmulatedDevice::next_request() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::string> EmulatedDevice::protocol_errors() const {
    std::lock_guard lock(mu_);
    return errors_;
}

std::optional<BusRequest> EmulatedDevice::take_bus_request() {
    std::lock_guard lock(mu_);
    // Hands the request over once: later calls return nothing until the device leaves the bus
    // again.
    auto r = bus_request_;
    bus_request_.reset();
    return r;
}

void EmulatedDevice::set_location(std::uint8_t bus, std::uint8_t port, std::uint8_t address) {
    std::lock_guard lock(mu_);
    bus_ = bus;
    port_ = port;
    address_ = address;
}

void EmulatedDevice::inject(const Fault& fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(fault);
}

void EmulatedDevice::inject_verify_faults(unsigned count, VerifyFault fault) {
    std::lock_guard lock(mu_);
    // A zero count is dropped because verify_reply decrements before it tests for zero.
    if (count > 0) {
        verify_faults_.emplace_back(count, fault);
    }
}

void EmulatedDevice::clear_faults() {
    std::lock_guard lock(mu_);
    faults_.clear();
    verify_faults_.clear();
}

std::vector<std::uint8_t> EmulatedDevice::read_memory(std::uint32_t address,
                                                      std::size_t length) const {
    // Reads memory directly without on_memory_read, so a look at the DRAM flags from here is not
    // counted as a poll.
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> out(length);
    for_wrapped(address, length, [&](std::uint32_t a, std::size_t off, std::size_t n) {
        memory_.read(a, std::span<std::uint8_t>(out).subspan(off, n));
    });
    return out;
}

void EmulatedDevice::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    for_wrapped(address, data.size(), [&](std::uint32_t a, std::size_t off, std::size_t n) {
        memory_.write(a, data.subspan(off, n));
    });
}

std::vector<Extent> EmulatedDevice::memory_extents() const {
    std::lock_guard lock(mu_);
    return memory_.extents();
}

void EmulatedDevice::set_exec_behaviour(std::uint32_t address, ExecBehaviour behaviour) {
    std::lock_guard lock(mu_);
    // Replaces an earlier entry for the address and takes precedence over what the code in memory
    // looks like.
    exec_behaviours_[address] = behaviour;
}

std::vector<ExecRecord> EmulatedDevice::execs() const {
    std::lock_guard lock(mu_);
    return execs_;
}

unsigned EmulatedDevice::dram_polls() const {
    std::lock_guard lock(mu_);
    return dram_polls_;
}

std::vector<std::uint8_t> EmulatedDevice::read_storage(std::uint64_t byte_offset,
                                                       std::size_t length) const {
    std::lock_guard lock(mu_);
    return storage_.read(byte_offset, length);
}

std::vector<std::uint8_t> EmulatedDevice::read_sectors(std::uint32_t sector,
                                                       std::size_t length) const {
    // Takes no lock itself because read_storage does.
    return read_storage(std::uint64_t{sector} * 512, length);
}

void EmulatedDevice::write_storage(std::uint64_t byte_offset, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    // Bypasses the protocol, so no download or chunk record is made.
    storage_.write(byte_offset, data);
}

std::uint32_t EmulatedDevice::storage_sum32(std::uint64_t byte_offset, std::uint64_t length) const {
    std::lock_guard lock(mu_);
    return storage_.sum32(byte_offset, length);
}

std::vector<Extent> EmulatedDevice::storage_extents() const {
    std::lock_guard lock(mu_);
    return storage_.extents();
}

std::uint64_t EmulatedDevice::storage_bytes_written() const {
    std::lock_guard lock(mu_);
    return storage_.bytes_written();
}

std::optional<std::vector<std::uint8_t>> EmulatedDevice::special_target(
    std::uint32_t data_type) const {
    std::lock_guard lock(mu_);
    // Returns the newest completed download of this type from any session, whereas
    // verify-by-status looks at the current session alone.
    for (auto it = specials_.rbegin(); it != specials_.rend(); ++it) {
        if (it->data_type == data_type) {
            return it->data;
        }
    }
    return std::nullopt;
}

std::vector<SpecialDownload> EmulatedDevice::special_downloads() const {
    std::lock_guard lock(mu_);
    return specials_;
}

std::vector<FesDownload> EmulatedDevice::downloads() const {
    std::lock_guard lock(mu_);
    // Includes downloads that were broken off; their complete member is not set by finish_chunk.
    return downloads_;
}

std::vector<FesChunk> EmulatedDevice::chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
}

std::vector<VerifyRecord> EmulatedDevice::verifies() const {
    std::lock_guard lock(mu_);
    return verifies_;
}

std::vector<ToolModeRecord> EmulatedDevice::tool_modes() const {
    std::lock_guard lock(mu_);
    return tool_modes_;
}

std::vector<bool> EmulatedDevice::flash_access_log() const {
    std::lock_guard lock(mu_);
    // Holds one entry per accepted switch command. The reset done by reenter is not logged.
    return flash_access_log_;
}

bool EmulatedDevice::flash_access() const {
    std::lock_guard lock(mu_);
    return flash_access_;
}

std::uint32_t EmulatedDevice::fes_session() const {
    std::lock_guard lock(mu_);
    return session_;
}

std::vector<TranscriptEntry> EmulatedDevice::transcript() const {
    std::lock_guard lock(mu_);
    return transcript_;
}

void EmulatedDevice::clear_transcript() {
    std::lock_guard lock(mu_);
    // The transfer index is not reset, so entries recorded afterwards continue the numbering.
    transcript_.clear();
}

void EmulatedDevice::set_transcript_mode(TranscriptMode mode) {
    std::lock_guard lock(mu_);
    cfg_.transcript = mode;
}

}  // namespace q880::emu
