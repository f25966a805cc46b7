// Shared pieces of the terminal-interface tests: a task spawner that records,
// channel draining, and rendering App into a buffer of a given size.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/app.hpp"
#include "tui/bridge.hpp"
#include "tui/ui.hpp"
#include "tui/widgets/buffer.hpp"

namespace kaldur::tui::test {

class RecordingTasks final : public TaskSpawner {
  public:
    void spawn_refresh_devices(EventSender) override { ++refreshes; }
    void spawn_start_flash(FlashRequest request, EventSender) override {
        flashes.push_back(std::move(request));
    }
    void spawn_load_firmware(LoadRequest request, EventSender) override {
        loads.push_back(std::move(request));
    }
    SteadyTime now() const override { return SteadyTime{} + std::chrono::seconds(1000); }

    int refreshes = 0;
    std::vector<FlashRequest> flashes;
    std::vector<LoadRequest> loads;
};

inline std::vector<AppEvent> drain(EventReceiver& receiver) {
    std::vector<AppEvent> out;
    while (auto e = receiver.try_recv()) out.push_back(std::move(*e));
    return out;
}

// The texts of the Log events among `events`.
inline std::vector<std::string> log_texts(const std::vector<AppEvent>& events) {
    std::vector<std::string> out;
    for (const AppEvent& e : events) {
        if (const auto* l = std::get_if<ev::Log>(&e)) out.push_back(l->text);
    }
    return out;
}

inline widgets::Buffer render(App& app, std::uint16_t width, std::uint16_t height) {
    widgets::Buffer buf(widgets::Rect{0, 0, width, height});
    draw_frame(buf, app);
    return buf;
}

inline std::vector<std::string> screen(const widgets::Buffer& buf) {
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < buf.area().height; ++y) rows.push_back(buf.row_text(y));
    return rows;
}

// The whole screen as text, one line per row, for failure messages.
inline std::string screen_text(const widgets::Buffer& buf) {
    std::string out;
    for (const std::string& r : screen(buf)) out += r + "\n";
    return out;
}

// Column and row where `text` starts on screen (cell columns, wide characters counted twice).
inline std::optional<std::pair<std::uint16_t, std::uint16_t>> find(const widgets::Buffer& buf,
                                                                   const std::string& text) {
    for (std::uint16_t y = 0; y < buf.area().height; ++y) {
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            std::string row;
            for (std::uint16_t k = x; k < buf.area().width && row.size() < text.size(); ++k) {
                row += buf.at(k, y).symbol;
                k = static_cast<std::uint16_t>(k + buf.at(k, y).width - 1);
            }
            if (row.rfind(text, 0) == 0) return std::make_pair(x, y);
        }
    }
    return std::nullopt;
}

inline bool contains(const widgets::Buffer& buf, const std::string& text) {
    return find(buf, text).has_value();
}

inline DeviceEntry fel_device(std::uint8_t bus = 1, std::uint8_t port = 3) {
    return DeviceEntry{"FEL", 0x1681, true, bus, port};
}
inline DeviceEntry fes_device(std::uint8_t bus = 1, std::uint8_t port = 3) {
    return DeviceEntry{"FES", 0x1681, false, bus, port};
}

// A package as App holds it, without a file behind it.
inline LoadedFirmware fake_firmware(std::vector<std::string> names = {}) {
    LoadedFirmware f;
    f.image_size = 24u << 20;
    f.file_count = 17;
    f.partition_names = std::move(names);
    return f;
}

// App with a package "loaded" as the path input does it.
inline void give_firmware(App& app, std::vector<std::string> names,
                          std::string path = "/tmp/fw.img") {
    app.firmware = fake_firmware(names);
    app.choices.firmware_path = std::move(path);
    app.choices.size_mb = 24;
    app.choices.file_count = 17;
    app.choices.partition_names = names;
    app.choices.partition_selected.assign(names.size(), true);
}

}  // namespace kaldur::tui::test
