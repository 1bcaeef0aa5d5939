#include "media/PayloadTypes.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace payload_types_test {

TEST(PayloadTypes, TableHas54RowsWithDefaults) {
    EXPECT_EQ(staticPayloadFormats().size(), 54u);
    const RtpPayloadFormat row;
    EXPECT_EQ(row.encodingName, "");
    EXPECT_EQ(row.clockRate, 8000);
    EXPECT_EQ(row.channels, 1);
    EXPECT_EQ(row.ptimeMs, 20);
    EXPECT_EQ(row.frameUs, 0);
    EXPECT_EQ(row.bitrate, 0);
}

struct StaticCase {
    int payloadType;
    bool found;
    const char* name;
    int clockRate;
    int channels;
};

constexpr StaticCase kStatic[] = {
    {0, true, "PCMU", 8000, 1},  {8, true, "PCMA", 8000, 1},   {9, true, "G722", 8000, 1},
    {10, true, "L16", 44100, 2}, {13, true, "CN", 8000, 1},    {18, true, "G729", 8000, 1},
    {34, true, "H263", 90000, 1}, {2, false, "", 0, 0},        {19, false, "", 0, 0},
    {96, false, "", 0, 0},       {101, false, "", 0, 0},       {127, false, "", 0, 0},
    {-1, false, "", 0, 0},       {35, false, "", 0, 0},        {95, false, "", 0, 0},
};

TEST(PayloadTypes, FindsStaticTypes) {
    for (const auto& c : kStatic) {
        SCOPED_TRACE(c.payloadType);
        auto row = findStaticPayloadFormat(c.payloadType);
        ASSERT_EQ(row.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(row->encodingName, c.name);
        EXPECT_EQ(row->clockRate, c.clockRate);
        EXPECT_EQ(row->channels, c.channels);
    }
}

struct NameCase {
    const char* name;
    int clockRate;
    int channels;
    bool found;
    int row;           // index into the table, -1 when not found
    int channelsOut;
};

constexpr NameCase kNames[] = {
    {"pcma", 0, 0, true, 6, 1},    {"L16", 0, 0, true, 8, 2},      {"L16", 8000, 1, true, 41, 1},
    {"L16", 44100, 0, true, 8, 2}, {"opus", 48000, 1, true, 36, 1}, {"opus", 16000, 0, false, -1, 0},
    {"G729A", 0, 0, true, 16, 1},  {"g721", 0, 0, true, 26, 1},    {"  PCMU\t", 8000, 1, true, 0, 1},
    {"G723-24", 0, 0, true, 25, 1}, {"G723-40", 0, 0, true, 27, 1}, {"unknown", 0, 0, false, -1, 0},
    {"speex", 16000, 0, true, 34, 1}, {"L16", 44100, 1, true, 9, 1}, {"PCMU", 8000, 2, true, 0, 2},
};

TEST(PayloadTypes, FindsByName) {
    const auto& table = staticPayloadFormats();
    for (const auto& c : kNames) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.clockRate) + "/" + std::to_string(c.channels));
        auto row = findPayloadFormatByName(c.name, c.clockRate, c.channels);
        ASSERT_EQ(row.has_value(), c.found);
        if (!c.found) continue;
        RtpPayloadFormat expected = table[static_cast<size_t>(c.row)];
        expected.channels = c.channelsOut;
        EXPECT_EQ(*row, expected);
    }
    EXPECT_EQ(findPayloadFormatByName("G729A", 0, 0)->payloadType, 18);
    EXPECT_EQ(findPayloadFormatByName("g721", 0, 0)->encodingName, "G726-32");
}

TEST(PayloadTypes, AppliesFormatParameters) {
    auto g723 = *findPayloadFormatByName("G723", 0, 0);
    auto r = applyFmtpToPayloadFormat(g723, "bitrate=5.3");
    EXPECT_EQ(r.bitrate, 5300);
    EXPECT_EQ(r.frameBytes, 20);
    r = applyFmtpToPayloadFormat(g723, "annexa=no; BITRATE=6.3");
    EXPECT_EQ(r.bitrate, 6300);
    EXPECT_EQ(r.frameBytes, 24);
    EXPECT_EQ(applyFmtpToPayloadFormat(g723, "bitrate=5.30"), g723);

    auto ilbc = *findPayloadFormatByName("iLBC", 0, 0);
    r = applyFmtpToPayloadFormat(ilbc, "mode=20");
    EXPECT_EQ(r.frameUs, 20000);
    EXPECT_EQ(r.ptimeMs, 20);
    EXPECT_EQ(r.bitrate, 15200);
    EXPECT_EQ(r.frameBytes, 38);
    EXPECT_EQ(applyFmtpToPayloadFormat(r, "mode=30"), ilbc);
    EXPECT_EQ(applyFmtpToPayloadFormat(ilbc, "mode=25"), ilbc);
    EXPECT_EQ(applyFmtpToPayloadFormat(ilbc, ""), ilbc);

    auto pcmu = *findStaticPayloadFormat(0);
    EXPECT_EQ(applyFmtpToPayloadFormat(pcmu, "mode=20"), pcmu);
}

struct SizeCase {
    const char* name;
    int clockRate;
    int channels;
    int durationMs;
    int bytes;
};

constexpr SizeCase kSizes[] = {
    {"PCMU", 0, 0, 20, 160},  {"G722", 0, 0, 20, 160},  {"DVI4", 8000, 0, 20, 80},
    {"L16", 44100, 2, 20, 3528}, {"G729", 0, 0, 20, 20}, {"GSM", 0, 0, 20, 33},
    {"G723", 0, 0, 30, 24},   {"iLBC", 0, 0, 30, 50},   {"telephone-event", 0, 0, 20, 0},
    {"CN", 0, 0, 20, 0},      {"H264", 0, 0, 20, 0},    {"VP8", 0, 0, 20, 0},
};

TEST(PayloadTypes, SizesPayloads) {
    for (const auto& c : kSizes) {
        SCOPED_TRACE(c.name);
        auto row = findPayloadFormatByName(c.name, c.clockRate, c.channels);
        ASSERT_TRUE(row);
        EXPECT_EQ(payloadBytesForDuration(*row, c.durationMs), c.bytes);
    }
    for (const auto& row : staticPayloadFormats())
        if (row.mediaKind != 0) {
            EXPECT_EQ(payloadBytesForDuration(row, 20), 0) << row.encodingName;
        }
}

}  // namespace payload_types_test
} // namespace
} // namespace qvsip
