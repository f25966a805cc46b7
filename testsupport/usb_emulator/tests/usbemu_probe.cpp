// A small client run under usb-emulator by the tests: what a separate program
// sees of the emulated devices through libusb-1.0 and through raw usbfs.
//
//   usbemu-probe list                      devices by libusb and by sysfs
//   usbemu-probe echo libusb|usbfs BYTES   round trip through an echo device
//   usbemu-probe kernel-driver             claim needs the driver detached first
//   usbemu-probe stall                     the first OUT transfer stalls
// Exit status 0 when what it saw was right; what it saw goes to stdout.
#include <dirent.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Looks at emulated devices the way an ordinary program would and turns what it finds into printed
// lines and an exit status. main() picks one command, and each command sets up its own access and
// tears it down again, so no state passes between them. The libusb commands follow one path: init,
// device list, filter by vendor and product ID, open the device on the lowest port, then close,
// free the list and exit. The usbfs echo instead reads sysfs to find the device node and issues
// ioctls on it. A sysfs attribute that cannot be read comes back as an empty string, which the
// callers treat as "no match" or as zero.
std::string read_attr(const std::string& dir, const char* name) {
    std::ifstream f(dir + "/" + name);
    std::string s;
    std::getline(f, s);
    return s;
}

// dev is borrowed from the libusb device list and takes no reference of its own, so a Dev may be
// used only until that list is freed with its references dropped.
struct Dev {
    int bus, port, address;
    libusb_device* dev;
};

// A negative n, libusb's way of reporting an error, skips the loop and gives an empty vector,
// which callers handle like "no device".
std::vector<Dev> allwinner(libusb_device** list, ssize_t n) {
    std::vector<Dev> v;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == 0x1F3A &&
            dd.idProduct == 0xEFE8)
            v.push_back({libusb_get_bus_number(list[i]), libusb_get_port_number(list[i]),
                         libusb_get_device_address(list[i]), list[i]});
    }
    // libusb promises no useful order; sorting by port makes devs[0] the device on the lowest
    // port, and keeps the printed list stable.
    std::sort(v.begin(), v.end(), [](const Dev& a, const Dev& b) { return a.port < b.port; });
    return v;
}

int list() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device** l = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &l);
    for (const Dev& d : allwinner(l, n))
        std::printf("libusb %d-%d address %d\n", d.bus, d.port, d.address);
    libusb_free_device_list(l, 1);
    libusb_exit(ctx);

    // Interface directories such as "1-1:1.0", and "." and "..", are collected as well. They drop
    // out below because they have no idVendor file. The names are sorted since readdir returns
    // them in no fixed order.
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/bus/usb/devices")) {
        while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string path = "/sys/bus/usb/devices/" + name;
        if (read_attr(path, "idVendor") == "1f3a" && read_attr(path, "idProduct") == "efe8")
            std::printf("sysfs %s devnum %s\n", name.c_str(), read_attr(path, "devnum").c_str());
    }
    // Finding no device is still a 0 here; whoever runs the command has to judge the printed
    // lines.
    return 0;
}

std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    // The i >> 8 term shifts each 256-byte block by one: byte 0 is 0, byte 1 is 13, and byte 256
    // is 1 where i * 13 alone would give 0 again. A lost, repeated or swapped block therefore
    // shows up in the comparison.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 13 + (i >> 8));
    return v;
}

int echo_libusb(std::size_t bytes) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device** l = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &l);
    auto devs = allwinner(l, n);
    libusb_device_handle* h = nullptr;
    int rc = 1;
    // The order of the conditions matters: devs[0] exists only if the vector is not empty, and the
    // claim needs an open handle. A failed claim leaves h set, so the close sits outside this
    // block.
    if (!devs.empty() && libusb_open(devs[0].dev, &h) == 0 && libusb_claim_interface(h, 0) == 0) {
        auto out = pattern(bytes);
        std::vector<unsigned char> in(bytes);
        int a = 0, b = 0;
        int r1 = libusb_bulk_transfer(h, 0x01, out.data(), static_cast<int>(bytes), &a, 2000);
        // Bit 7 of the endpoint address gives the direction, so 0x82 is an IN endpoint. The OUT
        // transfer has to come first, as the device has nothing to return before it.
        int r2 = libusb_bulk_transfer(h, 0x82, in.data(), static_cast<int>(bytes), &b, 2000);
        std::printf("libusb out %d (%s) in %d (%s) %s\n", a, libusb_error_name(r1), b,
                    libusb_error_name(r2), in == out ? "same" : "different");
        rc = r1 == 0 && r2 == 0 && in == out ? 0 : 1;
        libusb_release_interface(h, 0);
    }
    if (h) libusb_close(h);
    libusb_free_device_list(l, 1);
    libusb_exit(ctx);
    return rc;
}

int echo_usbfs(std::size_t bytes) {
    // the node of the device on port 1, found the way a usbfs program does
    std::string dir = "/sys/bus/usb/devices/1-1";
    char node[32];
    // Sysfs holds plain decimal numbers while the node path pads them to three digits, so bus 1,
    // device 2 becomes /dev/bus/usb/001/002. Without a device both attributes read as 0 and the
    // open below fails.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                  std::atoi(read_attr(dir, "busnum").c_str()),
                  std::atoi(read_attr(dir, "devnum").c_str()));
    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("usbfs open %s: %s\n", node, std::strerror(errno));
        return 1;
    }
    unsigned iface = 0;
    int rc = 1;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface) == 0) {
        auto out = pattern(bytes);
        std::vector<unsigned char> in(bytes);
        usbdevfs_bulktransfer bt{0x01, static_cast<unsigned>(bytes), 2000, out.data()};
        // USBDEVFS_BULK returns the number of bytes moved, or -1 on error, which is why the check
        // below compares a and b with the requested size and not with 0.
        int a = ioctl(fd, USBDEVFS_BULK, &bt);
        bt = {0x82, static_cast<unsigned>(bytes), 2000, in.data()};
        int b = ioctl(fd, USBDEVFS_BULK, &bt);
        std::printf("usbfs %s out %d in %d %s\n", node, a, b, in == out ? "same" : "different");
        rc = a == static_cast<int>(bytes) && b == static_cast<int>(bytes) && in == out ? 0 : 1;
        ioctl(fd, USBDEVFS_RELEASEINTERFACE, &iface);
    }
    close(fd);
    return rc;
}

int kernel_driver() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device** l = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &l);
    auto devs = allwinner(l, n);
    libusb_device_handle* h = nullptr;
    int rc = 1;
    if (!devs.empty() && libusb_open(devs[0].dev, &h) == 0) {
        int active = libusb_kernel_driver_active(h, 0);
        // The first claim is meant to fail. Only this order, refused claim, detach, accepted
        // claim, shows that the driver was what blocked the interface.
        int busy = libusb_claim_interface(h, 0);
        int detach = libusb_detach_kernel_driver(h, 0);
        int claim = libusb_claim_interface(h, 0);
        std::printf("active %d claim %s detach %s claim %s\n", active, libusb_error_name(busy),
                    libusb_error_name(detach), libusb_error_name(claim));
        rc = active == 1 && busy == LIBUSB_ERROR_BUSY && detach == 0 && claim == 0 ? 0 : 1;
        libusb_close(h);
    }
    libusb_free_device_list(l, 1);
    libusb_exit(ctx);
    return rc;
}

int stall() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device** l = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &l);
    auto devs = allwinner(l, n);
    libusb_device_handle* h = nullptr;
    int rc = 1;
    if (!devs.empty() && libusb_open(devs[0].dev, &h) == 0 && libusb_claim_interface(h, 0) == 0) {
        unsigned char awuc[32] = {'A', 'W', 'U', 'C'};
        int done = 0;
        int r = libusb_bulk_transfer(h, 0x01, awuc, sizeof awuc, &done, 1000);
        std::printf("out %s\n", libusb_error_name(r));
        // Success is inverted here: a stalled endpoint reaches libusb as LIBUSB_ERROR_PIPE, so a
        // transfer that goes through, or one that times out, makes the command fail.
        rc = r == LIBUSB_ERROR_PIPE ? 0 : 1;
        libusb_close(h);
    }
    libusb_free_device_list(l, 1);
    libusb_exit(ctx);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Stdout is fully buffered when it is a pipe; line buffering hands over each finished line at
    // once, even if the process is later killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "list") return list();
    if (cmd == "echo" && argc == 4) {
        std::size_t bytes = std::strtoul(argv[3], nullptr, 10);
        if (std::string(argv[2]) == "libusb") return echo_libusb(bytes);
        if (std::string(argv[2]) == "usbfs") return echo_usbfs(bytes);
    }
    if (cmd == "kernel-driver") return kernel_driver();
    if (cmd == "stall") return stall();
    // An echo with the wrong number of arguments or an unknown transport also ends up here. Status
    // 2 keeps a wrong command line apart from a failed check, which gives 1.
    std::fprintf(stderr,
                 "usage: usbemu-probe list | echo libusb|usbfs BYTES | kernel-driver | stall\n");
    return 2;
}
