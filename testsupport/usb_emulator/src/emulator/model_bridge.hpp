// Puts the devices of an EmulatedBus (the FEL/FES device model) on the USB
// buses of a umockdev Testbed: every Plugged/Unplugged event of the model
// becomes a real plug/unplug (sysfs entries, /dev node, udev event), and the
// nodes' bulk traffic goes to the model.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "q880/emu/emulated_bus.h"
#include "usb_emulator/testbed.hpp"

namespace usbemu {

// A UsbFunction served by one attachment of a model device.
class ModelFunction : public UsbFunction {
  public:
    ModelFunction(std::shared_ptr<q880::emu::EmulatedBus> bus, std::uint64_t attachment)
        : bus_(std::move(bus)), attachment_(attachment) {}
    ssize_t bulk_out(std::uint8_t ep, std::span<const std::uint8_t> data) override;
    ssize_t bulk_in(std::uint8_t ep, std::span<std::uint8_t> buf) override;

    // The model's result as a UsbFunction result.
    static ssize_t map(const q880::emu::TransferResult& r);

  private:
    std::shared_ptr<q880::emu::EmulatedBus> bus_;
    std::uint64_t attachment_;
};

class ModelBridge {
  public:
    struct DeviceExtras {
        std::optional<std::string> kernel_driver;
    };

    ModelBridge(Testbed& testbed, std::shared_ptr<q880::emu::EmulatedBus> bus, bool verbose);
    ~ModelBridge();
    ModelBridge(const ModelBridge&) = delete;
    ModelBridge& operator=(const ModelBridge&) = delete;

    // Names a device for messages ("device 2") and gives its host-side extras.
    void describe(const std::shared_ptr<q880::emu::EmulatedDevice>& device, int number,
                  DeviceExtras extras);

    // Carries out the model's events so far. Returns false when one failed.
    bool pump();
    // A thread that pumps and lets the bus bring back re-enumerating devices
    // on time (the model runs on the real clock).
    void start();
    void stop();

    // Nodes currently on the bus.
    std::size_t plugged() const;
    bool failed() const;

  private:
    struct Known {
        int number = 0;
        DeviceExtras extras;
    };
    void handle(const q880::emu::BusEvent& e);
    void run();

    Testbed& testbed_;
    std::shared_ptr<q880::emu::EmulatedBus> bus_;
    bool verbose_;
    std::size_t listener_ = 0;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<q880::emu::BusEvent> queue_;
    bool stopping_ = false;
    bool failed_ = false;
    std::map<const q880::emu::EmulatedDevice*, Known> known_;
    std::map<std::uint64_t, std::shared_ptr<UsbfsNode>> nodes_;  // by attachment
    // Unplugged nodes stay until the end: a program may still hold them open
    // (and must see ENODEV there), and their addresses stay taken.
    std::vector<std::shared_ptr<UsbfsNode>> gone_;
    std::mutex handle_mu_;  // one event at a time, in order
    std::thread thread_;
};

// The first device's storage as one image: sectors 0 .. highest written
// sector, unwritten bytes zero.
tl::expected<std::uint64_t, std::string> write_storage_image(
    const q880::emu::EmulatedDevice& device, const std::string& path);

// One line per bulk transfer of the device (for placing --fault requests).
std::string transcript_text(int number, const q880::emu::EmulatedDevice& device);

}  // namespace usbemu
