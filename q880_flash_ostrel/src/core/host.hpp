// What the core needs of whichever host shows the page: answering a call, emitting an event,
// sending on a channel. The WebKitGTK window, the loopback test host and the tests' recording
// host implement EventSink; calls are answered through a Responder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.hpp"

namespace ostrel {

class WorkerPool;

// A command's answer: its JSON result, or one user-facing error text.
using CommandResult = tl::expected<Json, std::string>;

// Answers one call exactly once. Thread-safe; a responder dropped unanswered answers with an
// error rather than leaving the page's promise pending for ever.
class Responder {
  public:
    using Fn = std::function<void(CommandResult)>;
    Responder() = default;
    explicit Responder(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() {
        if (state_ && !state_->answered.exchange(true)) {
            state_->fn(tl::unexpected(std::string("命令未返回结果")));
        }
    }

    void respond(CommandResult result) {
        if (state_ && !state_->answered.exchange(true)) state_->fn(std::move(result));
    }

  private:
    struct State {
        explicit State(Fn f) : fn(std::move(f)) {}
        Fn fn;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

// What a host may do with an event while the page is behind.
struct EventDelivery {
    enum class Kind {
        Every,      // every one reaches the page, in order
        Latest,     // a whole state: a newer one replaces one still waiting
        Droppable,  // may be dropped; a note then says how many were
    };
    Kind kind = Kind::Every;
    // Droppable: the payload of the note, sent as the same event, for `dropped` events dropped.
    Json (*drop_note)(std::uint64_t dropped) = nullptr;
};

// Where events and channel messages go. Called from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit_event(std::string_view event, const Json& payload) = 0;
    // A host that paces events to its page honours `delivery`; any other delivers every one.
    virtual void emit_paced_event(std::string_view event, const Json& payload,
                                  const EventDelivery& delivery) {
        (void)delivery;
        emit_event(event, payload);
    }
    virtual void send_channel(std::uint64_t channel_id, const Json& payload) = 0;
};

// A channel that the page created and passed as an argument ({"__channel": id}).
class Channel {
  public:
    Channel(std::uint64_t id, std::shared_ptr<EventSink> sink) : id_(id), sink_(std::move(sink)) {}
    std::uint64_t id() const { return id_; }
    void send(const Json& payload) const {
        if (sink_) sink_->send_channel(id_, payload);
    }

  private:
    std::uint64_t id_;
    std::shared_ptr<EventSink> sink_;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // https addresses of the update manifest
    std::string pubkey;                  // Base64 of a minisign public-key file
    std::string install_mode;            // "passive"
};

// The application's identity as the shell reports it, and its updater settings.
struct AppInfo {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string author;
    std::string description;
    UpdaterConfig updater;
};

// The application handle that commands receive: events, channels, the resource folder, the
// identity and the pool for extra work.
class AppHandle {
  public:
    AppHandle(std::shared_ptr<EventSink> sink, AppInfo info,
              std::optional<std::filesystem::path> resource_dir, WorkerPool& pool)
        : sink_(std::move(sink)),
          info_(std::move(info)),
          resource_dir_(std::move(resource_dir)),
          pool_(&pool) {}

    void emit(std::string_view event, const Json& payload) const {
        if (sink_) sink_->emit_event(event, payload);
    }
    void emit(std::string_view event, const Json& payload, const EventDelivery& delivery) const {
        if (sink_) sink_->emit_paced_event(event, payload, delivery);
    }
    Channel channel(std::uint64_t id) const { return Channel(id, sink_); }
    const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }
    const AppInfo& info() const { return info_; }
    WorkerPool& pool() const { return *pool_; }

  private:
    std::shared_ptr<EventSink> sink_;
    AppInfo info_;
    std::optional<std::filesystem::path> resource_dir_;
    WorkerPool* pool_;
};

}  // namespace ostrel
