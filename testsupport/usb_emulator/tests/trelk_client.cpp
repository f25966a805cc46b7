// A tiny libtrelk client, run under usb-emulator by the tests: the library's
// transports (1 = libusb, 0 = the device-interface shim over usbfs) against
// the emulated FEL/FES device.
//
//   usbemu-trelk-client BACKEND scan
//   usbemu-trelk-client BACKEND verify [BUS PORT]      FEL verify, prints the mode
//   usbemu-trelk-client BACKEND memory BYTES           FEL write, read back, compare
//   usbemu-trelk-client BACKEND dram                   start a FES program, poll the DRAM area
//   usbemu-trelk-client BACKEND uboot [WAIT_MS]        start U-Boot, wait for the FES device
//   usbemu-trelk-client BACKEND fes-write SECTOR BYTES FES download + verify of partition data
//   usbemu-trelk-client BACKEND poweroff               FES tool mode: power off
// Prints what it saw; exit status 0 when it was right.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trelk/trelk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Drives the trelk library against whatever device is on the bus, one subcommand per process, and
// reports through printed lines and the exit status. main picks the backend first and then calls
// one cmd_ function; these get a verified context from open_device, run a sequence of library
// calls and close it again. The library calls return 0 on success, so sequences carry one result r
// and skip the remaining steps after the first failure. scan() serves both to find devices and to
// watch them leave or return.
constexpr std::uint32_t kFesRunAddr = 0x2000;
constexpr std::uint32_t kDramArea = 0x7e00;
constexpr std::uint32_t kUbootAddr = 0x4a000000;

// Stores v in little-endian order, so 0x7e00 becomes the bytes 00 7e 00 00. The vector must
// already reach at least four bytes past at.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The top byte is widened to unsigned before the shift, so a value of 0x80 or more does not go
// into the sign bit of an int.
std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The library allocates the list and the caller must free it, so it is copied into a vector first.
// A failed scan and an empty bus both give an empty vector.
std::vector<ScannedDevice> scan() {
    ScannedDevice* list = nullptr;
    std::size_t n = 0;
    std::vector<ScannedDevice> v;
    if (trelk_scan(&list, &n) == 0) v.assign(list, list + n);
    std::free(list);
    return v;
}

// Opens, claims and FEL-verifies a device; the first one found unless bus/port given.
int open_device(TrelkContext& ctx, int bus = -1, int port = -1) {
    // Zeroed first so that the trelk_close in the failure path gets a context with defined
    // contents even when the open did not succeed.
    std::memset(&ctx, 0, sizeof ctx);
    if (bus < 0) {
        auto devs = scan();
        if (devs.empty()) {
            std::printf("no device\n");
            return 1;
        }
        bus = devs[0].bus;
        port = devs[0].port;
    }
    int r = trelk_open(&ctx, static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(port));
    // The order is fixed: open, claim, verify. The first nonzero result is kept and printed.
    if (r == 0) r = trelk_claim(&ctx);
    if (r == 0) r = trelk_fel_verify(&ctx);
    if (r != 0) {
        std::printf("open %d/%d: %d\n", bus, port, r);
        trelk_close(&ctx);
        return 1;
    }
    return 0;
}

// Waits for a device in `mode` to show up (open + verify), as the flash engine does.
bool wait_for_mode(int mode, std::chrono::milliseconds limit, TrelkContext& found) {
    // The bus is scanned afresh every 20 ms, because the awaited device may not have been there on
    // the previous pass.
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        for (const auto& d : scan()) {
            TrelkContext c;
            // A device that cannot be opened yet is not an error here; a later scan tries it
            // again.
            if (open_device(c, d.bus, d.port) != 0) continue;
            if (trelk_get_mode(&c) == mode) {
                // The open context passes to the caller, who must close it, so it is not closed
                // here. Contexts in another mode are closed before the search goes on.
                found = c;
                return true;
            }
            trelk_close(&c);
        }
    }
    return false;
}

int cmd_scan() {
    auto devs = scan();
    for (const auto& d : devs)
        std::printf("bus %u port %u %04x:%04x\n", d.bus, d.port, d.vendor_id, d.product_id);
    return devs.empty() ? 1 : 0;
}

int cmd_verify(int bus, int port) {
    TrelkContext ctx;
    if (open_device(ctx, bus, port) != 0) return 1;
    std::printf("mode %s chip 0x%08x\n", trelk_mode_name(&ctx), get32(ctx.verify_reply + 8));
    trelk_close(&ctx);
    return 0;
}

int cmd_memory(std::size_t bytes) {
    TrelkContext ctx;
    if (open_device(ctx) != 0) return 1;
    std::vector<std::uint8_t> out(bytes), in(bytes);
    // i * 31 alone repeats every 256 bytes. Adding i >> 10 shifts the pattern by one in each KiB,
    // so byte 0 is 0 but byte 1024 is 1, and swapped or repeated blocks show up as a difference.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10));
    int w = trelk_fel_write(&ctx, 0x40000000, out.data(), static_cast<std::int64_t>(bytes));
    int r = trelk_fel_read(&ctx, 0x40000000, in.data(), static_cast<std::int64_t>(bytes));
    std::printf("write %d read %d %s\n", w, r, in == out ? "same" : "different");
    trelk_close(&ctx);
    return w == 0 && r == 0 && in == out ? 0 : 1;
}

int cmd_dram() {
    TrelkContext ctx;
    if (open_device(ctx) != 0) return 1;
    // A minimal program image: the magic at byte 4, the address of the DRAM area at 28 and the run
    // address at 32. The rest stays zero.
    std::vector<std::uint8_t> fes(4096, 0);
    std::memcpy(fes.data() + 4, "eGON.BT0", 8);
    put32(fes, 28, kDramArea);
    put32(fes, 32, kFesRunAddr);
    std::vector<std::uint8_t> area(136, 0);
    // The area is cleared before the program starts, so a nonzero first word read later must have
    // been put there afterwards.
    int r = trelk_fel_write(&ctx, kDramArea, area.data(), 136);
    if (r == 0)
        r = trelk_fel_write(&ctx, kFesRunAddr, fes.data(), static_cast<std::int64_t>(fes.size()));
    if (r == 0) r = trelk_fel_exec(&ctx, kFesRunAddr);
    int polls = 0;
    std::uint32_t flag = 0;
    // Ends on a read error, on a nonzero flag or after 20 polls. There is no pause between polls,
    // so the limit is a count and not a time.
    while (r == 0 && flag == 0 && polls < 20) {
        ++polls;
        r = trelk_fel_read(&ctx, kDramArea, area.data(), 136);
        flag = get32(area.data());
    }
    std::printf("result %d init_flag %u after %d polls\n", r, flag, polls);
    trelk_close(&ctx);
    return r == 0 && flag != 0 ? 0 : 1;
}

int cmd_uboot(std::chrono::milliseconds wait) {
    TrelkContext fel;
    // The steps below only make sense from FEL mode, so a device already in another mode ends the
    // command here.
    if (open_device(fel) != 0 || trelk_get_mode(&fel) != TRELK_MODE_FEL) return 1;
    std::vector<std::uint8_t> uboot(2048, 0);
    std::memcpy(uboot.data() + 4, "uboot\0\0\0", 8);
    // The image carries its own load address, which must match the address it is written to and
    // executed at below.
    put32(uboot, 44, kUbootAddr);
    put32(uboot, 224, 16);
    int r =
        trelk_fel_write(&fel, kUbootAddr, uboot.data(), static_cast<std::int64_t>(uboot.size()));
    if (r == 0) r = trelk_fel_exec(&fel, kUbootAddr);
    // All times printed below count from the moment the exec call returned.
    auto t0 = Clock::now();
    if (r != 0) {
        std::printf("exec %d\n", r);
        return 1;
    }
    // the FEL device leaves the bus: the scan no longer finds it
    bool gone = false;
    for (auto end = t0 + 20s; !gone && Clock::now() < end; std::this_thread::sleep_for(2ms))
        gone = scan().empty();
    auto t_gone = Clock::now();
    std::uint8_t probe[16] = {};
    // The context opened before the restart must no longer work once its device has left the bus,
    // so a nonzero result is the expected one.
    int dead = trelk_fel_read(&fel, 0, probe, sizeof probe);
    TrelkContext fes;
    // The returning device is recognised by its mode, not by its bus position, as it need not come
    // back at the same address.
    bool back = wait_for_mode(TRELK_MODE_SRV, wait, fes);
    auto ms = [&](Clock::time_point t) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
    };
    std::printf("gone %s after %ld ms, old handle %s\n", gone ? "yes" : "no", ms(t_gone),
                dead ? "dead" : "alive");
    std::printf("back %s after %ld ms\n", back ? "yes" : "no", ms(Clock::now()));
    trelk_close(&fel);
    // fes is filled in only when the wait succeeded, so it may be read and closed only then.
    if (back) {
        std::printf("mode %s\n", trelk_mode_name(&fes));
        trelk_close(&fes);
    }
    return gone && dead && back ? 0 : 1;
}

int cmd_fes_write(std::uint32_t sector, std::size_t bytes) {
    TrelkContext ctx;
    if (open_device(ctx) != 0) return 1;
    std::vector<std::uint8_t> data(bytes);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Adds the data up as little-endian 32-bit words modulo 2^32, with a short last word padded
    // with zeros. Six bytes 03 0a 11 18 1f 26 give 0x18110a03 + 0x0000261f = 0x18113022.
    for (std::size_t i = 0; i < bytes; i += 4) {
        std::uint8_t w[4] = {};
        std::memcpy(w, data.data() + i, std::min<std::size_t>(4, bytes - i));
        sum += get32(w);
    }
    // The download and the verify run between flash_set 1 and flash_set 0, so the verify happens
    // while the setting is still on.
    int r = trelk_fes_flash_set(&ctx, 1);
    if (r == 0)
        r = trelk_fes_download(&ctx, data.data(), static_cast<std::int64_t>(bytes), sector, 0x8000);
    // Zeroed so that the line printed after a failed step shows zeros and not stray memory.
    FesVerifyReply v{};
    if (r == 0) r = trelk_fes_verify_value(&ctx, sector, bytes, &v);
    if (r == 0) r = trelk_fes_flash_set(&ctx, 0);
    std::printf("result %d flag 0x%08x media 0x%08x expected 0x%08x\n", r, v.flag, v.media_crc,
                sum);
    trelk_close(&ctx);
    // A valid flag is not enough; the device's sum must also equal the one computed here from the
    // data that was sent.
    return r == 0 && v.flag == TRELK_FES_VERIFY_VALID && v.media_crc == sum ? 0 : 1;
}

int cmd_poweroff() {
    TrelkContext ctx;
    if (open_device(ctx) != 0) return 1;
    int r = trelk_fes_tool_mode(&ctx, 1, 3);  // on the wire: tool mode 1, next mode 3 (power off)
    trelk_close(&ctx);
    bool gone = false;
    for (auto end = Clock::now() + 20s; !gone && Clock::now() < end;
         std::this_thread::sleep_for(5ms))
        gone = scan().empty();
    // Leaving the bus could also be the start of a restart, so the device must still be absent
    // after a further 300 ms.
    std::this_thread::sleep_for(300ms);
    bool stays_away = scan().empty();
    std::printf("result %d gone %s stays away %s\n", r, gone ? "yes" : "no",
                stays_away ? "yes" : "no");
    return r == 0 && gone && stays_away ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a file or pipe is fully buffered by default; line buffering lets finished lines
    // get out even if the process is killed later.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: usbemu-trelk-client 0|1 scan|verify|memory|dram|uboot|fes-write|poweroff\n");
        return 2;
    }
    // The backend is chosen before any device call. Exit status 2 marks wrong usage, apart from
    // the 1 of a failed check.
    if (trelk_set_backend(static_cast<std::uint32_t>(std::atoi(argv[1]))) != 0) return 2;
    std::string cmd = argv[2];
    if (cmd == "scan") return cmd_scan();
    // Only a complete BUS PORT pair selects a device; otherwise -1 makes open_device take the
    // first one found.
    if (cmd == "verify")
        return argc == 5 ? cmd_verify(std::atoi(argv[3]), std::atoi(argv[4])) : cmd_verify(-1, -1);
    if (cmd == "memory" && argc == 4) return cmd_memory(std::strtoul(argv[3], nullptr, 10));
    if (cmd == "dram") return cmd_dram();
    if (cmd == "uboot")
        return cmd_uboot(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 30000));
    // Base 0 lets the sector be given in decimal or as 0x hexadecimal, while the byte count is
    // read as decimal.
    if (cmd == "fes-write" && argc == 5)
        return cmd_fes_write(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)),
                             std::strtoul(argv[4], nullptr, 10));
    if (cmd == "poweroff") return cmd_poweroff();
    // memory and fes-write with the wrong number of arguments also end up here.
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
}
