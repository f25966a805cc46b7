// Emulated Q880 download-mode device (USB 1F3A:EFE8), independent of any transport.
//
// The device consumes bulk OUT bytes and produces bulk IN bytes, exactly as the
// boot ROM (FEL mode) and the U-Boot flashing service (FES mode) do:
//   - "AWUC" containers (32 bytes) with their data and a 13-byte "AWUS" status;
//   - FEL requests inside containers: verify, write, read, execute;
//   - in FES mode, 20-byte FES command blocks ending in "AWUC", their data phase
//     and the AWUS status; FEL verify keeps working there (it reports mode 2).
// Bytes are parsed as a stream, so any split into transfers works. Every transfer
// lands in the wire transcript.
//
// Quick start:
//   auto dev = std::make_shared<EmulatedDevice>();   // boot ROM, FEL mode
//   DeviceConfig cfg;
//   cfg.start = DeviceState::Fes;                    // already in the flashing service
//   cfg.dram.polls = 3;                              // DRAM flag on the 3rd read of the area
//   cfg.uboot_reenumeration_delay = std::chrono::seconds(5);
//   auto fes = std::make_shared<EmulatedDevice>(cfg);
//   bus.plug(dev, /*bus*/ 1, /*port*/ 3);            // see emulated_bus.h
//   dev->inject(Fault::timeout(dev->next_request() + 1, Phase::Status));
//   dev->inject_verify_faults(2, {VerifyFault::Kind::InvalidFlag});
//   ... run the host ...
//   dev->read_sectors(0x8000, n);   dev->special_target(0x7F01);   dev->tool_modes();
//   dev->transcript();              dev->protocol_errors();        // empty for a good host
//
// Executing code (FEL execute): an address registered with set_exec_behaviour()
// wins; otherwise the header at the address decides: a FES (DRAM init) program
// has its run address as u32 at +32 (DRAM parameter area address at +28), a
// U-Boot has its load address as u32 at +44. A FES program writes the DRAM
// init flag into the parameter area when the configured number of reads of the
// area has happened; a U-Boot start makes the device leave the bus after the
// status of the execute request and come back in FES mode after
// `uboot_reenumeration_delay` as a new device (new address; old handles dead).
// Tool mode (FES 0x20F) and faults of kind Disconnect make it leave the bus too.
//
// Thread-safe: every public member locks the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "q880/emu/sparse_memory.h"

namespace q880::emu {

inline constexpr std::uint16_t kVendorId = 0x1F3A;
inline constexpr std::uint16_t kProductId = 0xEFE8;
inline constexpr std::uint32_t kVerifyValidFlag = 0x6A617603;
inline constexpr std::uint32_t kLastChunkFlag = 0x10000;

enum class DeviceState : std::uint8_t {
    Fel,  // boot ROM download mode (reports mode 1)
    Fes,  // U-Boot flashing service (reports mode 2)
    Off,  // left the bus for good (rebooted into firmware, powered off, pulled)
};

enum class Direction : std::uint8_t { Out, In };

enum class TransferStatus : std::uint8_t {
    Ok,
    Timeout,   // NAK until the host gave up; nothing moved
    Error,     // stall / I/O error; nothing moved
    NoDevice,  // the device is not on the bus
};

struct TransferResult {
    TransferStatus status = TransferStatus::Ok;
    std::size_t bytes = 0;  // bytes accepted (OUT) or delivered (IN)
};

// Where the device stands inside one request. Request = one AWUC container or one FES block.
enum class Phase : std::uint8_t { Command, DataOut, DataIn, Status };

// What executing the FES program does.
struct DramInitBehaviour {
    // Reads of the DRAM parameter area (FEL reads covering its first 8 bytes) after the
    // execute; the read with this number already sees the flag. 0: set at the execute.
    // nullopt: the flag never appears.
    std::optional<unsigned> polls = 1;
    bool fail = false;            // init_flag 1 instead of done_flag
    std::uint32_t done_flag = 2;  // any value but 0 and 1 means done
    std::uint32_t update_flag = 0;
};

enum class OpenRefusal : std::uint8_t { None, Access, NotSupported, NotFound, Busy, Other };

struct TranscriptMode {
    bool enabled = true;
    std::size_t max_bytes = 64;  // bytes kept per transfer; SIZE_MAX keeps everything
    static TranscriptMode off() { return {false, 0}; }
    static TranscriptMode full() { return {true, SIZE_MAX}; }
    static TranscriptMode capped(std::size_t n) { return {true, n}; }
};

struct DeviceConfig {
    std::uint16_t vendor_id = kVendorId;
    std::uint16_t product_id = kProductId;
    DeviceState start = DeviceState::Fel;
    std::uint32_t chip_id = 0x00168100;          // verify reply u32 at 8
    std::optional<std::uint16_t> reported_mode;  // overrides the verify reply's mode (u16 at 16)
    std::uint8_t fel_status = 0;                 // byte 4 of every 8-byte FEL status
    std::uint8_t endpoint_out = 0x01;
    std::uint8_t endpoint_in = 0x82;
    DramInitBehaviour dram;
    std::chrono::nanoseconds uboot_reenumeration_delay = std::chrono::seconds(3);
    // FES query answers.
    std::uint32_t secure = 0;                  // 0x230 (boot file type)
    std::uint32_t storage_type = 3;            // 0x209 (SPI NOR)
    std::uint32_t flash_size_sectors = 32768;  // 0x20E (16 MiB)
    std::uint8_t storage_blank = 0xFF;         // unwritten storage; fixed at construction
    std::size_t max_fes_chunk = 65536;         // larger 0x206 chunks are refused
    std::size_t in_transfer_limit = 0;  // >0: every IN transfer delivers at most this many bytes
    // Host-side facts the adapters report.
    bool kernel_driver_bound = false;
    OpenRefusal open_refusal = OpenRefusal::None;
    TranscriptMode transcript{};
};

// Injected fault, tied to request number `request` (0-based count of requests the device
// has received, see next_request()) and a phase of it. Transfer faults hit the first
// `times` transfers in that phase; content faults change the AWUS of that request.
struct Fault {
    enum class Kind : std::uint8_t {
        Timeout,         // transfer: nothing moves, status Timeout
        Error,           // transfer: stall, status Error
        Short,           // transfer: at most `value` bytes move, status Ok
        ZeroLength,      // transfer: 0 bytes move, status Ok
        Disconnect,      // transfer: device leaves the bus, status NoDevice
        BadStatusMagic,  // content (Status phase): AWUS magic becomes "AWUX"
        BadStatusByte,   // content (Status phase): AWUS status byte becomes `value`
    };
    Kind kind = Kind::Timeout;
    std::uint64_t request = 0;
    Phase phase = Phase::Command;
    std::uint32_t value = 0;
    unsigned times = 1;
    // Disconnect only: come back after this delay (as a new device, in `reappear_as`).
    std::optional<std::chrono::nanoseconds> reappear_after;
    DeviceState reappear_as = DeviceState::Fel;

    static Fault make(Kind k, std::uint64_t req, Phase ph, std::uint32_t v = 0, unsigned n = 1) {
        Fault f;
        f.kind = k;
        f.request = req;
        f.phase = ph;
        f.value = v;
        f.times = n;
        return f;
    }
    static Fault timeout(std::uint64_t req, Phase ph) { return make(Kind::Timeout, req, ph); }
    static Fault error(std::uint64_t req, Phase ph) { return make(Kind::Error, req, ph); }
    static Fault short_transfer(std::uint64_t req, Phase ph, std::uint32_t bytes, unsigned n = 1) {
        return make(Kind::Short, req, ph, bytes, n);
    }
    static Fault zero_length(std::uint64_t req, Phase ph) {
        return make(Kind::ZeroLength, req, ph);
    }
    static Fault disconnect(std::uint64_t req, Phase ph) { return make(Kind::Disconnect, req, ph); }
    static Fault bad_status_magic(std::uint64_t req) {
        return make(Kind::BadStatusMagic, req, Phase::Status);
    }
    static Fault bad_status_byte(std::uint64_t req, std::uint8_t b) {
        return make(Kind::BadStatusByte, req, Phase::Status, b);
    }
};

// Verify faults: the next `count` FES verify requests (value or status) answer wrongly.
struct VerifyFault {
    enum class Kind : std::uint8_t {
        WrongChecksum,  // media_crc = the right one + 1, unless `media_crc` is given
        InvalidFlag,    // flag 0
    };
    Kind kind = Kind::WrongChecksum;
    std::optional<std::uint32_t> media_crc;
};

struct TranscriptEntry {
    std::uint64_t index = 0;
    Direction direction = Direction::Out;
    std::size_t requested = 0;  // length the host offered / asked for
    std::size_t actual = 0;     // bytes accepted / delivered
    TransferStatus status = TransferStatus::Ok;
    std::vector<std::uint8_t> bytes;  // the moved bytes, up to the transcript cap
    bool truncated = false;
    std::uint64_t request = 0;  // request the transfer belonged to
    Phase phase = Phase::Command;
    DeviceState state = DeviceState::Fel;
    std::uint8_t address = 0;  // bus address at the time
};

struct FesChunk {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint32_t flags = 0;
    bool flash_access = false;
};

// One download = consecutive chunks of one data type, the last one flagged 0x10000.
struct FesDownload {
    std::uint32_t data_type = 0;  // flags without the last-chunk bit
    std::uint32_t address = 0;    // first chunk's address (sectors or bytes)
    std::uint64_t bytes = 0;
    std::uint32_t chunks = 0;
    bool complete = false;
    bool byte_addressed = false;
    bool flash_access = false;  // flash access was on for the first chunk
    std::uint32_t session = 0;  // FES session (one per re-enumeration into FES)
};

// Data of a byte-addressed download (MBR, boot files, erase flag, UBIFS config, ...).
struct SpecialDownload {
    std::uint32_t data_type = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;  // address-relative: data[0] is byte `address`
    std::uint32_t session = 0;
};

struct VerifyRecord {
    bool by_value = false;      // 0x20C (true) or 0x20D (false)
    std::uint32_t address = 0;  // 0x20C: sector
    std::uint64_t length = 0;   // 0x20C: bytes
    std::uint32_t tag = 0;      // 0x20D
    std::uint32_t flag = 0;
    std::uint32_t fes_crc = 0;
    std::uint32_t media_crc = 0;
};

struct ToolModeRecord {
    std::uint32_t tool_mode = 0;  // as on the wire
    std::uint32_t next_mode = 0;
    friend bool operator==(const ToolModeRecord&, const ToolModeRecord&) = default;
};

struct ExecRecord {
    std::uint32_t address = 0;
    enum class Kind : std::uint8_t { DramInit, StartUboot, Plain } kind = Kind::Plain;
};

// What an executed address does; see set_exec_behaviour().
struct ExecBehaviour {
    ExecRecord::Kind kind = ExecRecord::Kind::Plain;
    std::uint32_t dram_area = 0;  // DramInit: the parameter area
};

// What the device asks of its bus after a transfer (leave, and maybe come back).
struct BusRequest {
    std::optional<std::chrono::nanoseconds> reappear_after;
    DeviceState reappear_as = DeviceState::Fes;
};

class EmulatedDevice {
  public:
    explicit EmulatedDevice(DeviceConfig config = {});
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // --- the wire ---
    TransferResult bulk_out(std::span<const std::uint8_t> data);
    TransferResult bulk_in(std::span<std::uint8_t> buffer);

    // --- state ---
    DeviceConfig config() const;
    void set_config(const DeviceConfig& config);  // takes effect at once (state is kept)
    DeviceState state() const;
    // Power-cycles into `state`: protocol state, DRAM init and pending faults' positions are
    // kept, half-done requests are dropped. Memory and storage stay.
    void reenter(DeviceState state);
    // Index of the next request the device will receive (use it to place faults).
    std::uint64_t next_request() const;
    // Violations of the protocol seen on the wire (empty for a well-behaved host).
    std::vector<std::string> protocol_errors() const;
    // The bus collects this after each transfer; standalone users may too.
    std::optional<BusRequest> take_bus_request();
    // Set by the bus: where the device is now (0: not on a bus).
    void set_location(std::uint8_t bus, std::uint8_t port, std::uint8_t address);

    // --- faults ---
    void inject(const Fault& fault);
    void inject_verify_faults(unsigned count, VerifyFault fault = {});
    void clear_faults();

    // --- FEL memory ---
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length) const;
    void write_memory(std::uint32_t address, std::span<const std::uint8_t> data);
    std::vector<Extent> memory_extents() const;
    void set_exec_behaviour(std::uint32_t address, ExecBehaviour behaviour);
    std::vector<ExecRecord> execs() const;
    unsigned dram_polls() const;  // reads of the DRAM parameter area since the last FES execute

    // --- FES storage and targets ---
    std::vector<std::uint8_t> read_storage(std::uint64_t byte_offset, std::size_t length) const;
    std::vector<std::uint8_t> read_sectors(std::uint32_t sector, std::size_t length) const;
    void write_storage(std::uint64_t byte_offset, std::span<const std::uint8_t> data);
    std::uint32_t storage_sum32(std::uint64_t byte_offset, std::uint64_t length) const;
    std::vector<Extent> storage_extents() const;
    std::uint64_t storage_bytes_written() const;
    // Latest complete download of a byte-addressed type (nullopt: none yet).
    std::optional<std::vector<std::uint8_t>> special_target(std::uint32_t data_type) const;
    std::vector<SpecialDownload> special_downloads() const;
    std::vector<FesDownload> downloads() const;
    std::vector<FesChunk> chunks() const;
    std::vector<VerifyRecord> verifies() const;
    std::vector<ToolModeRecord> tool_modes() const;
    std::vector<bool> flash_access_log() const;  // every 0x20A (true) / 0x20B (false)
    bool flash_access() const;
    std::uint32_t fes_session() const;  // 0 before the first FES mode

    // --- transcript ---
    std::vector<TranscriptEntry> transcript() const;
    void clear_transcript();
    void set_transcript_mode(TranscriptMode mode);

  private:
    enum class Sink : std::uint8_t { Discard, FelRequest, Memory, FesChunkData };
    enum class Source : std::uint8_t { Buffer, Memory, Zeros };
    enum class FelStep : std::uint8_t { Idle, VerifyReply, WriteData, ReadData, FelStatus };
    enum class After : std::uint8_t { None, StartUboot, LeaveBus };

    TransferResult out_locked(std::span<const std::uint8_t> data);
    TransferResult in_locked(std::span<std::uint8_t> buffer);
    Fault* match_transfer_fault(Phase phase);
    std::uint64_t current_request() const;
    void record(Direction dir, std::size_t requested, std::span<const std::uint8_t> moved,
                TransferStatus st, std::uint64_t req, Phase ph);
    void violation(std::string text);
    void reset_protocol();

    std::size_t consume_command(std::span<const std::uint8_t> data);
    void on_command_complete();
    void on_awuc(std::uint32_t length, std::uint8_t request);
    void on_fes_block();
    void begin_data_out(std::uint32_t length, Sink sink);
    void begin_data_in_buffer(std::vector<std::uint8_t> bytes);
    void begin_data_in(std::uint32_t length, Source source);
    void begin_status();
    void sink_bytes(std::span<const std::uint8_t> data);
    void on_data_out_complete();
    void on_data_in_complete();
    void on_status_sent();
    void parse_fel_request();
    void fel_execute(std::uint32_t address);
    void on_memory_read(std::uint32_t address, std::size_t length);
    void begin_chunk();
    void store_chunk_bytes(std::span<const std::uint8_t> data);
    void finish_chunk();
    std::vector<std::uint8_t> verify_reply(VerifyRecord rec);
    void leave_bus(std::optional<std::chrono::nanoseconds> reappear, DeviceState as);

    mutable std::mutex mu_;
    DeviceConfig cfg_;
    DeviceState state_;
    std::uint8_t bus_ = 0, port_ = 0, address_ = 0;

    // Protocol.
    Phase phase_ = Phase::Command;
    std::uint64_t requests_ = 0;
    std::uint8_t cmd_[32] = {};
    std::size_t cmd_have_ = 0;
    bool status_failed_ = false;  // AWUS status byte of the current request
    bool stall_ = false;          // the current OUT transfer is refused
    After after_status_ = After::None;
    std::uint32_t data_len_ = 0;
    std::uint32_t data_done_ = 0;
    Sink sink_ = Sink::Discard;
    Source source_ = Source::Buffer;
    std::vector<std::uint8_t> in_buf_;
    std::uint8_t status_[13] = {};
    std::size_t status_sent_ = 0;
    bool is_fes_block_ = false;

    // FEL.
    FelStep fel_step_ = FelStep::Idle;
    std::uint16_t fel_cmd_ = 0;
    std::uint32_t fel_addr_ = 0;
    std::uint32_t fel_len_ = 0;
    std::uint8_t fel_req_buf_[16] = {};
    SparseMemory memory_{0};
    std::map<std::uint32_t, ExecBehaviour> exec_behaviours_;
    std::vector<ExecRecord> execs_;
    std::optional<std::uint32_t> dram_area_;
    std::optional<unsigned> dram_polls_left_;
    unsigned dram_polls_ = 0;
    bool pending_uboot_ = false;

    // FES.
    std::uint32_t session_ = 0;
    bool flash_access_ = false;
    std::vector<bool> flash_access_log_;
    SparseMemory storage_;
    std::uint32_t chunk_addr_ = 0;
    std::uint32_t chunk_flags_ = 0;
    std::vector<FesChunk> chunks_;
    std::vector<FesDownload> downloads_;
    bool download_open_ = false;
    std::uint32_t next_chunk_addr_ = 0;
    std::uint32_t special_start_ = 0;
    std::vector<std::uint8_t> special_buf_;
    std::vector<SpecialDownload> specials_;
    std::vector<VerifyRecord> verifies_;
    std::vector<ToolModeRecord> tool_modes_;
    std::vector<std::pair<unsigned, VerifyFault>> verify_faults_;

    // Faults, transcript, diagnostics.
    std::vector<Fault> faults_;
    std::vector<TranscriptEntry> transcript_;
    std::uint64_t transfer_index_ = 0;
    std::vector<std::string> errors_;
    std::optional<BusRequest> bus_request_;
};

}  // namespace q880::emu
