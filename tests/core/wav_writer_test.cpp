/*
 * Tests the WAV writer: the static header builder, the float-to-int16 soft limiter with its knee
 * above 0.9, and a writer that converts float buffers, appends whole samples or frames to a file
 * and keeps the header on disk close to what the file holds. Helpers read the file back and decode
 * little-endian fields at fixed offsets, with sample data starting at byte 44. The failure tests
 * use a FIFO, /dev/full, a small tmpfs, RLIMIT_FSIZE and a child killed with SIGKILL. In each case
 * dataBytes, samplesNotWritten, limitedSamples and the header must agree with the bytes actually
 * stored.
 */
#include "core/wav_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "core/capture_error.h"
#include "support/temp_dir.h"

namespace velomar {
namespace {

// Reads the whole file as bytes; a path that cannot be read gives an empty vector.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian 32-bit field at byte offset at; the caller must make sure four bytes are there.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Reads one sample from the data chunk, which begins right after the 44-byte header.
std::int16_t sampleAt(const std::vector<std::uint8_t>& b, std::size_t index) {
    return static_cast<std::int16_t>(u16(b, 44 + 2 * index));
}

// The file is a WAV whose header describes exactly the bytes that follow it.
void expectTruthfulFile(const std::vector<std::uint8_t>& file, std::uint32_t dataBytes) {
    // The RIFF size at offset 4 counts everything after its own 8 bytes: 36 header bytes plus the
    // data.
    ASSERT_EQ(file.size(), 44u + dataBytes);
    EXPECT_EQ(u32(file, 4), 36u + dataBytes);
    EXPECT_EQ(u32(file, 40), dataBytes);
}

TEST(WAVWriterTest, HeaderLayout) {
    const auto h = WAVWriter::header(16000, 0);
    const std::vector<std::uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);      // integer PCM
    EXPECT_EQ(u16(b, 22), 1u);      // mono
    EXPECT_EQ(u32(b, 24), 16000u);
    EXPECT_EQ(u32(b, 28), 32000u);  // byte rate
    EXPECT_EQ(u16(b, 32), 2u);      // block align
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), 0u);

    // At kMaxDataBytes the RIFF size reads 0xFFFFFFFE, so 36 + limit still fits in 32 bits.
    const auto big = WAVWriter::header(48000, WAVWriter::kMaxDataBytes);
    const std::vector<std::uint8_t> g(big.begin(), big.end());
    EXPECT_EQ(u32(g, 4), 0xFFFFFFFEu);
    EXPECT_EQ(u32(g, 28), 96000u);
    EXPECT_EQ(u32(g, 40), WAVWriter::kMaxDataBytes);
}

// 36 + limit fits in 32 bits, one more 2-byte sample would not, and the limit is even, so 36 +
// limit is exactly 0xFFFFFFFE.
TEST(WAVWriterTest, SizeLimitIsTheLargestEvenSizeWhoseRiffSizeFits) {
    constexpr std::uint64_t limit = WAVWriter::kMaxDataBytes;
    static_assert(limit % 2 == 0);
    static_assert(36 + limit <= std::numeric_limits<std::uint32_t>::max());
    static_assert(36 + limit + 2 > std::numeric_limits<std::uint32_t>::max());
}

TEST(WAVWriterTest, ConversionTableHoldsInTheFile) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float in;
        std::int16_t out;
        bool counted;
    };
    // Up to 0.9 a value is 32767·x truncated toward zero (0.25 gives 8191.75, so 8191). From 0.95
    // the knee bends the value and counts it, saturating at ±32767 by 1.7. Infinities write 0 but
    // count as limited; NaN writes 0 and is not counted.
    const Row rows[] = {
        {0.0f, 0, false},         {0.25f, 8191, false},     {0.5f, 16383, false},    {-0.5f, -16383, false},
        {0.9f, 29490, false},     {-0.9f, -29490, false},   {0.95f, 31004, true},    {1.0f, 31985, true},
        {-1.0f, -31985, true},    {1.5f, 32766, true},      {1.7f, 32767, true},     {2.0f, 32767, true},
        {-2.0f, -32767, true},    {1e30f, 32767, true},     {inf, 0, true},          {-inf, 0, true},
        {std::numeric_limits<float>::quiet_NaN(), 0, false},
    };
    testing::TempDir dir;
    const std::string path = dir.file("table.wav");
    std::vector<float> input;
    std::int64_t counted = 0;
    for (const Row& row : rows) {
        input.push_back(row.in);
        counted += row.counted;
        // Starts true, so a row that should not count proves the call sets the flag to false
        // rather than leaving it.
        bool limited = true;
        EXPECT_EQ(WAVWriter::softLimitToInt16(row.in, limited), row.out) << row.in;
        EXPECT_EQ(limited, row.counted) << row.in;
    }
    // The same values written to a file must give the same samples and count.
    WAVWriter writer(path, 16000);
    writer.write(input);
    EXPECT_EQ(writer.limitedSamples(), counted);
    writer.finalize();
    const auto file = readFile(path);
    expectTruthfulFile(file, static_cast<std::uint32_t>(2 * input.size()));
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(sampleAt(file, i), rows[i].out) << rows[i].in;
}

TEST(WAVWriterTest, KneeIsContinuousAndNeverLeavesTheRange) {
    bool limited = false;
    std::int16_t previous = WAVWriter::softLimitToInt16(0.8f, limited);
    // Steps of 0.0001 from 0.8 cross the knee at 0.9. Each output may rise by at most 4, and the
    // negative input must mirror it exactly.
    for (float x = 0.8f; x < 3.0f; x += 0.0001f) {
        const std::int16_t y = WAVWriter::softLimitToInt16(x, limited);
        EXPECT_GE(y, previous) << x;  // monotonic, no jump down at the knee
        EXPECT_LE(y - previous, 4) << x;
        EXPECT_EQ(WAVWriter::softLimitToInt16(-x, limited), -y) << x;
        previous = y;
    }
    EXPECT_EQ(previous, 32767);
}

// Long writes take a faster path where whole stretches stay within the knee: the file must
// hold exactly what the per-sample limiter gives, whatever the stretch a value falls in and
// wherever a write starts or ends.
TEST(WAVWriterTest, LongWritesHoldTheLimitersValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float edges[] = {0.9f, -0.9f, std::nextafter(0.9f, 1.0f), -std::nextafter(0.9f, 1.0f), 1.3f, -2.0f,
                           inf, -inf, nan, -0.0f, 1e-40f, 0.8999f, -0.5f};
    std::vector<float> input;
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < 5000; ++i) {
        // A linear congruential generator with a fixed seed, so the input repeats from run to run.
        seed = seed * 1664525u + 1013904223u;
        // Uniform within about ±0.895, below the 0.9 knee, so the plain stretches hold no limited
        // sample.
        input.push_back((float(seed >> 8) / float(1u << 24) - 0.5f) * 1.79f);  // within the knee
    }
    // Each edge value alone among plain samples, at the start, inside or at the end of 64
    // samples, then a run of limited samples and a run of NaN.
    const std::size_t offsets[] = {0, 31, 63, 17};
    // Edge k sits in 64-sample block 2 + 3k, at an offset cycling through 0, 31, 63 and 17: 128,
    // 351, 575, and on up to 2432, all before the runs at 3000.
    for (std::size_t k = 0; k < std::size(edges); ++k) input[64 * (2 + 3 * k) + offsets[k % 4]] = edges[k];
    std::fill(input.begin() + 3000, input.begin() + 3200, 1.3f);
    std::fill(input.begin() + 3300, input.begin() + 3400, nan);
    // The per-sample limiter gives the expected values and count that the file is checked against.
    std::vector<std::int16_t> expected;
    std::int64_t limited = 0;
    for (float x : input) {
        bool counted = false;
        expected.push_back(WAVWriter::softLimitToInt16(x, counted));
        limited += counted;
    }
    testing::TempDir dir;
    const std::string path = dir.file("long.wav");
    WAVWriter writer(path, 16000);
    // Writes of uneven lengths, so that stretches start at every offset.
    std::size_t at = 0;
    // These six writes total 4369 samples; the final write takes the remaining 631.
    for (std::size_t n : {1600u, 63u, 65u, 1u, 640u, 2000u}) {
        writer.write(std::span<const float>(input).subspan(at, n));
        at += n;
    }
    writer.write(std::span<const float>(input).subspan(at));
    writer.finalize();
    EXPECT_EQ(writer.limitedSamples(), limited);
    const auto file = readFile(path);
    expectTruthfulFile(file, static_cast<std::uint32_t>(2 * input.size()));
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(sampleAt(file, i), expected[i]) << i << ": " << input[i];
}

TEST(WAVWriterTest, HeaderCountsEveryCall) {
    testing::TempDir dir;
    const std::string path = dir.file("calls.wav");
    WAVWriter writer(path, 16000);
    expectTruthfulFile(readFile(path), 0);  // the provisional header is there at once

    const std::vector<float> a(1000, 0.1f), b(1, -0.1f), c(4567, 0.2f);
    writer.write(a);
    // An empty write must add nothing.
    writer.write({});
    writer.write(b);
    writer.write(c);
    // 5568 samples, so 11136 bytes.
    const std::uint32_t n = 1000 + 1 + 4567;
    EXPECT_EQ(writer.dataBytes(), 2 * n);

    const auto before = readFile(path);
    ASSERT_EQ(before.size(), 44u + 2 * n);
    EXPECT_LE(u32(before, 40), 2 * n);  // while recording it never claims more than is there

    writer.finalize();
    const auto file = readFile(path);
    expectTruthfulFile(file, 2 * n);
    // Sample 1000 is b's one value: -0.1·32767 = -3276.7, truncated to -3276.
    EXPECT_EQ(sampleAt(file, 1000), static_cast<std::int16_t>(-0.1f * 32767.0f));
}

TEST(WAVWriterTest, NoSamplesGiveA44ByteFile) {
    testing::TempDir dir;
    const std::string path = dir.file("empty.wav");
    WAVWriter writer(path, 16000);
    writer.finalize();
    // Finalising with no writes still leaves a full header that claims zero data.
    expectTruthfulFile(readFile(path), 0);
}

TEST(WAVWriterTest, ExistingFileIsEmptied) {
    testing::TempDir dir;
    const std::string path = dir.file("old.wav");
    // A 100000-byte file already at the path must be truncated by the constructor.
    std::ofstream(path) << std::string(100000, 'z');
    WAVWriter writer(path, 16000);
    expectTruthfulFile(readFile(path), 0);
}

TEST(WAVWriterTest, PathsThatCannotBeOpenedThrowTheMessage) {
    testing::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each path must throw CaptureError of kind io, with the path in its message.
    const std::string paths[] = {
        dir.file("missing/a.wav"),
        dir.path().string(),  // a directory
        fifo,                 // no reader: must fail at once, not hang
        "",
    };
    for (const std::string& path : paths) {
        try {
            WAVWriter writer(path, 16000);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "opened " << path;
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), CaptureError::Kind::io);
            EXPECT_EQ(error.message(), "cannot open " + path + " for writing");
        }
    }
}

TEST(WAVWriterTest, ReadOnlyDirectoryThrows) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    testing::TempDir dir;
    // 0500 leaves the directory readable but not writable by its owner.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    const std::string path = dir.file("a.wav");
    // EXPECT rather than ASSERT, so the chmod below always runs before TempDir removes the
    // directory.
    EXPECT_THROW(WAVWriter(path, 16000), CaptureError);
    ::chmod(dir.path().c_str(), 0700);
}

TEST(WAVWriterTest, DeviceThatFailsEveryWriteKeepsCountersAtZero) {
    // /dev/full opens for writing but fails every write with ENOSPC.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    WAVWriter writer("/dev/full", 16000);
    writer.write(std::vector<float>(1000, 0.5f));
    writer.write(std::vector<float>(10, 0.5f));
    // None of the 1010 samples reaches the file, so every one counts as not written.
    EXPECT_EQ(writer.dataBytes(), 0u);
    EXPECT_EQ(writer.samplesNotWritten(), 1010);
    writer.finalize();
}

// Takes the first 44 bytes; resize pads a shorter file with zeros.
std::vector<std::uint8_t> headerOnDisk(const std::string& path) {
    auto file = readFile(path);
    file.resize(44);
    return file;
}

// In 10 ms calls as the mixer makes them: the header on disk never claims more than the
// file holds and never lags it by a second of audio or more.
TEST(WAVWriterTest, HeaderStaysCurrentWhileRecording) {
    testing::TempDir dir;
    const std::string path = dir.file("live.wav");
    WAVWriter writer(path, 16000);
    const std::vector<float> block(160, 0.25f);
    std::uint32_t lastSize = 0;
    // 350 blocks of 160 samples make 3.5 s. 32000 bytes is one second of 16 kHz mono.
    for (int i = 0; i < 350; ++i) {
        writer.write(block);
        const auto h = headerOnDisk(path);
        const std::uint32_t size = u32(h, 40);
        // The two size fields must agree. The header must never exceed what was written, never lag
        // it by a second or more and never go backward.
        ASSERT_EQ(u32(h, 4), 36u + size);
        ASSERT_LE(size, writer.dataBytes());
        ASSERT_LT(writer.dataBytes() - size, 32000u) << "after " << i + 1 << " blocks";
        ASSERT_GE(size, lastSize);
        lastSize = size;
    }
}

// What an ordinary WAV reader makes of a file, in frames; -1 when it cannot read it.
long long readerFrames(const std::string& command) {
    // popen runs the command through the shell; only the first line of output is read.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int status = ::pclose(p);
    // A failed read or a nonzero exit status both mean the reader could not handle the file.
    if (!got || status != 0) return -1;
    return std::atoll(line);
}

// `command -v` exits 0 only when the shell finds the name.
bool haveCommand(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// A recorder killed with SIGKILL (OOM kill, crash) never finalises: its file must still read
// as a WAV holding all but at most the last second, with Python's wave module and with sox.
TEST(WAVWriterTest, KilledWriterLeavesAFileThatReadersRead) {
    if (!haveCommand("python3") || !haveCommand("soxi")) GTEST_SKIP() << "needs python3 and soxi (sox) to read the file";
    testing::TempDir dir;
    const std::string path = dir.file("killed.wav");
    constexpr int kBlocks = 350;  // 3.5 s of audio in 10 ms calls
    // The pipe tells the parent when all blocks are written, so the kill never comes earlier.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes, signals, then sleeps until killed, so neither finalize nor the writer's
    // destructor ever runs.
    if (child == 0) {
        ::close(ready[0]);
        WAVWriter writer(path, 16000);
        const std::vector<float> block(160, 0.25f);
        for (int i = 0; i < kBlocks; ++i) writer.write(block);
        [[maybe_unused]] const auto n = ::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has written every block.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms the child died from the signal and did not exit.
    ASSERT_TRUE(WIFSIGNALED(status));

    // 56000 samples were written, so each reader must report between 40001 and 56000 frames,
    // losing less than one second.
    const long long written = kBlocks * 160;
    const long long python = readerFrames("python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' " + path);
    const long long sox = readerFrames("soxi -s " + path + " 2>/dev/null");
    std::printf("killed after %lld samples: python wave reads %lld, sox reads %lld\n", written, python, sox);
    for (long long frames : {python, sox}) {
        EXPECT_LE(frames, written);
        EXPECT_GT(frames, written - 16000);
    }
}

// A full disk: what does not fit is counted, and the header states what is there.
TEST(WAVWriterTest, FullFileSystemCountsSamplesNotWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    testing::TempDir dir;
    const std::string mountPoint = dir.path().string();
    // A 64 KiB tmpfs mounted over the temporary directory runs out of room well before 160 kB are
    // written.
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Detaches the mount on every exit path, failed assertions included, so TempDir finds its own
    // directory again.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/full.wav";
    WAVWriter writer(path, 16000);
    const std::vector<float> block(8000, 0.25f);
    for (int i = 0; i < 10; ++i) writer.write(block);  // 160 kB into 64 kB
    const std::int64_t written = writer.dataBytes() / 2;
    EXPECT_GT(written, 0);
    EXPECT_GT(writer.samplesNotWritten(), 0);
    // Every sample is accounted for exactly once: either on disk or counted as not written.
    EXPECT_EQ(written + writer.samplesNotWritten(), 10 * 8000);
    std::printf("64 KiB tmpfs: %lld samples written, samplesNotWritten %lld\n", static_cast<long long>(written),
                static_cast<long long>(writer.samplesNotWritten()));
    const auto live = headerOnDisk(path);
    EXPECT_EQ(u32(live, 40), writer.dataBytes());  // rewritten at the failure
    writer.finalize();
    expectTruthfulFile(readFile(path), writer.dataBytes());
}

// Limits the size of files this process writes; a write past it fails with EFBIG.
class FileSizeLimit {
public:
    // Changes only the soft limit and keeps the saved hard limit. Ignoring SIGXFSZ makes an
    // oversized write fail with EFBIG instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        // setrlimit fails if bytes exceeds the hard limit, so tests check ok() before relying on
        // the limit.
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the saved limit and handler. In both tests here it is declared after the writer, so
    // it is destroyed first.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
    bool ok_ = false;
};

TEST(WAVWriterTest, ShortWriteThenFailureKeepsOnlyWholeSamples) {
    testing::TempDir dir;
    const std::string path = dir.file("full.wav");
    {
        // Room for the header, 10 samples and one byte: the write is cut mid-sample.
        WAVWriter writer(path, 16000);
        // Set after the constructor wrote its 44-byte header: 65 bytes leave room for 10 samples
        // and one byte.
        FileSizeLimit limit(44 + 2 * 10 + 1);
        ASSERT_TRUE(limit.ok());
        writer.write(std::vector<float>(4, 0.5f));
        // 8 data bytes are already used, so of these 200 bytes only 13 fit, 6.5 samples. The
        // writer keeps just the 6 whole ones, 20 data bytes in all.
        writer.write(std::vector<float>(100, 0.25f));
        EXPECT_EQ(writer.dataBytes(), 20u);
        writer.write(std::vector<float>(3, 0.5f));  // after a failure nothing is appended
        EXPECT_EQ(writer.dataBytes(), 20u);
        // 107 samples offered, 10 stored.
        EXPECT_EQ(writer.samplesNotWritten(), 4 + 100 + 3 - 10);
        writer.finalize();
    }
    const auto file = readFile(path);
    expectTruthfulFile(file, 20);
    // Samples 0 to 3 hold 0.5 (16383); samples 4 to 9 hold 0.25 (8191).
    EXPECT_EQ(sampleAt(file, 3), 16383);
    EXPECT_EQ(sampleAt(file, 4), 8191);
    EXPECT_EQ(sampleAt(file, 9), 8191);
}

TEST(WAVWriterTest, SamplesPastTheSizeLimitAreRefused) {
    testing::TempDir dir;
    const std::string path = dir.file("limit.wav");
    // The byte limit of 11 rounds down to 10 bytes, five samples.
    WAVWriter writer(path, 16000, 11);  // an odd limit rounds down to whole samples
    writer.write(std::vector<float>(3, 0.5f));
    // Only the two 0.25 samples fit. The 0.95 values would be limited, but they are refused before
    // that.
    writer.write(std::vector<float>{0.25f, 0.25f, 0.95f, 0.95f});
    EXPECT_EQ(writer.dataBytes(), 10u);
    EXPECT_EQ(writer.limitedSamples(), 0);  // refused samples are not counted
    writer.write(std::vector<float>(5, 0.5f));
    EXPECT_EQ(writer.dataBytes(), 10u);
    // 12 samples offered, 5 stored.
    EXPECT_EQ(writer.samplesNotWritten(), 3 + 4 + 5 - 5);
    writer.finalize();
    const auto file = readFile(path);
    expectTruthfulFile(file, 10);
    EXPECT_EQ(sampleAt(file, 2), 16383);
    EXPECT_EQ(sampleAt(file, 4), 8191);
}


// ---- two channels: microphone and system audio apart ------------------------------

TEST(WAVWriterTest, HeaderArithmeticFollowsTheLayout) {
    struct Row {
        ChannelLayout layout;
        std::uint16_t channels, blockAlign;
        std::uint32_t byteRate;
    };
    // Split doubles block align and byte rate: 16000 frames per second at 4 bytes is 64000.
    const Row rows[] = {{ChannelLayout::mix, 1, 2, 32000}, {ChannelLayout::split, 2, 4, 64000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.channels);
        const auto h = WAVWriter::header(16000, 4000, row.layout);
        const std::vector<std::uint8_t> b(h.begin(), h.end());
        EXPECT_EQ(u32(b, 4), 36u + 4000u);
        EXPECT_EQ(u16(b, 20), 1u);
        EXPECT_EQ(u16(b, 22), row.channels);
        EXPECT_EQ(u32(b, 24), 16000u);
        EXPECT_EQ(u32(b, 28), row.byteRate);
        EXPECT_EQ(u16(b, 32), row.blockAlign);
        EXPECT_EQ(u16(b, 34), 16u);
        EXPECT_EQ(u32(b, 40), 4000u);
    }
    // The layout defaults to mix.
    EXPECT_EQ(WAVWriter::header(16000, 0), WAVWriter::header(16000, 0, ChannelLayout::mix));
}

// Frames of (microphone, system audio): each channel goes through the knee on its own,
// so one loud side neither pulls down nor counts for the other.
TEST(WAVWriterTest, TwoChannelFramesAreLimitedPerChannel) {
    testing::TempDir dir;
    const std::string path = dir.file("split.wav");
    WAVWriter writer(path, 16000, ChannelLayout::split);
    EXPECT_EQ(writer.layout(), ChannelLayout::split);
    expectTruthfulFile(readFile(path), 0);
    // Frames (0.25, 1.0), (0.95, 0.5) and (-1.0, -2.0): four samples reach the knee, each limited
    // and counted in its own channel.
    writer.write(std::vector<float>{0.25f, 1.0f, 0.95f, 0.5f, -1.0f, -2.0f});
    writer.write(std::vector<float>{0.5f, 0.5f, 0.95f});  // the odd sample is no frame
    // Four whole frames of 4 bytes each.
    EXPECT_EQ(writer.dataBytes(), 4u * 4u);
    EXPECT_EQ(writer.limitedSamples(), 4);
    writer.finalize();
    const auto file = readFile(path);
    expectTruthfulFile(file, 16);
    EXPECT_EQ(u16(file, 22), 2u);
    const std::int16_t expected[] = {8191, 31985, 31004, 16383, -31985, -32767, 16383, 16383};
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(sampleAt(file, i), expected[i]) << i;
}

TEST(WAVWriterTest, TwoChannelLimitsAndFailuresKeepWholeFrames) {
    testing::TempDir dir;
    {
        // A limit of 11 bytes holds two frames of 4; the rest is refused.
        const std::string path = dir.file("limit.wav");
        WAVWriter writer(path, 16000, ChannelLayout::split, 11);
        writer.write(std::vector<float>(6, 0.5f));
        // This frame no longer fits, so its 0.95 samples are neither limited nor counted.
        writer.write(std::vector<float>(2, 0.95f));
        EXPECT_EQ(writer.dataBytes(), 8u);
        EXPECT_EQ(writer.limitedSamples(), 0);
        writer.finalize();
        expectTruthfulFile(readFile(path), 8);
    }
    {
        // Room for the header, three frames and one sample of the fourth: cut to three.
        const std::string path = dir.file("full.wav");
        WAVWriter writer(path, 16000, ChannelLayout::split);
        // 58 bytes: the header, three frames and half of a fourth.
        FileSizeLimit limit(44 + 4 * 3 + 2);
        ASSERT_TRUE(limit.ok());
        // Five frames offered; the partial fourth frame is cut back, so only three stay.
        writer.write(std::vector<float>(10, 0.25f));
        EXPECT_EQ(writer.dataBytes(), 12u);
        writer.finalize();
        expectTruthfulFile(readFile(path), 12);
    }
}

TEST(WAVWriterTest, RecordedSecondsCountFramesNotSamples) {
    testing::TempDir dir;
    struct Row {
        ChannelLayout layout;
        std::size_t samples;
        std::int64_t seconds;
    };
    // Whole seconds, truncated, counted in frames. 31999 mono samples give 1. 31998 split samples
    // are 15999 frames and give 0. 80000 split samples are 40000 frames, 2.5 s, and give 2.
    const Row rows[] = {
        {ChannelLayout::mix, 0, 0},           {ChannelLayout::mix, 31999, 1},
        {ChannelLayout::mix, 32000, 2},       {ChannelLayout::split, 31998, 0},
        {ChannelLayout::split, 32000, 1},     {ChannelLayout::split, 80000, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.samples);
        // Every row reuses one path, which the constructor empties each time.
        WAVWriter writer(dir.file("seconds.wav"), 16000, row.layout);
        writer.write(std::vector<float>(row.samples, 0.1f));
        EXPECT_EQ(writer.recordedSeconds(), row.seconds);
    }
}

}  // namespace
}  // namespace velomar
