// Messages from the flash engine's reporter to the terminal interface.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "process/console_lines.hpp"
#include "process/global_progress.hpp"
#include "value_types.hpp"

namespace kaldur {

// One report of a flash run as a value: the payload structs are the alternatives of a variant, and
// the active one decides the kind. Events own their strings and vectors, so they can be queued and
// read after the reporting call has returned. Receivers switch on kind() or probe with get_if.
struct ProgressEvent {
    enum class Kind : std::uint8_t {
        Log = 0,
        Plan = 1,
        StageStart = 2,
        StageDone = 3,
        TotalBytes = 4,
        Message = 5,
        Snapshot = 6,
        Complete = 7,
    };

    struct Log {
        LogLevel level = LogLevel::Info;
        std::string message;
        bool operator==(const Log&) const = default;
    };
    struct Plan {
        std::vector<FlashStage> stages;
        bool operator==(const Plan&) const = default;
    };
    struct StageStart {
        FlashStage stage = FlashStage::Initializing;
        bool operator==(const StageStart&) const = default;
    };
    struct StageDone {
        FlashStage stage = FlashStage::Initializing;
        bool operator==(const StageDone&) const = default;
    };
    struct TotalBytes {
        std::uint64_t total = 0;
        bool operator==(const TotalBytes&) const = default;
    };
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };
    // Copied from one ProgressSnapshot of GlobalProgress, so the four numbers belong to the same
    // moment.
    struct Snapshot {
        double percent = 0;  // 0 to 100
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        double rate = 0;  // bytes per second
        bool operator==(const Snapshot&) const = default;
    };
    struct Complete {
        PostAction action = PostAction::Reboot;
        bool operator==(const Complete&) const = default;
    };

    // The alternatives are in kind order, so index() is the kind's number.
    using Value =
        std::variant<Log, Plan, StageStart, StageDone, TotalBytes, Message, Snapshot, Complete>;
    Value value;

    // Deliberately implicit, so a payload such as StageStart{stage} can be passed where a
    // ProgressEvent is expected. The constraint admits only what the variant can be built from.
    template <typename T>
    requires std::is_constructible_v<Value, T&&> ProgressEvent(T&& v)
        : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    // A held StageDone has index 3, which is Kind::StageDone; a new alternative needs the same
    // position in both lists.
    Kind kind() const { return static_cast<Kind>(value.index()); }

    // Gives null when another kind is held. The pointer refers into this event and must not
    // outlive it.
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const ProgressEvent&) const = default;
};

}  // namespace kaldur
