// The host timeline of a captured stream: readings, arrivals and what the anchor makes of them.
#include "platform/host_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velomar {
namespace {

using platform::HostTimeline;

TEST(HostTimelineTest, TakesFreshReadingsRespectsArrivalsMovesSlowlyAndJumpsOnLostFrames) {
    const double truth = 100.0;  // host time of frame 0
    HostTimeline timeline(48000);
    EXPECT_FALSE(timeline.anchor());
    // Readings late by up to one 25 ms period (taken between two device periods).
    double frame = 0;
    for (int i = 0; i < 30; ++i) {
        frame += 1200;
        timeline.addArrival(frame, truth + frame / 48000.0 + 0.004);
        timeline.addReading(frame, truth + frame / 48000.0 + (i % 5) * 0.005);
    }
    ASSERT_TRUE(timeline.anchor());
    EXPECT_NEAR(*timeline.anchor(), truth, 0.0055);
    EXPECT_NEAR(timeline.timeOf(48000), truth + 1.0, 0.0055);

    // A systematic 20 ms shift is followed a little per reading, never in one step.
    const double before = *timeline.anchor();
    for (int i = 0; i < 5; ++i) {
        frame += 1200;
        timeline.addReading(frame, truth + 0.02 + frame / 48000.0);
    }
    EXPECT_LT(std::fabs(*timeline.anchor() - before), 0.0011);

    // Frames lost in an overrun: readings stay 200 ms later; the anchor jumps.
    for (int i = 0; i < 15; ++i) {
        frame += 1200;
        timeline.addReading(frame, truth + 0.2 + frame / 48000.0);
    }
    EXPECT_NEAR(*timeline.anchor(), truth + 0.2, 0.003);
}

TEST(HostTimelineTest, ReadingsNeverPutFramesAfterTheirArrivalAndNoReadingFallsBackToArrivals) {
    HostTimeline timeline(48000);
    timeline.addArrival(4800, 10.1);  // frame 0 at 10.0 at the latest
    timeline.addReading(4800, 10.5);  // claims frame 0 at 10.4
    ASSERT_TRUE(timeline.anchor());
    EXPECT_DOUBLE_EQ(*timeline.anchor(), 10.0);

    // Readings that stay 1.7 s late while the data keeps arriving on time, a little
    // late by a varying amount (a server whose index lost count): the anchor, as each
    // chunk is stamped after its reading and arrival, holds to the earliest arrival.
    HostTimeline lost(48000);
    double frame = 0;
    double worst = 0;
    for (int i = 0; i < 60; ++i) {
        frame += 1200;
        const double late = i < 20 ? 0.0 : 1.7;
        lost.addReading(frame, 50.0 + frame / 48000.0 + late);
        lost.addArrival(frame, 50.0 + frame / 48000.0 + 0.003 + (i % 4) * 0.006);
        if (i >= 40) worst = std::max(worst, std::fabs(*lost.anchor() - 50.0));
    }
    EXPECT_LT(worst, 0.004) << "the anchor followed readings the arrivals disprove";

    HostTimeline silent(48000);
    silent.addArrival(48000, 21.0);
    EXPECT_FALSE(silent.giveUpWaiting(HostTimeline::kMaxHoldSeconds / 2));
    EXPECT_FALSE(silent.anchor());
    EXPECT_TRUE(silent.giveUpWaiting(HostTimeline::kMaxHoldSeconds));
    EXPECT_DOUBLE_EQ(*silent.anchor(), 20.0);
}

// A stream of 25 ms fragments at 48 kHz whose frame 0 was captured at host time kTruth.
// Each row feeds one story of readings and arrivals; the anchor must end near `expect`.
constexpr double kTruth = 100.0;
constexpr double kRate = 48000;
constexpr double kPeriod = 1200;

struct Feed {
    HostTimeline timeline{kRate};
    double frame = 0;
    // One fragment: it arrived `arrivalLate` after its last frame was captured, and the
    // timing report (if any) was taken `readingLate` after the frame it names.
    void fragment(double arrivalLate, std::optional<double> readingLate) {
        frame += kPeriod;
        timeline.addArrival(frame, kTruth + frame / kRate + arrivalLate);
        if (readingLate) timeline.addReading(frame, kTruth + frame / kRate + *readingLate);
    }
};

struct Story {
    std::string name;
    std::function<void(Feed&)> feed;
    double expect;
    double tolerance;
};

TEST(HostTimelineTest, StoriesOfReadingsAndArrivals) {
    const std::vector<Story> stories = {
        {"jittery readings and arrivals keep to the fresh ones",
         [](Feed& f) {
             for (int i = 0; i < 60; ++i) f.fragment(0.002 + (i % 3) * 0.004, (i % 7) * 0.003);
         },
         kTruth, 0.003},
        {"a burst after a freeze: two seconds of backlog arrive at once, readings stay true",
         [](Feed& f) {
             for (int i = 0; i < 30; ++i) f.fragment(0.004, 0.001);
             const double burstAt = kTruth + (f.frame + 80 * kPeriod) / kRate + 0.01;
             for (int i = 0; i < 80; ++i) {
                 f.frame += kPeriod;
                 f.timeline.addArrival(f.frame, burstAt);
                 if (i % 10 == 0) f.timeline.addReading(f.frame, kTruth + f.frame / kRate + 0.001);
             }
         },
         kTruth, 0.002},
        {"the first data comes in a burst: the first reading decides, not the burst",
         [](Feed& f) {
             for (int i = 0; i < 40; ++i) {
                 f.frame += kPeriod;
                 f.timeline.addArrival(f.frame, kTruth + 1.5);
             }
             f.timeline.addReading(f.frame, kTruth + f.frame / kRate + 0.002);
         },
         kTruth + 0.002, 1e-9},
        {"frames lost in an overrun: readings stay later, the anchor jumps",
         [](Feed& f) {
             for (int i = 0; i < 30; ++i) f.fragment(0.004, 0.001);
             for (int i = 0; i < 15; ++i) f.fragment(0.3, 0.3);
         },
         kTruth + 0.3, 0.003},
        {"one stray reading far away is not a jump",
         [](Feed& f) {
             for (int i = 0; i < 30; ++i) f.fragment(0.004, i == 20 ? 0.5 : 0.001);
         },
         kTruth, 0.002},
        {"a monitor's timing steps 19.5 ms later as a playback starts: one step, at once",
         [](Feed& f) {
             for (int i = 0; i < 60; ++i) f.fragment(0.002 + (i % 3) * 0.004, 0.0005);
             for (int i = 0; i < 20; ++i) f.fragment(0.0215 + (i % 3) * 0.004, 0.02);
         },
         kTruth + 0.02, 0.0005},
        {"one chunk a monitor rendered ahead comes 9 ms early: the floor stays",
         [](Feed& f) {
             auto steady = [&](int count) {
                 for (int i = 0; i < count; ++i) {
                     f.fragment(0.002 + (i % 3) * 0.004, i % 10 == 0 ? std::optional(0.0005) : std::nullopt);
                 }
             };
             steady(220);
             f.fragment(-0.009, std::nullopt);
             steady(20);
         },
         kTruth + 0.0005, 0.0003},
        {"a stall of the index: readings late by seconds, arrivals on time",
         [](Feed& f) {
             for (int i = 0; i < 20; ++i) f.fragment(0.004, 0.001);
             for (int i = 0; i < 40; ++i) f.fragment(0.003 + (i % 4) * 0.005, 2.0);
         },
         kTruth, 0.004},
    };
    for (const auto& story : stories) {
        SCOPED_TRACE(story.name);
        Feed f;
        story.feed(f);
        ASSERT_TRUE(f.timeline.anchor());
        EXPECT_NEAR(*f.timeline.anchor(), story.expect, story.tolerance);
        EXPECT_EQ(f.timeline.takeMissingFrames(), 0) << "jitter taken for lost frames";
        // A frame's time follows from the anchor at the stream's rate.
        EXPECT_DOUBLE_EQ(f.timeline.timeOf(48000), *f.timeline.anchor() + 1.0);
    }
}

// Logged on PipeWire (pipewire-pulse), a 44.1 kHz stereo output's monitor and a 48 kHz
// microphone: per chunk, the frames read so far and when they arrived; per timing report,
// the frame it names and when that frame was captured by its account. Times in ms from
// where the stream's frame 0 really lies (by the readings and arrivals that followed).
struct Log {
    std::string name;
    double rate;
    std::vector<std::pair<double, double>> arrivals;     // frames read, ms
    std::vector<std::tuple<double, double, std::size_t>> readings;  // frame, ms, before arrival #
    double truth;  // ms
};

void replay(HostTimeline& timeline, const Log& log, const std::function<void()>& afterChunk) {
    std::size_t r = 0;
    for (std::size_t i = 0; i < log.arrivals.size(); ++i) {
        for (; r < log.readings.size() && std::get<2>(log.readings[r]) == i; ++r)
            timeline.addReading(std::get<0>(log.readings[r]), std::get<0>(log.readings[r]) / log.rate + std::get<1>(log.readings[r]) / 1e3);
        timeline.addArrival(log.arrivals[i].first, log.arrivals[i].first / log.rate + log.arrivals[i].second / 1e3);
        afterChunk();
    }
}

// The first report and the first chunks of a PipeWire stream put frames up to 31 ms too
// early; taken as the anchor, they shifted the stream for the whole recording (the first
// chunk placed decides where it lands). The stream's chunks go out once it has settled.
TEST(HostTimelineTest, APipeWireStreamsFirstMomentsDoNotPlaceIt) {
    const std::vector<Log> logs = {
        {"microphone, 48 kHz mono",
         48000,
         {{1200, -19.6}, {2400, -23.2}, {3600, -26.9}, {4800, -9.4}, {6000, -2.3}, {7200, -0.4},
          {8400, -0.5}, {9600, -1.3}, {10800, -1.0}, {12000, -4.6}, {13200, -3.0}, {14400, -1.3},
          {15600, -5.1}, {16800, -3.4}, {18000, -1.8}, {19200, -5.2}, {20400, -3.4}, {21600, -2.1}},
         {{1024, -22.6, 0}, {2048, -19.8, 1}, {4096, -18.6, 3}, {5376, -21.2, 4}, {7168, -2.0, 5},
          {7424, -4.9, 6}, {11008, -5.2, 9}, {14848, -1.3, 12}, {18176, -5.3, 15}},
         -5.2},
        {"monitor of a 44.1 kHz stereo output",
         44100,
         {{1102, -14.1}, {2204, 2.7}, {3306, 4.5}, {4408, 0.9}, {5510, 2.4}, {6612, 4.2},
          {7714, 0.6}, {8816, 2.1}, {9918, 3.8}, {11020, 0.1}, {12122, 1.9}, {13224, 3.6},
          {14326, 5.2}, {15428, 1.6}, {16530, 3.3}, {17632, 5.0}, {18734, 1.3}, {19836, 3.0}},
         {{912, -31.4, 0}, {2088, 2.9, 1}, {3499, -0.3, 3}, {5616, 3.8, 5}, {6792, -0.4, 6},
          {10085, -0.5, 9}, {12672, 4.3, 11}, {13377, -0.4, 12}, {16670, -0.4, 15}},
         -0.5},
    };
    for (const auto& log : logs) {
        SCOPED_TRACE(log.name);
        HostTimeline timeline(log.rate);
        timeline.expectPipeWire();
        std::optional<double> placedAt;
        replay(timeline, log, [&] {
            if (timeline.settled() && !placedAt) placedAt = timeline.anchor();
        });
        ASSERT_TRUE(placedAt) << "never settled";
        EXPECT_NEAR(*placedAt * 1e3, log.truth, 1.0);
    }
}

// Logged on PipeWire, a 48 kHz microphone: the server lost 5.3 ms of frames at once;
// readings and arrivals both moved later and stayed there. The loss is counted in as
// silence (the stream inserts it, so its frame count moves on by as much) and the anchor
// stays; stray late readings or late arrivals alone are no loss.
TEST(HostTimelineTest, FramesThePipeWireServerLostAreCountedInAndJitterIsNot) {
    // Around the loss, arrivals per 25 ms chunk and readings (frame, ms, before arrival #),
    // frames from the first chunk below.
    const std::vector<double> arrivalsMs = {
        4.3, 0.7, 2.4, 4.0, 0.3, 2.0, 3.7, 0.0, 1.7, 3.4, 5.0, 1.3, 3.0, 4.8, 1.0, 2.8, 4.4, 0.8, 2.4, 4.0,
        0.4, 2.0, 3.7, 0.0, 9.8, 8.7, 10.5, 6.9, 8.3, 10.0, 6.3, 8.2, 9.6, 8.8, 7.8, 9.3, 5.6, 7.5, 11.8,
        5.3, 7.1, 8.7, 10.3, 6.7, 8.3, 10.0, 6.3, 8.0, 9.7, 8.8, 7.8, 9.4, 5.7, 7.4, 9.0, 5.4};
    const std::vector<std::tuple<double, double, std::size_t>> readingsMs = {
        {208, 0.2, 1}, {12240, 0.1, 11}, {25296, 0.1, 22}, {37328, 5.6, 32}, {40400, 8.2, 34},
        {49360, 5.5, 42}, {61392, 5.6, 52}};
    struct Case {
        std::string name;
        std::vector<double> arrivals;
        std::vector<std::tuple<double, double, std::size_t>> readings;
        double lostMs;
    };
    auto jitterOnly = readingsMs;
    for (std::size_t i = 3; i < jitterOnly.size(); ++i) std::get<1>(jitterOnly[i]) = 4.5;
    auto lateArrivals = arrivalsMs;
    for (std::size_t i = 24; i < lateArrivals.size(); ++i) lateArrivals[i] = 6 + double(i % 3) * 2.0;
    auto beforeLoss = readingsMs;
    for (std::size_t i = 3; i < beforeLoss.size(); ++i) std::get<1>(beforeLoss[i]) = 0.1 + double(i % 2) * 0.3;
    // Logged on PipeWire, a 48 kHz monitor on a busy machine: four readings late by 4 to
    // 10 ms over 0.2 s, and the lowest of the arrivals meanwhile 2.9 ms off their floor (a
    // 1200-frame chunk on 1024-frame cycles lands its floor only every few chunks); then
    // the readings were back. Nothing was lost: counted in, the silence broke a tone.
    const std::vector<double> busyArrivalsMs = {
        2.8,  20.6, 17.0, 13.2, 9.6,  5.9,  2.3,  20.0, 16.2, 12.6, 8.9,  5.2,  1.6,  19.2, 15.6, 11.9, 8.2,  30.2, 5.2,
        18.6, 14.9, 14.1, 13.1, 3.8,  3.1,  17.9, 14.3, 10.6, 11.2, 3.3,  20.9, 17.2, 13.6, 9.9,  6.3,  2.6,  20.3, 20.3,
        13.0, 12.1, 5.5,  1.9,  25.1, 15.9, 23.1, 8.6,  4.9,  4.1,  18.9, 20.2, 11.5, 16.0, 4.2,  0.6,  18.3, 14.7, 11.1};
    const std::vector<std::tuple<double, double, std::size_t>> busyReadingsMs = {
        {304, 0.2, 0},   {12592, 0.3, 10}, {24880, 9.6, 20}, {27952, 9.6, 23},
        {32048, 4.3, 26}, {35120, 8.3, 29}, {47408, 0.4, 39}, {59696, 0.3, 49}};
    // Logged the same way, a 48 kHz microphone: readings 4 to 17 ms late for 0.9 s, and
    // arrivals late with them, scattered; then both were back on their floor.
    const std::vector<double> longBusyArrivalsMs = {
        13.8, 8.5,  7.5,  22.4, 21.4, 12.8, 19.4, 5.6,  1.9,  24.4, 23.4, 26.0, 8.6,  6.6,  3.4,  26.4, 25.4, 16.5, 19.4,
        10.5, 0.6,  24.3, 19.4, 18.4, 9.4,  12.4, 27.4, 26.4, 13.8, 16.4, 11.4, 18.4, 25.5, 20.4, 19.3, 9.5,  17.4, 8.4,
        27.5, 22.4, 17.4, 8.7,  5.2,  1.5,  21.4, 15.4, 15.4, 8.1,  4.4,  4.4,  18.6, 14.7, 11.1, 10.6, 3.8,  0.1,  21.4};
    const std::vector<std::tuple<double, double, std::size_t>> longBusyReadingsMs = {
        {5760, 10.3, 4},  {8832, 10.5, 7},  {21120, 14.3, 17}, {33408, 6.5, 27}, {36480, 17.4, 30},
        {38528, 15.8, 32}, {41600, 9.8, 34}, {44672, 11.8, 37}, {47744, 7.8, 39}, {60032, 3.8, 50}};
    // Logged the same way on a busy machine, a 48 kHz microphone: the server lost two of its
    // 1024-frame cycles, one after the other; readings came late and scattered, then on
    // the new floor 42.7 ms later, and the arrivals with them.
    const std::vector<double> twoCyclesArrivalsMs = {
        11.7, 7.9,  4.4,  1.1,  18.3, 14.7, 10.9, 7.3,  8.5,  21.6, 17.6, 13.9, 10.3, 49.2, 24.3, 41.9, 96.2, 71.2, 52.2, 48.6,
        48.5, 63.0, 58.9, 55.3, 51.6, 47.9, 44.2, 61.8, 58.5, 54.7, 50.8, 47.1, 43.6, 61.2, 57.8, 54.5, 50.2, 46.6, 42.9, 60.5,
        57.0, 53.2, 49.9, 45.9, 63.6, 59.9, 56.3, 52.6, 48.9, 45.2, 62.9, 59.2, 55.6, 51.9, 48.2, 44.5, 62.2, 58.5, 54.8, 51.2};
    const std::vector<std::tuple<double, double, std::size_t>> twoCyclesReadingsMs = {
        {6864, 0.4, 5},   {17104, 38.3, 13}, {18128, 21.6, 15}, {22224, 58.2, 18}, {25296, 46.6, 21},
        {37584, 42.9, 31}, {41680, 42.9, 34}, {44752, 42.9, 37}, {48848, 42.9, 40}, {62160, 43.1, 51}};
    const std::vector<Case> cases = {
        {"logged: 5.3 ms lost", arrivalsMs, readingsMs, 5.35},
        {"logged: two cycles lost (42.7 ms)", twoCyclesArrivalsMs, twoCyclesReadingsMs, 42.67},
        {"logged: readings late for 0.2 s, arrivals between two floors", busyArrivalsMs, busyReadingsMs, 0},
        {"logged: readings and arrivals late and scattered for 0.9 s", longBusyArrivalsMs, longBusyReadingsMs, 0},
        {"readings late, arrivals on their floor", std::vector<double>(arrivalsMs.begin(), arrivalsMs.begin() + 24),
         jitterOnly, 0},
        {"arrivals late (a busy machine), readings true", lateArrivals, beforeLoss, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second of clean stream first, so that the timeline has settled.
        Feed f;
        f.timeline.expectPipeWire();
        for (int i = 0; i < 40; ++i) f.fragment(0.001 + (i % 3) * 0.0017, 0.0002);
        ASSERT_TRUE(f.timeline.settled());
        const double anchor = *f.timeline.anchor();
        const double start = f.frame;
        double inserted = 0;
        std::size_t r = 0;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            for (; r < c.readings.size() && std::get<2>(c.readings[r]) == i; ++r) {
                const double frame = start + std::get<0>(c.readings[r]);  // the server's count: no silence in it
                f.timeline.addReading(frame, kTruth + frame / kRate + std::get<1>(c.readings[r]) / 1e3);
                inserted += double(f.timeline.takeMissingFrames());
            }
            f.frame += kPeriod;
            f.timeline.addArrival(f.frame + inserted, kTruth + f.frame / kRate + c.arrivals[i] / 1e3);
        }
        EXPECT_NEAR(inserted / kRate * 1e3, c.lostMs, 0.3);
        EXPECT_NEAR(*f.timeline.anchor(), anchor, 0.0005) << "the anchor moved instead";
        EXPECT_FALSE(f.timeline.unsettled());
    }
}

TEST(HostTimelineTest, UnsettledWhileReadingsDisagreeThenSettlesOnTheJump) {
    Feed f;
    for (int i = 0; i < 30; ++i) f.fragment(0.004, 0.001);
    EXPECT_FALSE(f.timeline.unsettled());
    f.fragment(0.3, 0.3);
    EXPECT_TRUE(f.timeline.unsettled()) << "one reading far away leaves the anchor in doubt";
    for (int i = 0; i < 15; ++i) f.fragment(0.3, 0.3);
    EXPECT_FALSE(f.timeline.unsettled());
}

TEST(HostTimelineTest, AStreamGoingSilentNeverAnchorsWithoutArrivals) {
    HostTimeline timeline(kRate);
    EXPECT_FALSE(timeline.giveUpWaiting(10.0)) << "no data at all: nothing to anchor on";
    EXPECT_FALSE(timeline.anchor());
    EXPECT_DOUBLE_EQ(timeline.timeOf(48000), 1.0);
}

}  // namespace
}  // namespace velomar
