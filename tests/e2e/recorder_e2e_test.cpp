// The real program on a real (private) sound server, driven like an application
// drives it: spawn, read events, "stop", read the WAV back independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "e2e/recorder_process.h"
#include "platform/pulse/test_server.h"

namespace velomar {
namespace {

using testing::Background;
using testing::RecorderProcess;
using testing::TestServer;
using testing::toneAmplitude;
using testing::toneCommand;
using testing::toneLevel;
using testing::waitUntil;

constexpr double kGain = 0.707;

class RecorderE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        VELOMAR_REQUIRE_SERVER();
        ASSERT_TRUE(testing::setDefaults("velomar_speakers", "velomar_mic"));
        dir_ = std::filesystem::temp_directory_path() /
               ("velomar-e2e-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (TestServer::available()) testing::setDefaults("velomar_speakers", "velomar_mic");
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }
    std::string out(const std::string& name = "out.wav") const { return (dir_ / name).string(); }

    // Stops the recorder with "stop" and checks the orderly end.
    nlohmann::json stopAndCheck(RecorderProcess& rec, double* stopAt = nullptr) {
        const double t = rec.sendStop();
        if (stopAt) *stopAt = t;
        auto stopped = rec.waitFor("stopped", 15);
        EXPECT_TRUE(stopped) << rec.transcript();
        EXPECT_EQ(rec.wait(10), 0) << rec.transcript();
        return stopped ? stopped->json : nlohmann::json();
    }

    std::filesystem::path dir_;
};

// Waits until "levels" show both sources above `threshold` (from event index `from`):
// a new server stream may take a moment before its first data.
bool waitForFlow(RecorderProcess& rec, double threshold, double seconds, std::size_t from = 0) {
    return waitUntil(
        [&] {
            auto all = rec.events();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].name() == "levels" && all[i].json.value("mic", 0.0) > threshold &&
                    all[i].json.value("system", 0.0) > threshold) {
                    return true;
                }
            }
            return false;
        },
        seconds);
}

// Start of the last stretch in which `frequency` is present (0.05 s resolution).
double lastToneEnd(const std::vector<float>& s, double frequency) {
    const std::size_t step = 800;
    double end = 0;
    for (std::size_t i = 0; i + step <= s.size(); i += step) {
        if (toneAmplitude(s, i, i + step, frequency, 16000) > 0.15) end = static_cast<double>(i + step) / 16000;
    }
    return end;
}

// The strongest `frequency` over any 0.5 s window of samples[from, to).
double bestWindow(const std::vector<float>& s, std::size_t from, std::size_t to, double frequency) {
    double best = 0;
    for (std::size_t i = from; i + 8000 <= std::min(to, s.size()); i += 2000) {
        best = std::max(best, toneAmplitude(s, i, i + 8000, frequency, 16000));
    }
    return best;
}

void expectHeaderMatchesDisk(const testing::Wav& wav) {
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sampleWidth, 2);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.frames * 2 + 44, wav.fileBytes) << "header and file size disagree";
    EXPECT_EQ(static_cast<long>(wav.samples.size()), wav.frames);
}

// ---- recording -------------------------------------------------------------------

TEST_F(RecorderE2ETest, TonesOfBothSourcesLandAtTheirFrequencyAndLevelAndNothingIsLostAtStop) {
    Background mic(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    RecorderProcess rec({"--out", out()});
    auto started = rec.waitFor("started", 15);
    ASSERT_TRUE(started) << rec.transcript();
    EXPECT_EQ(started->json["engine"], "tap");
    EXPECT_EQ(started->json["out"], out());
    auto format = rec.named("mic-format");
    ASSERT_EQ(format.size(), 1u) << rec.transcript();
    EXPECT_EQ(format[0].json["device"], "Test Microphone");
    EXPECT_EQ(format[0].json["deviceUID"], "velomar_mic");
    EXPECT_EQ(format[0].json["sampleRate"], 48000.0);
    EXPECT_EQ(format[0].json["channels"], 1);
    EXPECT_EQ(format[0].json["pinned"], false);
    // A 4 s system tone; its player ends once the server has played it out. It ends
    // a second before the stop: whatever the recorder holds back at stop shows as a
    // shorter stretch between the tone's end and the file's.
    Background system(toneCommand("velomar_speakers", 440, 0.5, 2, 4));
    ASSERT_TRUE(waitForFlow(rec, 0.4, 10)) << rec.transcript();
    const double flowing = testing::steadyNow();
    ASSERT_TRUE(system.waitExit(15));
    const double toneStopped = testing::steadyNow();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double stopAt = 0;
    auto stopped = stopAndCheck(rec, &stopAt);
    EXPECT_EQ(stopped["reason"], "stdin");

    auto wav = testing::readWav(out());
    ASSERT_TRUE(wav);
    expectHeaderMatchesDisk(*wav);
    EXPECT_EQ(stopped["seconds"], static_cast<int>(wav->seconds()));
    const double toneEnd = lastToneEnd(wav->samples, 440);
    const std::size_t b = static_cast<std::size_t>((toneEnd - 0.3) * 16000);
    const std::size_t a = b - 32000;
    ASSERT_GT(toneEnd, 2.5);
    ASSERT_GT(b, 32000u);
    // Both tones, each at 0.707 of its level, in the two seconds before the tone ended.
    const double system440 = toneLevel(wav->samples, a, b, 440);
    const double mic1000 = toneLevel(wav->samples, a, b, 1000);
    EXPECT_NEAR(system440, 0.5 * kGain, 0.035);
    EXPECT_NEAR(mic1000, 0.5 * kGain, 0.035);
    EXPECT_LT(toneLevel(wav->samples, a, b, 700), 0.01);

    const double afterTone = wav->seconds() - toneEnd;
    const double expected = stopAt - toneStopped;
    std::printf("[ figures  ] %s: started→stop %.3f s, WAV %.3f s (data flowing %.2f s after started); "
                "tone end→stop %.3f s, in the file %.3f s: %.0f ms lost at stop; 440 Hz %.3f, 1000 Hz %.3f\n",
                TestServer::kind().c_str(), stopAt - started->at, wav->seconds(), flowing - started->at, expected,
                afterTone, (expected - afterTone) * 1e3, system440, mic1000);
    EXPECT_LT(std::fabs(expected - afterTone), 0.1) << "audio lost (or invented) at stop";
}

// A tone that ends just before "stop" is whole in the file, on both engines: what the
// converters, the streams and the server still hold at the stop reaches the file. The
// tone's last 20 ms are a 3 kHz marker, which must be whole; a recorder that drops
// the end of the recording cuts the marker first. The tone ends on the server shortly
// before its low-latency player exits; "stop" follows the exit at once. The figures
// give what the file holds after the tone against the time from the player's exit to
// "stop" (the exit comes a little late, so that gap understates the tone's lead).
TEST_F(RecorderE2ETest, AToneEndingJustBeforeStopIsWholeInTheFile) {
    const std::string play =
        "{ sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 2 - synth 0.5 sine 1000 vol 0.5; "
        "sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 2 - synth 0.02 sine 3000 vol 0.5; } | "
        "pacat --raw --playback -d velomar_speakers --rate=48000 --channels=2 --format=float32le --latency-msec=20";
    for (const char* engine : {"tap", "sck"}) {
        SCOPED_TRACE(engine);
        const std::string path = out(std::string(engine) + ".wav");
        RecorderProcess rec({"--out", path, "--engine", engine});
        ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the streams' timelines stand
        Background tone(play);
        ASSERT_TRUE(tone.waitExit(15));
        const double playedOut = testing::steadyNow();
        double stopAt = 0;
        stopAndCheck(rec, &stopAt);
        auto stopped = rec.named("stopped");
        ASSERT_EQ(stopped.size(), 1u);
        const double stopToStopped = stopped[0].at - stopAt;
        EXPECT_EQ(stopped[0].json["samplesNotWritten"], 0);

        auto wav = testing::readWav(path);
        ASSERT_TRUE(wav);
        expectHeaderMatchesDisk(*wav);
        // Millisecond by millisecond (16 samples): where the 1 kHz tone ends, and how much
        // 3 kHz follows it.
        const auto& x = wav->samples;
        auto strong = [&](std::size_t at, double frequency) {
            return at + 48 <= x.size() && toneAmplitude(x, at, at + 48, frequency, 16000) > 0.5 * kGain * 0.4;
        };
        std::size_t toneEnd = 0;
        for (std::size_t i = 0; i + 48 <= x.size(); i += 16) {
            if (strong(i, 1000)) toneEnd = i + 48;
        }
        ASSERT_GT(toneEnd, 0u) << "tone not found";
        std::size_t markerEnd = toneEnd;
        for (std::size_t i = toneEnd - 48; i + 48 <= x.size() && i < toneEnd + 800; i += 16) {
            if (strong(i, 3000)) markerEnd = i + 48;
        }
        const double marker = static_cast<double>(markerEnd - toneEnd) / 16000;
        const double afterTone = wav->seconds() - static_cast<double>(markerEnd) / 16000;
        std::printf("[ figures  ] %s %s: marker %.1f ms of 20; the file holds %.0f ms after the tone, whose player "
                    "exited %.0f ms before \"stop\"; \"stop\"→\"stopped\" %.0f ms\n",
                    TestServer::kind().c_str(), engine, marker * 1e3, afterTone * 1e3, (stopAt - playedOut) * 1e3,
                    stopToStopped * 1e3);
        EXPECT_NEAR(marker, 0.02, 0.006) << "the end of the tone is cut";
        EXPECT_GE(afterTone, stopAt - playedOut) << "audio captured before the stop is missing";
        EXPECT_LT(stopToStopped, 0.5);
    }
}

// A recorder killed with SIGKILL (an OOM kill, a crash) leaves a WAV that a reader takes
// as it is: the header names all but at most the last second of what is on disk.
TEST_F(RecorderE2ETest, AKilledRecorderLeavesAFileThatReadsToWithinASecond) {
    Background mic(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    RecorderProcess rec({"--out", out()});
    ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    rec.signal(SIGKILL);
    rec.wait(10);
    auto wav = testing::readWav(out());
    ASSERT_TRUE(wav) << "Python's wave cannot read the file";
    const double onDisk = static_cast<double>(wav->fileBytes - 44) / 2 / 16000;
    const double readable = static_cast<double>(wav->frames) / 16000;
    std::printf("[ figures  ] %s: killed after 4 s: %.2f s on disk, %.2f s named by the header\n",
                TestServer::kind().c_str(), onDisk, readable);
    EXPECT_GT(readable, 1.0);
    EXPECT_LE(readable, onDisk);
    EXPECT_LT(onDisk - readable, 1.0);
    EXPECT_GT(toneAmplitude(wav->samples, 0, wav->samples.size(), 1000, 16000), 0.1);
}

// --channels 2: the microphone alone in channel 1, the system audio alone in channel 2,
// each at its own level (no mix gain), with either engine.
TEST_F(RecorderE2ETest, TwoChannelsKeepTheMicrophoneAndTheSystemAudioApart) {
    Background mic(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    Background system(toneCommand("velomar_speakers", 440, 0.5, 2));
    for (const std::string engine : {"tap", "sck"}) {
        SCOPED_TRACE(engine);
        const std::string path = out("split-" + engine + ".wav");
        RecorderProcess rec({"--out", path, "--engine", engine, "--channels", "2"});
        auto started = rec.waitFor("started", 15);
        ASSERT_TRUE(started) << rec.transcript();
        EXPECT_EQ(started->json["engine"], engine);
        EXPECT_TRUE(rec.named("engine-fallback").empty()) << rec.transcript();
        // The stream-capture engine sends no "levels": it gets a second more instead.
        if (engine == "tap") {
            ASSERT_TRUE(waitForFlow(rec, 0.4, 10)) << rec.transcript();
        }
        std::this_thread::sleep_for(std::chrono::seconds(engine == "tap" ? 4 : 5));
        auto stopped = stopAndCheck(rec);

        auto wav = testing::readWav(path);
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->channels, 2);
        EXPECT_EQ(wav->sampleWidth, 2);
        EXPECT_EQ(wav->rate, 16000);
        EXPECT_EQ(wav->frames * 4 + 44, wav->fileBytes) << "header and file size disagree";
        EXPECT_EQ(stopped["seconds"], static_cast<int>(wav->seconds()));
        EXPECT_EQ(stopped["limitedSamples"], 0);
        ASSERT_GT(wav->seconds(), 3.0);
        const auto micChannel = wav->channel(0);
        const auto systemChannel = wav->channel(1);
        // The last two seconds but half a second, where both tones have long been flowing.
        const std::size_t b = micChannel.size() - 8000;
        const std::size_t a = b - 32000;
        const double mic1000 = toneLevel(micChannel, a, b, 1000);
        const double system440 = toneLevel(systemChannel, a, b, 440);
        std::printf("[ figures  ] %s, %s, two channels: %.3f s; channel 1 at 1000 Hz %.3f, 440 Hz %.4f; "
                    "channel 2 at 440 Hz %.3f, 1000 Hz %.4f\n",
                    TestServer::kind().c_str(), engine.c_str(), wav->seconds(), mic1000,
                    toneLevel(micChannel, a, b, 440), system440, toneLevel(systemChannel, a, b, 1000));
        EXPECT_NEAR(mic1000, 0.5, 0.05);
        EXPECT_NEAR(system440, 0.5, 0.05);
        EXPECT_LT(toneLevel(micChannel, a, b, 440), 0.01);
        EXPECT_LT(toneLevel(systemChannel, a, b, 1000), 0.01);
    }
}

// L = 2·b1 − b2 and R = b2: the speakers' monitor (mono, (L+R)/2) hears the 3 kHz burst
// b1 only, the microphone (the right channel) the 1 kHz burst b2 only, both starting
// at the same instant. The offset between them in the mix is the alignment error.
TEST_F(RecorderE2ETest, TheSameInstantOnBothSourcesLandsTogetherInTheMix) {
    const double rate = 48000;
    const double period = 0.5;
    const double burst = 0.02;
    auto shape = [&](double t, double f) { return testing::burstShape(t, f, burst); };
    const std::string raw = out("clicks.raw");
    {
        std::ofstream f(raw, std::ios::binary);
        for (int i = 0; i < static_cast<int>(rate * 12); ++i) {
            const double t = std::fmod(i / rate, period) - 0.1;
            const float b1 = static_cast<float>(shape(t, 3000));
            const float b2 = static_cast<float>(shape(t, 1000));
            const float frame[2] = {2 * b1 - b2, b2};
            f.write(reinterpret_cast<const char*>(frame), sizeof frame);
        }
    }
    RecorderProcess rec({"--out", out(), "--mic-device", "velomar_click_mic"});
    ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
    auto format = rec.named("mic-format");
    ASSERT_FALSE(format.empty());
    EXPECT_EQ(format[0].json["pinned"], true);
    Background clicks("pacat --raw --playback -d velomar_speakers --rate=48000 --channels=2 --format=float32le "
                      "--latency-msec=20 '" + raw + "'");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stopAndCheck(rec);
    auto wav = testing::readWav(out());
    ASSERT_TRUE(wav);

    auto locate = [&](double f, std::size_t from, std::size_t to) {
        return testing::locateBurst(wav->samples, f, burst, from, to);
    };
    std::vector<double> offsets;
    const auto window = static_cast<std::size_t>(period * 16000);
    for (std::size_t start = window; start + 2 * window < wav->samples.size(); start += window) {
        auto [p1, v1] = locate(3000, start, start + window);
        const auto from = static_cast<std::size_t>(std::max(0.0, p1 - 0.1 * 16000));
        auto [p2, v2] = locate(1000, from, from + static_cast<std::size_t>(0.2 * 16000));
        if (v1 > 0.05 && v2 > 0.05) offsets.push_back((p2 - p1) / 16.0);  // ms, mic minus system
    }
    ASSERT_GE(offsets.size(), 4u) << "bursts not found in the mix";
    std::sort(offsets.begin(), offsets.end());
    const double median = offsets[offsets.size() / 2];
    std::printf("[ figures  ] %s: alignment offset (mic − system) median %.2f ms, range %.2f … %.2f ms over %zu bursts\n",
                TestServer::kind().c_str(), median, offsets.front(), offsets.back(), offsets.size());
    // PipeWire's remap source is a loopback one graph cycle behind its master, and the
    // latency it reports for it does not quite cancel that; see the README.
    const double limit = TestServer::kind() == "pipewire" ? 25.0 : 10.0;
    EXPECT_LT(std::fabs(median), limit);
}

TEST_F(RecorderE2ETest, LevelsComeTenTimesASecondAndFollowTheSignals) {
    auto mic = std::make_unique<Background>(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    RecorderProcess rec({"--out", out()});
    ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
    ASSERT_TRUE(waitForFlow(rec, -1, 10));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto l = rec.named("levels");
            return l.size() > 3 && l.back().json.value("mic", 0.0) > 0.4;
        },
        10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t mark = rec.eventCount();
    Background system(toneCommand("velomar_speakers", 440, 0.25, 2));
    mic.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stopAndCheck(rec);

    auto levels = rec.named("levels");
    ASSERT_GE(levels.size(), 20u);
    const double span = levels.back().at - levels.front().at;
    const double rate = static_cast<double>(levels.size() - 1) / span;
    std::printf("[ figures  ] %s: %zu levels in %.2f s (%.1f per second)\n", TestServer::kind().c_str(),
                levels.size(), span, rate);
    EXPECT_GT(rate, 8.0);
    EXPECT_LT(rate, 12.0);
    // Before the mark: microphone at its peak, no system audio; at the end the reverse.
    auto all = rec.events();
    std::vector<double> micBefore;
    std::vector<double> systemBefore;
    std::vector<double> micAfter;
    std::vector<double> systemAfter;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name() != "levels") continue;
        if (i + 8 < mark && i > mark - std::min<std::size_t>(mark, 12)) {
            micBefore.push_back(all[i].json["mic"]);
            systemBefore.push_back(all[i].json["system"]);
        }
        if (i + 8 < all.size() && i > all.size() - std::min<std::size_t>(all.size(), 14)) {
            micAfter.push_back(all[i].json["mic"]);
            systemAfter.push_back(all[i].json["system"]);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    EXPECT_NEAR(median(micBefore), 0.5, 0.05);
    EXPECT_LT(median(systemBefore), 0.01);
    EXPECT_LT(median(micAfter), 0.01);
    EXPECT_NEAR(median(systemAfter), 0.25, 0.03);
}

// ---- devices and the microphone's supervision ----------------------------------------

TEST_F(RecorderE2ETest, ListDevicesReportsThePrivateSourcesWithTheDefaultMarked) {
    RecorderProcess rec({"--list-devices"});
    auto devices = rec.waitFor("devices", 15);
    ASSERT_TRUE(devices) << rec.transcript();
    EXPECT_EQ(rec.wait(10), 0);
    std::vector<std::string> uids;
    for (auto& d : devices->json["devices"]) {
        uids.push_back(d["uid"]);
        EXPECT_EQ(d["isDefault"], d["uid"] == "velomar_mic") << d.dump();
        if (d["uid"] == "velomar_mic2") {
            EXPECT_EQ(d["name"], "Second Microphone");
        }
    }
    // In the server's order, which a restart (earlier tests restart it) may change.
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"velomar_click_mic", "velomar_mic", "velomar_mic2"}));
}

TEST_F(RecorderE2ETest, ChangingTheDefaultSourceReopensTheMicrophoneThere) {
    RecorderProcess rec({"--out", out()});
    ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
    const std::size_t mark = rec.eventCount();
    ASSERT_EQ(testing::sh("pactl set-default-source velomar_mic2"), 0);
    auto format = rec.waitFor("mic-format", 10, mark);
    auto rebound = rec.waitFor("mic-rebound", 10, mark);
    ASSERT_TRUE(format && rebound) << rec.transcript();
    EXPECT_EQ(format->json["reason"], "route-change");
    EXPECT_EQ(format->json["deviceUID"], "velomar_mic2");
    EXPECT_EQ(format->json["pinned"], false);
    EXPECT_EQ(rebound->json["device"], "Second Microphone");
    EXPECT_LE(format->at, rebound->at);
    stopAndCheck(rec);
}

TEST_F(RecorderE2ETest, UnknownMicDeviceFallsBackUnpinnedAndASilentMicrophoneIsReported) {
    // Nothing plays into the microphone feed: its source delivers silence.
    RecorderProcess rec({"--out", out(), "--mic-device", "no-such-source"});
    auto missing = rec.waitFor("mic-device-missing", 15);
    ASSERT_TRUE(missing) << rec.transcript();
    EXPECT_EQ(missing->json["deviceUID"], "no-such-source");
    auto format = rec.waitFor("mic-format", 5);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->json["pinned"], false);
    EXPECT_EQ(format->json["deviceUID"], "velomar_mic");
    ASSERT_TRUE(rec.waitFor("started", 5));
    auto silent = rec.waitFor("mic-silent", 10);
    ASSERT_TRUE(silent) << rec.transcript();
    EXPECT_EQ(silent->json["reason"], "no-signal");
    EXPECT_GT(silent->json["seenBuffers"].get<int>(), 0);
    EXPECT_EQ(silent->json["device"], "Test Microphone");
    stopAndCheck(rec);
}

// ---- the stream-capture engine and server restarts ------------------------------------

TEST_F(RecorderE2ETest, StreamCaptureRecordsBothSignalsAndResumesAfterTheServerRestarts) {
    auto system = std::make_unique<Background>(toneCommand("velomar_speakers", 440, 0.5, 2));
    auto mic = std::make_unique<Background>(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    RecorderProcess rec({"--out", out(), "--engine", "sck"});
    auto started = rec.waitFor("started", 15);
    ASSERT_TRUE(started) << rec.transcript();
    EXPECT_EQ(started->json["engine"], "sck");
    EXPECT_TRUE(rec.named("engine-fallback").empty());
    std::this_thread::sleep_for(std::chrono::seconds(3));

    system.reset();
    mic.reset();
    const double killedAt = testing::steadyNow();
    ASSERT_EQ(TestServer::ctl("kill"), 0);
    auto interrupted = rec.waitFor("interrupted", 10);
    ASSERT_TRUE(interrupted) << rec.transcript();
    EXPECT_EQ(interrupted->json["reason"].get<std::string>().rfind("stream stopped: ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(TestServer::ctl("start"), 0);
    system = std::make_unique<Background>(toneCommand("velomar_speakers", 440, 0.5, 2));
    mic = std::make_unique<Background>(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    auto restarted = rec.waitFor("restarted", 20);
    ASSERT_TRUE(restarted) << rec.transcript();
    EXPECT_GE(restarted->json["attempt"].get<int>(), 1);
    std::printf("[ figures  ] %s: sck interrupted %.2f s after the kill, restarted (attempt %d) %.2f s after it\n",
                TestServer::kind().c_str(), interrupted->at - killedAt, restarted->json["attempt"].get<int>(),
                restarted->at - killedAt);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stopAndCheck(rec);

    auto wav = testing::readWav(out());
    ASSERT_TRUE(wav);
    expectHeaderMatchesDisk(*wav);
    // Both signals at 0.707 of their level before the kill and again after the restart.
    const std::size_t half = wav->samples.size() / 2;
    EXPECT_NEAR(bestWindow(wav->samples, 0, half, 440), 0.5 * kGain, 0.04);
    EXPECT_NEAR(bestWindow(wav->samples, 0, half, 1000), 0.5 * kGain, 0.04);
    EXPECT_NEAR(bestWindow(wav->samples, half, wav->samples.size(), 440), 0.5 * kGain, 0.04);
    EXPECT_NEAR(bestWindow(wav->samples, half, wav->samples.size(), 1000), 0.5 * kGain, 0.04);
}

TEST_F(RecorderE2ETest, TapEngineKeepsRecordingAcrossAServerRestart) {
    auto system = std::make_unique<Background>(toneCommand("velomar_speakers", 440, 0.5, 2));
    auto mic = std::make_unique<Background>(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    RecorderProcess rec({"--out", out()});
    ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
    ASSERT_TRUE(waitForFlow(rec, 0.4, 10)) << rec.transcript();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    system.reset();
    mic.reset();
    const std::size_t mark = rec.eventCount();
    ASSERT_EQ(TestServer::ctl("kill"), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(TestServer::ctl("start"), 0);
    system = std::make_unique<Background>(toneCommand("velomar_speakers", 880, 0.5, 2));
    mic = std::make_unique<Background>(toneCommand("velomar_mic_feed", 1000, 0.5, 1));
    // The microphone comes back through the default-input notification.
    auto format = rec.waitFor("mic-format", 10, mark);
    ASSERT_TRUE(format) << rec.transcript();
    EXPECT_EQ(format->json["reason"], "route-change");
    EXPECT_TRUE(rec.waitFor("mic-rebound", 5, mark));
    EXPECT_TRUE(waitForFlow(rec, 0.4, 10, mark)) << "the sources did not come back";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto stopped = stopAndCheck(rec);
    std::printf("[ figures  ] %s: tap across a restart: %s\n", TestServer::kind().c_str(), stopped.dump().c_str());

    auto wav = testing::readWav(out());
    ASSERT_TRUE(wav);
    expectHeaderMatchesDisk(*wav);
    // Before the kill 440 Hz, after the restart 880 Hz, with the microphone again.
    const std::size_t half = wav->samples.size() / 2;
    EXPECT_NEAR(bestWindow(wav->samples, 0, half, 440), 0.5 * kGain, 0.04);
    EXPECT_NEAR(bestWindow(wav->samples, half, wav->samples.size(), 880), 0.5 * kGain, 0.04);
    EXPECT_NEAR(bestWindow(wav->samples, half, wav->samples.size(), 1000), 0.5 * kGain, 0.04);
}

TEST_F(RecorderE2ETest, StreamCaptureGivesUpWhenTheServerStaysAway) {
    RecorderProcess rec({"--out", out(), "--engine", "sck"});
    ASSERT_TRUE(rec.waitFor("started", 15)) << rec.transcript();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(TestServer::ctl("kill"), 0);
    ASSERT_TRUE(rec.waitFor("interrupted", 10)) << rec.transcript();
    auto stopped = rec.waitFor("stopped", 135);
    const int status = rec.wait(10);
    ASSERT_EQ(TestServer::ctl("start"), 0);
    ASSERT_TRUE(stopped) << rec.transcript();
    EXPECT_EQ(status, 0);
    const std::string reason = stopped->json["reason"];
    EXPECT_EQ(reason.rfind("stream stopped and could not resume within 120s: ", 0), 0u) << reason;
    EXPECT_TRUE(rec.named("restarted").empty());
}

// Needs no server at all: the point is that there is none.
TEST(RecorderWithoutServerTest, FallsBackThenFailsWithExitOneLeavingTheProvisionalHeader) {
    const auto dir = std::filesystem::temp_directory_path() / ("velomar-noserver-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "out.wav").string();
    RecorderProcess rec({"--out", path}, {"PULSE_SERVER=unix:" + (dir / "no-server").string()});
    auto fallback = rec.waitFor("engine-fallback", 20);
    auto error = rec.waitFor("error", 20);
    const int status = rec.wait(10);
    ASSERT_TRUE(fallback) << rec.transcript();
    ASSERT_TRUE(error) << rec.transcript();
    auto all = rec.events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].name(), "engine-fallback");
    EXPECT_EQ(all.back().name(), "error");
    const std::string message = error->json["message"];
    EXPECT_EQ(message.rfind("could not start capture: ", 0), 0u) << message;
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(rec.named("started").empty());
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 44u) << "no file with the provisional header";
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    std::printf("[ figures  ] no server: fallback \"%s\", then \"%s\"\n",
                fallback->json["reason"].get<std::string>().c_str(), message.c_str());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velomar
