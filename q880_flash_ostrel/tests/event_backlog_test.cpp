// What waits for the page: order, whole states replaced, droppable events thinned out with one
// note, a bound on what waits whatever is emitted, and the scheduling of deliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "shell/event_backlog.hpp"

namespace ostrel::shell {
namespace {

std::string frame(std::string_view event, const Json& payload) {
    return std::string(event) + "=" + payload.dump() + ";";
}

Json note(std::uint64_t dropped) {
    return Json{{"dropped", dropped}};
}

const EventDelivery kEvery{};
const EventDelivery kLatest{EventDelivery::Kind::Latest};
const EventDelivery kDroppable{EventDelivery::Kind::Droppable, note};

TEST(EventBacklog, KeepsOrderReplacesWaitingStatesAndSchedulesOnce) {
    EventBacklog b(frame);
    EXPECT_TRUE(b.push("log", Json(1), kDroppable)) << "the first event schedules a delivery";
    EXPECT_FALSE(b.push("state", Json("a"), kLatest)) << "one is scheduled already";
    EXPECT_FALSE(b.push("item", Json("x"), kEvery));
    EXPECT_FALSE(b.push("log", Json(2), kDroppable));
    // A newer state replaces the waiting one, and takes its place after what came before it.
    EXPECT_FALSE(b.push("state", Json("b"), kLatest));
    EXPECT_EQ(b.take(),
              (std::vector<std::string>{"log=1;", "item=\"x\";", "log=2;", "state=\"b\";"}));
    // The delivery goes on until it finds nothing; then the next event schedules again.
    EXPECT_FALSE(b.push("state", Json("c"), kLatest));
    EXPECT_EQ(b.take(), std::vector<std::string>{"state=\"c\";"});
    EXPECT_TRUE(b.take().empty());
    EXPECT_TRUE(b.push("item", Json("y"), kEvery));
    b.clear();
    EXPECT_TRUE(b.take().empty());
    EXPECT_TRUE(b.push("item", Json("z"), kEvery)) << "clear leaves nothing scheduled";
}

TEST(EventBacklog, DropsTheOldestDroppableEventsWithOneNoteWhereTheyWere) {
    struct Case {
        const char* what;
        EventBacklog::Limits limits;
        int lines;
        std::size_t payload;
        std::vector<std::string> want;
    };
    const std::string big(100, 'x');
    const Case cases[] = {
        {"by count",
         {3, 1 << 20},
         7,
         1,
         {"item=0;", "log={\"dropped\":4};", "log=4;", "log=5;", "log=6;", "state=6;", "item=1;"}},
        // Each message is 108 bytes: two fit in 250.
        {"by size",
         {100, 250},
         5,
         100,
         {"item=0;", "log={\"dropped\":3};", "log=3;", "log=4;", "state=4;", "item=1;"}},
        {"one too big to wait at all",
         {100, 50},
         3,
         100,
         {"item=0;", "log={\"dropped\":3};", "state=2;", "item=1;"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventBacklog b(frame, c.limits);
        b.push("item", Json(0), kEvery);
        for (int i = 0; i < c.lines; ++i) {
            b.push("log", c.payload == 1 ? Json(i) : Json(std::to_string(i) + big), kDroppable);
            b.push("state", Json(i), kLatest);
        }
        b.push("item", Json(1), kEvery);
        auto got = b.take();
        if (c.payload != 1) {
            // Short names for the big payloads: "log=\"3xxx...\";" -> "log=3;"
            for (auto& m : got) {
                if (m.starts_with("log=\"")) m = "log=" + m.substr(5, m.find('x') - 5) + ";";
            }
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(b.stats().waiting, 0u);
        EXPECT_EQ(b.stats().bytes, 0u);
    }
}

TEST(EventBacklog, WhatWaitsStaysBoundedWhateverIsEmitted) {
    EventBacklog::Limits limits;
    EventBacklog b(frame, limits);
    const std::string line(8 * 1024, 'y');
    std::size_t biggest = 0;
    for (int i = 0; i < 5000; ++i) {
        const Json state = {{"n", i}, {"message", line}};
        biggest = std::max(biggest, frame("state", state).size());
        b.push("log", Json(line), kDroppable);
        b.push("state", state, kLatest);
    }
    const auto s = b.stats();
    EXPECT_LE(s.peak_bytes, limits.droppable_bytes + 2 * biggest);
    EXPECT_LE(s.waiting, limits.droppable_count + 2);
    EXPECT_EQ(s.dropped, 5000 - s.waiting + 2);
    const auto batch = b.take();
    ASSERT_GE(batch.size(), 3u);
    EXPECT_EQ(batch.front(), "log=" + note(s.dropped).dump() + ";");
    EXPECT_TRUE(batch.back().starts_with("state={\"n\":4999,")) << batch.back().substr(0, 40);
}

// Emitters on several threads, one taker as a host's main loop: every event that may not be
// dropped arrives once, in each emitter's order, and every delivery that was asked for happens.
TEST(EventBacklog, ThreadsEmitWhileTheHostTakes) {
    EventBacklog b(frame, {8, 1 << 20});
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    std::atomic<int> scheduled{0}, emitters_done{0};
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
        emitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (b.push("item", Json{t, i}, kEvery)) ++scheduled;
                if (b.push("log", Json(i), kDroppable)) ++scheduled;
                if (b.push("state", Json{t, i}, kLatest)) ++scheduled;
            }
            ++emitters_done;
        });
    }
    std::map<int, int> next;
    int deliveries = 0;
    std::string last_state;
    for (;;) {
        const bool all_emitted = emitters_done == kThreads;
        if (scheduled.load() > deliveries) {
            // A scheduled delivery takes until nothing is left.
            for (auto batch = b.take(); !batch.empty(); batch = b.take()) {
                for (const auto& m : batch) {
                    if (m.starts_with("item=")) {
                        const Json v = Json::parse(m.substr(5, m.size() - 6));
                        EXPECT_EQ(v[1].get<int>(), next[v[0].get<int>()]++);
                    } else if (m.starts_with("state=")) {
                        last_state = m;
                    }
                }
            }
            ++deliveries;
        } else if (all_emitted) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& e : emitters) e.join();
    EXPECT_EQ(scheduled.load(), deliveries);
    EXPECT_TRUE(b.take().empty());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
    EXPECT_TRUE(last_state.ends_with(std::to_string(kEach - 1) + "];")) << last_state;
}

}  // namespace
}  // namespace ostrel::shell
