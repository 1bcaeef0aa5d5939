#include "media/DtmfDetector.h"
#include "media/DtmfGenerator.h"
#include "media/G711Codec.h"

#include "data/SpeechUlaw.inc"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace dtmf_detector_test {

constexpr double kRowHz[4] = {697.0, 770.0, 852.0, 941.0};
constexpr double kColumnHz[4] = {1209.0, 1336.0, 1477.0, 1633.0};
constexpr char kKeys[] = "123A456B789C*0#D";

struct Report {
    char digit;
    int durationMs;
};

// Feeds audio in 80-sample blocks, the way playout does, and collects reports.
std::vector<Report> detect(const std::vector<int16_t>& audio, DtmfDetector detector = DtmfDetector()) {
    std::vector<Report> reports;
    detector.onDigit = [&](char d, int ms) { reports.push_back({d, ms}); };
    for (size_t i = 0; i < audio.size(); i += 80) detector.feed(audio.data() + i, std::min<size_t>(80, audio.size() - i));
    return reports;
}

void appendSilence(std::vector<int16_t>& audio, size_t samples) { audio.insert(audio.end(), samples, 0); }

// Two sines at the given frequencies and per-tone levels (dBFS).
void appendPair(std::vector<int16_t>& audio, double rowHz, double columnHz, double rowDb, double columnDb,
                size_t samples) {
    const double rowAmp = 32767.0 * std::pow(10.0, rowDb / 20.0);
    const double columnAmp = 32767.0 * std::pow(10.0, columnDb / 20.0);
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / 8000.0;
        const double v = rowAmp * std::sin(2 * std::numbers::pi * rowHz * t) +
                         columnAmp * std::sin(2 * std::numbers::pi * columnHz * t);
        audio.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
}

void appendKey(std::vector<int16_t>& audio, char key, double db, size_t samples) {
    double low = 0, high = 0;
    ASSERT_TRUE(dtmfKeyFrequencies(key, low, high));
    appendPair(audio, low, high, db, db, samples);
}

std::string digitsOf(const std::vector<Report>& reports) {
    std::string s;
    for (const auto& r : reports) s += r.digit;
    return s;
}

TEST(DtmfDetector, CleanKeyReportedOnceWithBlockDuration) {
    std::vector<int16_t> audio;
    appendKey(audio, '1', -20, 800);
    appendSilence(audio, 800);
    auto reports = detect(audio);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].digit, '1');
    EXPECT_TRUE(reports[0].durationMs == 89 || reports[0].durationMs == 102) << reports[0].durationMs;
}

TEST(DtmfDetector, EveryKeyAtNominalFrequencies) {
    for (char key : std::string(kKeys)) {
        SCOPED_TRACE(key);
        std::vector<int16_t> audio;
        appendSilence(audio, 37);
        appendKey(audio, key, -10, 400);
        appendSilence(audio, 400);
        EXPECT_EQ(digitsOf(detect(audio)), std::string(1, key));
    }
}

TEST(DtmfDetector, NeedsThreeBlocks) {
    std::vector<int16_t> two, three;
    appendKey(two, '7', -20, 2 * 102);
    appendSilence(two, 400);
    EXPECT_TRUE(detect(two).empty());
    appendKey(three, '7', -20, 3 * 102);
    appendSilence(three, 400);
    auto r = detect(three);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durationMs, 38);
}

// Silence up to two whole blocks (25.5 ms) may be one lost packet inside the
// press; three (38 ms) are a pause between two presses.
TEST(DtmfDetector, SilenceEndsTheDigitOnlyOnceItIsLongerThanALostPacket) {
    const struct {
        size_t silentBlocks;
        const char* digits;
    } cases[] = {{1, "9"}, {2, "9"}, {3, "99"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silentBlocks);
        std::vector<int16_t> audio;
        appendKey(audio, '9', -20, 4 * 102);
        appendSilence(audio, c.silentBlocks * 102);
        appendKey(audio, '9', -20, 4 * 102);
        appendSilence(audio, 400);
        const auto reports = detect(audio);
        EXPECT_EQ(digitsOf(reports), c.digits);
        if (reports.size() == 1) EXPECT_EQ(reports[0].durationMs, 8 * 102000 / 8000);
    }
}

// Another sound after the tone is no silence to measure: the digit ends after
// a bounded number of failing blocks all the same.
TEST(DtmfDetector, ASoundAfterTheToneEndsTheDigitInBoundedTime) {
    std::vector<int16_t> audio;
    appendKey(audio, '5', -20, 5 * 102);
    appendPair(audio, 1000.0, 1000.0, -20, -20, DtmfDetector::kMostMisses * 102);
    EXPECT_EQ(digitsOf(detect(audio)), "5");
}

TEST(DtmfDetector, DirectChangeEndsFirstDigitWhenSecondArrives) {
    std::vector<int16_t> audio;
    appendKey(audio, '5', -20, 5 * 102);
    appendKey(audio, '6', -20, 5 * 102);
    std::vector<Report> reports;
    DtmfDetector detector;
    detector.onDigit = [&](char d, int ms) { reports.push_back({d, ms}); };
    detector.feed(audio.data(), 5 * 102);
    EXPECT_TRUE(reports.empty());
    detector.feed(audio.data() + 5 * 102, 102);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].digit, '5');
    detector.feed(audio.data() + 6 * 102, 4 * 102);
    EXPECT_EQ(detector.flush(), 2);
    EXPECT_EQ(digitsOf(reports), "56");
}

TEST(DtmfDetector, SplitFeedingMatchesWholeBlocks) {
    std::vector<int16_t> audio;
    appendKey(audio, '#', -15, 1020);
    appendSilence(audio, 306);
    std::vector<Report> whole, halves;
    DtmfDetector a, b;
    a.onDigit = [&](char d, int ms) { whole.push_back({d, ms}); };
    b.onDigit = [&](char d, int ms) { halves.push_back({d, ms}); };
    for (size_t i = 0; i < audio.size(); i += 102) {
        a.feed(audio.data() + i, 102);
        b.feed(audio.data() + i, 51);
        b.feed(audio.data() + i + 51, 51);
    }
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_EQ(whole[0].digit, halves[0].digit);
    EXPECT_EQ(whole[0].durationMs, halves[0].durationMs);
}

TEST(DtmfDetector, ResetDropsDigitInProgress) {
    std::vector<int16_t> audio;
    appendKey(audio, '3', -20, 5 * 102);
    std::vector<Report> reports;
    DtmfDetector detector;
    detector.onDigit = [&](char d, int ms) { reports.push_back({d, ms}); };
    detector.feed(audio.data(), audio.size());
    detector.reset();
    EXPECT_EQ(detector.flush(), 2);
    EXPECT_TRUE(reports.empty());
}

// ITU-T Q.24 acceptance: every frequency within +/-1.5 % of nominal.
TEST(DtmfDetectorQ24, DetectsEveryKeyAtPlusMinusOnePointFivePercent) {
    const double offsets[] = {-0.015, 0.015};
    for (int key = 0; key < 16; ++key)
        for (double rowOffset : offsets)
            for (double columnOffset : offsets) {
                SCOPED_TRACE(std::string(1, kKeys[key]) + " row " + std::to_string(rowOffset) + " column " +
                             std::to_string(columnOffset));
                std::vector<int16_t> audio;
                appendSilence(audio, 50);
                appendPair(audio, kRowHz[key / 4] * (1 + rowOffset), kColumnHz[key % 4] * (1 + columnOffset), -10,
                           -10, 480);
                appendSilence(audio, 400);
                EXPECT_EQ(digitsOf(detect(audio)), std::string(1, kKeys[key]));
            }
}

// Q.24 rejection at +/-3.5 %: the 102-sample Goertzel bins are about 78 Hz
// wide, so a fixed-block detector cannot reject the low row tones at 3.5 %
// (24 Hz off 697 Hz). The table records, per frequency and direction, whether
// a tone that far off is still taken; it must never produce a wrong key.
TEST(DtmfDetectorQ24, ThreePointFivePercentOffNeverGivesAWrongKey) {
    int rejected = 0, accepted = 0;
    std::string table;
    for (int key = 0; key < 16; ++key)
        for (int which = 0; which < 2; ++which)
            for (double offset : {-0.035, 0.035}) {
                const double row = kRowHz[key / 4] * (which == 0 ? 1 + offset : 1.0);
                const double column = kColumnHz[key % 4] * (which == 1 ? 1 + offset : 1.0);
                std::vector<int16_t> audio;
                appendSilence(audio, 50);
                appendPair(audio, row, column, -10, -10, 480);
                appendSilence(audio, 400);
                const std::string got = digitsOf(detect(audio));
                EXPECT_TRUE(got.empty() || got == std::string(1, kKeys[key])) << kKeys[key] << " gave " << got;
                if (got.empty()) {
                    ++rejected;
                    char line[96];
                    std::snprintf(line, sizeof line, "  %c %s %+.1f%% rejected\n", kKeys[key],
                                  which == 0 ? "row" : "column", offset * 100);
                    table += line;
                } else {
                    ++accepted;
                }
            }
    std::printf("Q.24 3.5%% off: %d of 64 rejected, %d still accepted\n%s", rejected, accepted, table.c_str());
}

// Q.24 duration: 25 ms and shorter is never a key press, 40 ms and longer
// always, whatever the tone's position against the 12.75 ms blocks; between
// them the figure is printed, not asserted.
TEST(DtmfDetectorQ24, DurationsAtEveryStartOffset) {
    for (int ms = 20; ms <= 45; ms += 5) {
        int detected = 0;
        for (size_t offset = 0; offset < 102; offset += 3) {
            std::vector<int16_t> audio;
            appendSilence(audio, offset);
            appendKey(audio, '0', -10, static_cast<size_t>(ms) * 8);
            appendSilence(audio, 400);
            const auto reports = detect(audio);
            ASSERT_LE(reports.size(), 1u);
            if (!reports.empty()) {
                EXPECT_EQ(reports[0].digit, '0');
                ++detected;
            }
        }
        std::printf("Q.24 duration %d ms: detected at %d of 34 start offsets\n", ms, detected);
        if (ms <= 25) {
            EXPECT_EQ(detected, 0) << ms;
        }
        if (ms >= 40) {
            EXPECT_EQ(detected, 34) << ms;
        }
    }
}

struct TwistCase {
    double rowDb;
    double columnDb;
    bool detected;
};

constexpr TwistCase kTwist[] = {
    {-20, -20, true}, {-20, -17, true},  {-20, -16.5, true}, {-20, -15, false}, {-20, -14, false},
    {-13, -20, true}, {-14, -20, true},  {-11, -20, false},  {-10, -20, false},
};

TEST(DtmfDetectorQ24, Twist) {
    for (int key : {0, 5, 10, 15})
        for (const auto& c : kTwist) {
            SCOPED_TRACE(std::string(1, kKeys[key]) + " row " + std::to_string(c.rowDb) + " column " +
                         std::to_string(c.columnDb));
            std::vector<int16_t> audio;
            appendPair(audio, kRowHz[key / 4], kColumnHz[key % 4], c.rowDb, c.columnDb, 480);
            appendSilence(audio, 400);
            EXPECT_EQ(digitsOf(detect(audio)), c.detected ? std::string(1, kKeys[key]) : std::string());
        }
}

TEST(DtmfDetectorQ24, LowLevels) {
    const struct {
        double db;
        bool detected;
    } levels[] = {{-3, true}, {-20, true}, {-30, true}, {-34, true}, {-38, false}, {-40, false}, {-60, false}};
    for (const auto& l : levels)
        for (char key : std::string("1D*6")) {
            SCOPED_TRACE(std::to_string(l.db) + " " + key);
            std::vector<int16_t> audio;
            appendKey(audio, key, l.db, 480);
            appendSilence(audio, 400);
            EXPECT_EQ(digitsOf(detect(audio)), l.detected ? std::string(1, key) : std::string());
        }
}

// Q.24 pause: 40 ms between two presses of one key always separates them; a
// 10 ms interruption inside one press never does.
TEST(DtmfDetectorQ24, Pauses) {
    for (size_t offset = 0; offset < 102; offset += 3) {
        SCOPED_TRACE(offset);
        std::vector<int16_t> audio;
        appendSilence(audio, offset);
        appendKey(audio, '8', -10, 400);
        appendSilence(audio, 320);
        appendKey(audio, '8', -10, 400);
        appendSilence(audio, 400);
        EXPECT_EQ(digitsOf(detect(audio)), "88");

        std::vector<int16_t> broken;
        appendSilence(broken, offset);
        appendKey(broken, '8', -10, 400);
        appendSilence(broken, 80);
        appendKey(broken, '8', -10, 400);
        appendSilence(broken, 400);
        EXPECT_EQ(digitsOf(detect(broken)), "8");
    }
}

// Tone and silence in turn, in samples: a tone of one press goes on in phase
// over a silence (a lost packet concealed with silence), so it is cut out of
// one long tone; the silence of a pause is cut the same way.
std::vector<int16_t> pressWithGaps(char key, double db, size_t offset, const std::vector<int>& segments) {
    size_t total = 0;
    for (int s : segments) total += static_cast<size_t>(std::abs(s));
    std::vector<int16_t> audio;
    appendSilence(audio, offset);
    appendKey(audio, key, db, total);
    size_t at = offset;
    for (int s : segments) {
        if (s < 0) std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(at), -s, int16_t{0});
        at += static_cast<size_t>(std::abs(s));
    }
    appendSilence(audio, 800);
    return audio;
}

struct GapCase {
    const char* name;
    std::vector<int> segments;  // tone > 0, silence < 0, in samples
    const char* digits;         // of key '#'
};

// One lost 20 ms packet, or two with a packet between them, never split a
// press, wherever they fall against the blocks; two packets lost in a row
// leave 40 ms of silence, which is the shortest pause between two presses,
// so they split it, as 40 ms presses with 40 ms pauses are two digits.
const GapCase kGapCases[] = {
    {"one packet lost", {800, -160, 800}, "#"},
    {"two packets lost one apart", {800, -160, 160, -160, 800}, "#"},
    {"two packets lost two apart", {800, -160, 320, -160, 800}, "#"},
    {"two packets lost in a row", {800, -320, 800}, "##"},
    {"shortest presses and pause", {320, -320, 320}, "##"},
    {"three shortest presses", {320, -320, 320, -320, 320}, "###"},
};

TEST(DtmfDetectorQ24, LostPacketsAndPausesAtEveryBlockOffset) {
    // A key of the lowest and highest row and column each.
    for (const auto& c : kGapCases)
        for (char key : std::string("1#D"))
            for (double db : {-10.0, -30.0})
                for (size_t offset = 0; offset < DtmfDetector::kBlockSamples; ++offset) {
                    SCOPED_TRACE(std::string(c.name) + " key " + key + " at " + std::to_string(db) + " dB, offset " +
                                 std::to_string(offset));
                    std::string want(c.digits);
                    std::replace(want.begin(), want.end(), '#', key);
                    ASSERT_EQ(digitsOf(detect(pressWithGaps(key, db, offset, c.segments))), want);
                }
}

// A press whose level drops by 10 dB at `fadeAt`, with `hole` samples at
// `holeAt` either silent (playout concealing a lost packet) or a repeat of the
// 20 ms before it (a far end's concealment): the tone keeps its phase.
std::vector<int16_t> fadingPressWithHole(char key, size_t offset, size_t fadeAt, size_t holeAt, bool repeat) {
    constexpr size_t kPress = 1200, kHole = 160;
    std::vector<int16_t> audio;
    appendSilence(audio, offset);
    appendKey(audio, key, -10, kPress);
    const double fade = std::pow(10.0, -10.0 / 20.0);
    for (size_t i = offset + fadeAt; i < offset + kPress; ++i)
        audio[i] = static_cast<int16_t>(std::lround(audio[i] * fade));
    const auto hole = audio.begin() + static_cast<std::ptrdiff_t>(offset + holeAt);
    if (repeat) {
        std::copy(hole - kHole, hole, hole);
    } else {
        std::fill_n(hole, kHole, int16_t{0});
    }
    appendSilence(audio, 800);
    return audio;
}

// A lost packet while or where the tone fades is no pause: the fainter tone
// is the tone, not silence.
TEST(DtmfDetectorQ24, LostPacketInAFadingToneNeverSplitsIt) {
    const struct {
        const char* name;
        size_t fadeAt, holeAt;
        bool repeat;
    } cases[] = {
        {"silence after the fade", 400, 640, false},
        {"silence at the fade", 400, 400, false},
        {"repeat after the fade", 400, 640, true},
        {"repeat at the fade", 400, 400, true},
    };
    for (const auto& c : cases)
        for (size_t offset = 0; offset < DtmfDetector::kBlockSamples; offset += 3) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            ASSERT_EQ(digitsOf(detect(fadingPressWithHole('5', offset, c.fadeAt, c.holeAt, c.repeat))), "5");
        }
}

// Broadband noise at the given level, the same each run.
void appendNoise(std::vector<int16_t>& audio, double db, size_t samples) {
    const double amplitude = 32767.0 * std::pow(10.0, db / 20.0) * std::sqrt(3.0);
    uint32_t seed = 777;
    for (size_t i = 0; i < samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double unit = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        audio.push_back(static_cast<int16_t>(std::clamp(amplitude * unit, -32768.0, 32767.0)));
    }
}

// Talk-off: bursts of tone among other sound (speech, music) count no more
// than they would among silence, which is no digit: two passing blocks, or
// single blocks a few blocks apart.
TEST(DtmfDetector, ShortBurstsAmongOtherSoundAreNoDigit) {
    const struct {
        const char* name;
        size_t toneBlocks, soundBlocks, bursts;
    } cases[] = {
        {"two blocks once", 2, 3, 1},
        {"one block thrice, three apart", 1, 3, 3},
        {"one block thrice, six apart", 1, 6, 3},
        {"two blocks twice, five apart", 2, 5, 2},
    };
    for (const auto& c : cases)
        for (bool amidSound : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (amidSound ? " amid sound" : " amid silence"));
            std::vector<int16_t> audio;
            const auto gap = [&] {
                if (amidSound) {
                    appendNoise(audio, -12, c.soundBlocks * DtmfDetector::kBlockSamples);
                } else {
                    appendSilence(audio, c.soundBlocks * DtmfDetector::kBlockSamples);
                }
            };
            gap();
            for (size_t b = 0; b < c.bursts; ++b) {
                appendKey(audio, '6', -10, c.toneBlocks * DtmfDetector::kBlockSamples);
                gap();
            }
            appendSilence(audio, 800);
            EXPECT_EQ(digitsOf(detect(audio)), "");
        }
}

TEST(DtmfDetector, NoisyToneBelowHalfTheEnergyIsRejected) {
    std::vector<int16_t> audio;
    appendKey(audio, '4', -20, 800);
    // Broadband noise, louder than the tones, well spread over the band.
    uint32_t seed = 12345;
    for (auto& s : audio) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>((seed >> 16) % 20001) - 10000;
        s = static_cast<int16_t>(std::clamp(s + noise, -32768, 32767));
    }
    appendSilence(audio, 400);
    EXPECT_TRUE(detect(audio).empty());
}

std::vector<int16_t> speech(double gainDb) {
    std::vector<int16_t> audio;
    const double gain = std::pow(10.0, gainDb / 20.0);
    for (const char* line : speechdata::kSpeechUlawHex)
        for (size_t i = 0; line[i] && line[i + 1]; i += 2) {
            auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
            const auto code = static_cast<uint8_t>(hex(line[i]) * 16 + hex(line[i + 1]));
            audio.push_back(static_cast<int16_t>(ulawToLinear(code) * gain));
        }
    return audio;
}

TEST(DtmfDetector, SpeechGivesNoDigits) {
    for (double gain : {0.0, -10.0, -20.0}) {
        SCOPED_TRACE(gain);
        const auto audio = speech(gain);
        ASSERT_GT(audio.size(), 8000u * 10);
        EXPECT_EQ(digitsOf(detect(audio)), "");
    }
}

TEST(DtmfGenerator, EnqueueAndRender) {
    DtmfGenerator g(-10);
    EXPECT_FALSE(g.busy());
    EXPECT_FALSE(g.enqueue("12x", 100, 60));
    EXPECT_FALSE(g.enqueue("!", 100, 60));
    EXPECT_FALSE(g.enqueue("F", 100, 60));
    EXPECT_FALSE(g.busy());
    EXPECT_TRUE(g.enqueue("", 100, 60));
    EXPECT_FALSE(g.busy());
    EXPECT_TRUE(g.enqueue("1", 100, 60));
    EXPECT_TRUE(g.busy());

    std::vector<int16_t> out(160, 99);
    EXPECT_EQ(g.render(out.data(), 160), 160u);
    int16_t peak = 0;
    for (auto s : out) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
    EXPECT_GT(peak, 15000); // two tones of about 10362 each
    std::vector<int16_t> rest(800 + 480 - 160);
    EXPECT_EQ(g.render(rest.data(), rest.size()), rest.size());
    EXPECT_FALSE(g.busy());
    for (size_t i = 800 - 160; i < rest.size(); ++i) ASSERT_EQ(rest[i], 0);
    std::fill(out.begin(), out.end(), 5);
    EXPECT_EQ(g.render(out.data(), 160), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
}

TEST(DtmfGenerator, ThreeKeysQueueTonesAndGaps) {
    DtmfGenerator g(-10);
    ASSERT_TRUE(g.enqueue("12#", 100, 60));
    std::vector<int16_t> out(3 * 1280 + 100, 1);
    EXPECT_EQ(g.render(out.data(), out.size()), 3u * 1280);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(out[k * 1280 + 1], 0);
        EXPECT_NE(out[k * 1280 + 799], 0);
        for (int i = 800; i < 1280; ++i) ASSERT_EQ(out[k * 1280 + i], 0);
    }
    EXPECT_FALSE(g.busy());
    // The generated keys are what the detector finds.
    out.resize(3 * 1280);
    EXPECT_EQ(digitsOf(detect(out)), "12#");
}

TEST(DtmfGenerator, LowerCaseShortAndNegative) {
    DtmfGenerator g(-10);
    ASSERT_TRUE(g.enqueue("abcd", 0, -5));
    std::vector<int16_t> out(64, 1);
    EXPECT_EQ(g.render(out.data(), out.size()), 32u); // four 8-sample tones, no gaps
    g.enqueue("1", 100, 100);
    g.clear();
    EXPECT_FALSE(g.busy());
    double low = 0, high = 0;
    EXPECT_TRUE(dtmfKeyFrequencies('b', low, high));
    EXPECT_EQ(low, 770);
    EXPECT_EQ(high, 1633);
    EXPECT_FALSE(dtmfKeyFrequencies('E', low, high));
}

}  // namespace dtmf_detector_test
} // namespace
} // namespace qvsip
