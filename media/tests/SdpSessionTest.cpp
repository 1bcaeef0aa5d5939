#include "media/SdpSession.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvsip {
namespace {
namespace sdp_session_test {

// RFC 4566 section 5, verbatim.
constexpr const char* kRfc4566Example =
    "v=0\r\n"
    "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=SDP Seminar\r\n"
    "i=A Seminar on the session description protocol\r\n"
    "u=http://www.example.com/seminars/sdp.pdf\r\n"
    "e=j.doe@example.com (Jane Doe)\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "t=2873397496 2873404696\r\n"
    "a=recvonly\r\n"
    "m=audio 49170 RTP/AVP 0\r\n"
    "m=video 51372 RTP/AVP 99\r\n"
    "a=rtpmap:99 h263-1998/90000\r\n";

TEST(SdpSession, ParsesRfc4566Example) {
    std::string error;
    auto sdp = parseSdp(kRfc4566Example, &error);
    ASSERT_TRUE(sdp) << error;
    EXPECT_EQ(sdp->version, 0);
    EXPECT_EQ(sdp->originUser, "jdoe");
    EXPECT_EQ(sdp->sessionId, 2890844526u);
    EXPECT_EQ(sdp->sessionVersion, 2890842807u);
    EXPECT_EQ(sdp->originAddrType, "IP4");
    EXPECT_EQ(sdp->originAddr, "10.47.16.5");
    EXPECT_EQ(sdp->sessionName, "SDP Seminar");
    EXPECT_EQ(sdp->connectionAddrType, "IP4");
    EXPECT_EQ(sdp->connectionAddr, "224.2.17.12");
    EXPECT_EQ(sdp->timing, "2873397496 2873404696");
    ASSERT_EQ(sdp->attributes.size(), 1u);
    EXPECT_EQ(sdp->attributes[0], (SdpAttribute{"recvonly", ""}));
    EXPECT_EQ(sdp->direction(), SdpDirection::RecvOnly);
    ASSERT_EQ(sdp->media.size(), 2u);

    const SdpMedia& audio = sdp->media[0];
    EXPECT_EQ(audio.mediaType, "audio");
    EXPECT_EQ(audio.port, 49170);
    EXPECT_EQ(audio.proto, "RTP/AVP");
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"0"}));
    EXPECT_TRUE(audio.attributes.empty());
    EXPECT_EQ(sdp->connectionAddress(audio), "224.2.17.12");
    EXPECT_EQ(audio.direction(), SdpDirection::SendRecv); // the session level is not consulted
    EXPECT_EQ(audio.rtpMaps(), (std::vector<SdpRtpMap>{{0, "PCMU", 8000, 1}}));

    const SdpMedia& video = sdp->media[1];
    EXPECT_EQ(video.mediaType, "video");
    EXPECT_EQ(video.port, 51372);
    EXPECT_EQ(video.formats, (std::vector<std::string>{"99"}));
    EXPECT_EQ(video.rtpMaps(), (std::vector<SdpRtpMap>{{99, "h263-1998", 90000, 1}}));
}

TEST(SdpSession, WritesRfc4566ExampleBackWithoutUnreadLines) {
    auto sdp = parseSdp(kRfc4566Example, nullptr);
    ASSERT_TRUE(sdp);
    const std::string written = sdp->toString();
    EXPECT_EQ(written,
              "v=0\r\n"
              "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
              "s=SDP Seminar\r\n"
              "c=IN IP4 224.2.17.12\r\n"
              "t=2873397496 2873404696\r\n"
              "a=recvonly\r\n"
              "m=audio 49170 RTP/AVP 0\r\n"
              "m=video 51372 RTP/AVP 99\r\n"
              "a=rtpmap:99 h263-1998/90000\r\n");
    auto again = parseSdp(written, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *sdp);
    EXPECT_EQ(again->toString(), written);
}

struct BadCase {
    const char* text;
    const char* error;
};

constexpr BadCase kBad[] = {
    {"", "missing v= line"},
    {"s=x\r\n", "missing v= line"},
    {"v=0\r\n v=0\r\n", "malformed line:  v=0"},
    {"v=0\r\nx\r\n", "malformed line: x"},
    {"v=0\r\nab=c\r\n", "malformed line: ab=c"},
    {"v=0\r\no=a b c IN IP4\r\n", "bad o= line"},
    {"v=0\r\nc=IN IP4\r\n", "bad c= line"},
    {"v=0\r\nm=audio 1\r\n", "bad m= line"},
    {"v=0\r\nm=audio 65536 RTP/AVP 0\r\n", "bad media port"},
    {"v=0\r\nm=audio -1 RTP/AVP 0\r\n", "bad media port"},
    {"v=0\r\nm=audio x RTP/AVP 0\r\n", "bad media port"},
    {"v=0\r\nm=audio  RTP/AVP 0\r\n", "bad media port"},
};

TEST(SdpSession, RejectsTable) {
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(parseSdp(c.text, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(parseSdp(c.text, nullptr));
    }
}

TEST(SdpSession, ParsesLeniently) {
    auto sdp = parseSdp("v=0", nullptr);
    ASSERT_TRUE(sdp);
    EXPECT_EQ(*sdp, SdpSession{});

    sdp = parseSdp("s=late\n\nv=1\nb=AS:64\nI=upper\nk=clear:x\nz=0 0\nw=x\nm=audio 49170/2 RTP/AVP 0  8 \n"
                   "c=IN IP4 224.2.1.1/127/3\na=Mixed Case: value with  blanks\n",
                   nullptr);
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp->version, 1);
    EXPECT_EQ(sdp->sessionName, "late");
    ASSERT_EQ(sdp->media.size(), 1u);
    EXPECT_EQ(sdp->media[0].port, 49170);
    EXPECT_EQ(sdp->media[0].formats, (std::vector<std::string>{"0", "8"}));
    EXPECT_EQ(sdp->media[0].connectionAddr, "224.2.1.1");
    EXPECT_EQ(sdp->connectionAddr, "");
    EXPECT_EQ(sdp->connectionAddress(sdp->media[0]), "224.2.1.1");
    ASSERT_EQ(sdp->media[0].attributes.size(), 1u);
    EXPECT_EQ(sdp->media[0].attributes[0], (SdpAttribute{"Mixed Case", " value with  blanks"}));
    EXPECT_EQ(sdp->toString(),
              "v=1\r\no=- 0 0 IN IP4 \r\ns=late\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0 8\r\n"
              "c=IN IP4 224.2.1.1\r\na=Mixed Case: value with  blanks\r\n");
}

TEST(SdpSession, OriginNumbersThatAreNotUnsignedReadAsZero) {
    auto sdp = parseSdp("v=0\r\no=u -5 x IN IP4 a\r\n", nullptr);
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp->sessionId, 0u);
    EXPECT_EQ(sdp->sessionVersion, 0u);
    sdp = parseSdp("v=0\r\no=u 9223372036854775807 007 IN IP4 a\r\n", nullptr);
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp->sessionId, 9223372036854775807u);
    EXPECT_EQ(sdp->sessionVersion, 7u);
}

TEST(SdpSession, WritesNewSession) {
    EXPECT_EQ(SdpSession{}.toString(), "v=0\r\no=- 0 0 IN IP4 \r\ns=-\r\nt=0 0\r\n");
    SdpSession s;
    s.sessionName.clear();
    s.connectionAddr = "192.0.2.1";
    s.media.emplace_back();
    s.media[0].port = 4000;
    s.media[0].formats = {"0", "101"};
    s.media[0].attributes.push_back({"rtpmap", "101 telephone-event/8000"});
    s.media[0].setDirection(SdpDirection::SendOnly);
    EXPECT_EQ(s.toString(), "v=0\r\no=- 0 0 IN IP4 \r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendonly\r\n");
}

TEST(SdpMedia, RtpMapsFmtpPtime) {
    SdpMedia m;
    m.formats = {"0", "96", "101", "97", "x", "98"};
    m.attributes = {{"rtpmap", "101 telephone-event/8000"}, {"rtpmap", "98 opus/48000/2"},
                    {"rtpmap", "97 iLBC"},  {"rtpmap", "bad"}, {"fmtp", "101 0-15"},
                    {"ptime", " 20 "}};
    EXPECT_EQ(m.rtpMap(101), (SdpRtpMap{101, "telephone-event", 8000, 1}));
    EXPECT_EQ(m.rtpMap(98), (SdpRtpMap{98, "opus", 48000, 2}));
    EXPECT_EQ(m.rtpMap(97), (SdpRtpMap{97, "iLBC", 8000, 1}));
    EXPECT_FALSE(m.rtpMap(96));
    EXPECT_EQ(m.rtpMaps(), (std::vector<SdpRtpMap>{{0, "PCMU", 8000, 1},
                                                   {101, "telephone-event", 8000, 1},
                                                   {97, "iLBC", 8000, 1},
                                                   {98, "opus", 48000, 2}}));
    EXPECT_EQ(m.fmtp(101), "0-15");
    EXPECT_FALSE(m.fmtp(10));
    EXPECT_EQ(m.ptime(), 20);
    m.setAttribute("ptime", "20ms");
    EXPECT_FALSE(m.ptime());
    EXPECT_EQ(staticRtpMap(8), (SdpRtpMap{8, "PCMA", 8000, 1}));
    EXPECT_FALSE(staticRtpMap(96));
}

TEST(SdpMedia, AttributesAndDirection) {
    SdpMedia m;
    EXPECT_EQ(m.direction(), SdpDirection::SendRecv);
    m.attributes = {{"candidate", "1"}, {"recvonly", ""}, {"sendonly", ""}, {"candidate", "2"}};
    EXPECT_EQ(m.direction(), SdpDirection::RecvOnly);
    EXPECT_EQ(m.attributes("candidate"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(m.attribute("candidate"), "1");
    EXPECT_FALSE(m.attribute("Candidate"));
    m.setDirection(SdpDirection::Inactive);
    EXPECT_EQ(m.direction(), SdpDirection::Inactive);
    EXPECT_EQ(m.attributes.size(), 3u);
    m.setDirection(static_cast<SdpDirection>(7));
    EXPECT_EQ(m.attributes.back().name, "sendrecv");
    m.removeAttribute("candidate");
    EXPECT_EQ(m.attributes.size(), 1u);
    m.setAttribute("ptime", "30");
    m.setAttribute("ptime", "40");
    EXPECT_EQ(m.attributes("ptime"), (std::vector<std::string>{"40"}));
    EXPECT_STREQ(sdpDirectionName(SdpDirection::RecvOnly), "recvonly");
    EXPECT_STREQ(sdpDirectionName(static_cast<SdpDirection>(-1)), "sendrecv");
}

}  // namespace sdp_session_test
} // namespace
} // namespace qvsip

namespace qvsip {
namespace {
namespace sdp_session_test {

TEST(SdpSession, StreamDirectionIsItsOwnElseTheSessionsTable) {
    struct Row {
        const char* session;  // the a= line before the first m-line, or none
        const char* media;    // the stream's own, or none
        SdpDirection direction;
    };
    const Row rows[] = {
        {"", "", SdpDirection::SendRecv},
        {"sendonly", "", SdpDirection::SendOnly},
        {"inactive", "", SdpDirection::Inactive},
        {"recvonly", "", SdpDirection::RecvOnly},
        {"", "sendonly", SdpDirection::SendOnly},
        {"sendonly", "sendrecv", SdpDirection::SendRecv},
        {"inactive", "recvonly", SdpDirection::RecvOnly},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.session) + " / " + row.media);
        std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
        if (*row.session) text += "a=" + std::string(row.session) + "\r\n";
        text += "m=audio 4000 RTP/AVP 0\r\n";
        if (*row.media) text += "a=" + std::string(row.media) + "\r\n";
        text += "m=audio 4002 RTP/AVP 0\r\n";
        const auto sdp = parseSdp(text, nullptr);
        ASSERT_TRUE(sdp);
        EXPECT_EQ(sdp->direction(sdp->media[0]), row.direction);
        // The other stream takes only the session's.
        EXPECT_EQ(sdp->direction(sdp->media[1]), sdp->direction().value_or(SdpDirection::SendRecv));
    }
}

TEST(SdpMedia, FmtpParams) {
    SdpMedia m;
    m.attributes = {{"fmtp", "18 annexb=no; foo"}, {"fmtp", "101 0-16"}};
    EXPECT_EQ(m.fmtpParams(18), (std::vector<SipParam>{{"annexb", "no"}, {"foo", std::nullopt}}));
    EXPECT_EQ(m.fmtpParams(101), (std::vector<SipParam>{{"0-16", std::nullopt}}));
    EXPECT_TRUE(m.fmtpParams(0).empty());
}

}  // namespace sdp_session_test
} // namespace
} // namespace qvsip

namespace qvsip {
namespace {
namespace sdp_session_test {

constexpr const char* kHostileHead = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";

std::string repeated(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string formatsLine(size_t count) {
    std::string line = "m=audio 4000 RTP/AVP";
    for (size_t i = 0; i < count; ++i) line += " " + std::to_string(i % 128);
    return line + "\r\n";
}

struct HostileCase {
    const char* name;
    std::string text;
    bool parses;
    const char* error;
};

// Offers a peer may send to make us work: each bound holds at its value and
// fails one past it; numbers past their fields fail or read as none.
TEST(SdpSession, HostileOffersTable) {
    const std::string head = kHostileHead;
    const std::string audio = "m=audio 4000 RTP/AVP 0\r\n";
    const HostileCase cases[] = {
        {"formats at the bound", head + formatsLine(kMaxSdpFormats), true, ""},
        {"formats past the bound", head + formatsLine(kMaxSdpFormats + 1), false, "too many formats"},
        {"one number 9000 times", head + "m=audio 4000 RTP/AVP" + repeated(" 0", 9000) + "\r\n", false,
         "too many formats"},
        {"attributes at the bound", head + audio + repeated("a=x\r\n", kMaxSdpAttributes), true, ""},
        {"attributes past the bound", head + repeated("a=x\r\n", 10) + audio + repeated("a=x\r\n", kMaxSdpAttributes - 9),
         false, "too many attributes"},
        {"streams at the bound", head + repeated(audio, kMaxSdpMedia), true, ""},
        {"streams past the bound", head + repeated(audio, kMaxSdpMedia + 1), false, "too many media streams"},
        {"a port past 16 bits", head + "m=audio 65536 RTP/AVP 0\r\n", false, "bad media port"},
        {"a port past 64 bits", head + "m=audio 99999999999999999999999 RTP/AVP 0\r\n", false, "bad media port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto sdp = parseSdp(c.text, &error);
        EXPECT_EQ(sdp.has_value(), c.parses);
        if (!c.parses) EXPECT_EQ(error, c.error);
        // Past a bound the description is well formed: refused, not malformed.
        EXPECT_EQ(pastSdpBounds(error), std::string_view(c.error).starts_with("too many"));
    }
}

// A number past int32 names no ptime, payload type, clock rate or channel
// count: cut down to 32 bits it would read as a plausible one (2^32 + 20 as
// a 20 ms ptime).
TEST(SdpMedia, NumbersPastTheirFieldsReadAsNone) {
    SdpMedia m;
    m.formats = {"4294967296", "4294967304", "0"};
    m.attributes = {{"ptime", "4294967316"}, {"rtpmap", "4294967296 PCMU/4294975296/4294967297"}};
    EXPECT_FALSE(m.ptime());
    EXPECT_EQ(m.rtpMaps(), (std::vector<SdpRtpMap>{{0, "PCMU", 8000, 1}}));
    m.formats = {"96"};
    m.attributes = {{"rtpmap", "96 opus/4294975296/4294967298"}};
    EXPECT_EQ(m.rtpMaps(), (std::vector<SdpRtpMap>{{96, "opus", 8000, 1}}));
}

// The lookup by index agrees with the one by number: the first rtpmap of a
// number holds, a static type without one is still known, a listed number
// twice gives its map twice.
TEST(SdpMedia, RtpMapsAtTheBoundsMatchTheLookupByNumber) {
    SdpMedia m;
    for (int i = 0; i < static_cast<int>(kMaxSdpFormats); ++i) m.formats.push_back(std::to_string(i));
    m.formats.push_back("0");
    for (int i = 96; i < 128; ++i) m.attributes.push_back({"rtpmap", std::to_string(i) + " x" + std::to_string(i) + "/8000"});
    m.attributes.push_back({"rtpmap", "100 second/16000"});
    for (size_t i = m.attributes.size(); i < kMaxSdpAttributes; ++i) m.attributes.push_back({"x", ""});
    const auto maps = m.rtpMaps();
    std::vector<SdpRtpMap> one;
    for (const auto& format : m.formats) {
        if (auto map = m.rtpMap(std::stoi(format))) one.push_back(*map);
    }
    EXPECT_EQ(maps, one);
    EXPECT_EQ(maps.back(), (SdpRtpMap{0, "PCMU", 8000, 1}));
    EXPECT_EQ(m.rtpMap(100)->encodingName, "x100");
}

}  // namespace sdp_session_test
} // namespace
} // namespace qvsip
