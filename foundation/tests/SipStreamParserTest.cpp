#include "foundation/SipStreamParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace sip_stream_parser_test {

std::string request(const std::string& callId, const std::string& body = "", const std::string& eol = "\r\n") {
    return "MESSAGE sip:bob@h SIP/2.0" + eol + "Via: SIP/2.0/TCP a;branch=z9hG4bK" + callId + eol +
           "From: <sip:a@h>;tag=1" + eol + "To: <sip:b@h>" + eol + "Call-ID: " + callId + eol +
           "CSeq: 1 MESSAGE" + eol + "Content-Length: " + std::to_string(body.size()) + eol + eol + body;
}

// What the stream transport does with one chunk: call next() until it gives
// nothing, noting messages by Call-ID and errors by their text.
void drain(SipStreamParser& parser, std::vector<std::string>& events) {
    for (;;) {
        std::string error;
        auto message = parser.next(&error);
        if (message) {
            std::string event = message->callId();
            if (!message->body.empty()) event.append("+").append(message->body);
            events.push_back(event);
            continue;
        }
        if (!error.empty()) {
            events.push_back("error: " + error);
            continue;
        }
        return;
    }
}

std::vector<std::string> frame(const std::string& stream, size_t chunk) {
    SipStreamParser parser;
    std::vector<std::string> events;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
        parser.feed(stream.substr(pos, chunk));
        drain(parser, events);
    }
    return events;
}

struct StreamCase {
    std::string name;
    std::string stream;
    std::vector<std::string> events;
    size_t leftOver;  // bytes still buffered at the end
};

std::vector<StreamCase> streamCases() {
    const std::string noLength =
        "MESSAGE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/TCP a\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n"
        "Call-ID: lost\r\nCSeq: 1 MESSAGE\r\n\r\n";
    const std::string foldedLength =
        "MESSAGE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/TCP a\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n"
        "Call-ID: folded\r\nCSeq: 1 MESSAGE\r\nContent-Length:\r\n  3\r\n\r\nabc";
    const std::string compactLength =
        "MESSAGE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/TCP a\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n"
        "i: compact\r\nCSeq: 1 MESSAGE\r\nl :2\r\n\r\nhi";
    const std::string unparsable = "NOT A MESSAGE\r\nContent-Length: 2\r\n\r\nxy";
    const std::string mixedEol = "MESSAGE sip:bob@h SIP/2.0\nVia: SIP/2.0/TCP a\r\nFrom: <sip:a@h>\nTo: <sip:b@h>\n"
                                 "Call-ID: mixed\r\nCSeq: 1 MESSAGE\nContent-Length: 1\n\r\nz";
    const std::string startLineLooksLikeLength = "l:x sip:bob@h SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    return {
        {"two messages", request("one") + request("two", "body"), {"one", "two+body"}, 0},
        {"keep-alives around", "\r\n\r\n" + request("one") + "\r\n\r\n\r\n" + request("two"), {"one", "two"}, 0},
        {"incomplete body waits", request("one") + request("two", "body").substr(0, request("two", "body").size() - 1), {"one"}, 0},
        // Where a message without a length ends is unknowable: a body may follow.
        {"missing length ends the framing", noLength + "a body\r\n" + request("next"),
         {"error: missing Content-Length on stream transport"}, 0},
        {"folded length keeps the messages behind it", foldedLength + request("after"), {"folded+abc", "after"}, 0},
        {"compact length", compactLength + request("after"), {"compact+hi", "after"}, 0},
        {"bare LF heads are framed", request("lf", "x", "\n") + request("crlf"), {"lf+x", "crlf"}, 0},
        {"mixed line ends", mixedEol + request("after"), {"mixed+z", "after"}, 0},
        {"unparsable message is skipped whole", unparsable + request("after"),
         {"error: unsupported SIP version", "after"}, 0},
        {"start line never counts as length", startLineLooksLikeLength + request("after"),
         {"error: bad method", "after"}, 0},
        {"body holding a blank line", request("one", "a\r\n\r\nb") + request("two"), {"one+a\r\n\r\nb", "two"}, 0},
        {"huge length waits", request("one") + "MESSAGE sip:b@h SIP/2.0\r\nl: 9223372036854775807\r\n\r\nx",
         {"one"}, 0},
    };
}

// Framing must not depend on how the bytes arrive.
TEST(SipStreamParser, FramesTableInAnyCuts) {
    for (const auto& c : streamCases()) {
        for (size_t chunk : {c.stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
            SCOPED_TRACE(c.name + " in chunks of " + std::to_string(chunk));
            EXPECT_EQ(frame(c.stream, chunk), c.events);
        }
    }
}

// Where a message without a readable length ends is unknowable: a body
// that may follow would be framed as the next message, and a message behind
// it lost or forged from body bytes. The stream is out of step for good:
// everything buffered goes and later bytes are not framed.
TEST(SipStreamParser, UnknowableLengthPutsTheStreamOutOfStep) {
    const std::string head =
        "MESSAGE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/TCP a\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n"
        "Call-ID: bad\r\nCSeq: 1 MESSAGE\r\n";
    const struct {
        const char* name;
        std::string length;
        std::string error;
    } cases[] = {
        {"missing", "", "error: missing Content-Length on stream transport"},
        {"not a number", "Content-Length: 1x\r\n", "error: bad Content-Length"},
        {"negative", "Content-Length: -1\r\n", "error: bad Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SipStreamParser parser;
        std::vector<std::string> events;
        parser.feed(request("first") + head + c.length + "\r\n" + request("forged") + request("gone"));
        EXPECT_FALSE(parser.outOfStep());
        drain(parser, events);
        EXPECT_EQ(events, (std::vector<std::string>{"first", c.error}));
        EXPECT_TRUE(parser.outOfStep());
        EXPECT_TRUE(parser.buffer.empty());
        parser.feed(request("later"));
        drain(parser, events);
        EXPECT_EQ(events.size(), 2u);
        EXPECT_TRUE(parser.buffer.empty());
    }
}

// Pings between messages however the reads cut them: whole, split in two,
// read with the end of the message before them or with the start of the
// next (RFC 5626 section 3.5.1).
TEST(SipStreamParser, CountsPingsInAnyCuts) {
    const struct {
        const char* name;
        std::string stream;
        size_t pings;
        std::vector<std::string> events;
    } cases[] = {
        {"one ping", "\r\n\r\n", 1, {}},
        {"ping after a message", request("one") + "\r\n\r\n", 1, {"one"}},
        {"ping before a message", "\r\n\r\n" + request("one"), 1, {"one"}},
        {"two pings and a message between", "\r\n\r\n" + request("one") + "\r\n\r\n", 2, {"one"}},
        {"two pings back to back", "\r\n\r\n\r\n\r\n" + request("one"), 2, {"one"}},
        {"a pong, then a ping", "\r\n" + request("one") + "\r\n\r\n\r\n", 1, {"one"}},
        {"a body ending in a blank line holds no ping", request("one", "a\r\n\r\n"), 0, {"one+a\r\n\r\n"}},
        {"a pong is no ping", "\r\n" + request("one"), 0, {"one"}},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {c.stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
            SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunk));
            SipStreamParser parser;
            std::vector<std::string> events;
            size_t pings = 0;
            for (size_t pos = 0; pos < c.stream.size(); pos += chunk) {
                parser.feed(c.stream.substr(pos, chunk));
                drain(parser, events);
                pings += parser.takePings();
            }
            EXPECT_EQ(pings, c.pings);
            EXPECT_EQ(events, c.events);
            EXPECT_EQ(parser.takePings(), 0u);
        }
    }
}

// A pong is noted as soon as it is read, before any byte follows it. A
// second one read apart cannot be told from the second half of a ping: it is
// a pong and a ping.
TEST(SipStreamParser, CountsEachPongAtOnce) {
    SipStreamParser parser;
    parser.feed(request("one") + "\r\n");
    EXPECT_EQ(parser.next()->callId(), "one");
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.takePongs(), 1u);
    EXPECT_EQ(parser.takePings(), 0u);
    EXPECT_EQ(parser.takePongs(), 0u);
    EXPECT_TRUE(parser.buffer.empty());
    parser.feed("\r\n");
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.takePongs(), 1u);
    EXPECT_EQ(parser.takePings(), 1u);
    parser.feed("\r\n");
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.takePongs(), 1u);
    EXPECT_EQ(parser.takePings(), 0u);
}

TEST(SipStreamParser, WaitsWithErrorUntouched) {
    SipStreamParser parser;
    const std::string whole = request("one", "abc");
    parser.feed(whole.data(), whole.size() - 1);
    std::string error = "untouched";
    EXPECT_FALSE(parser.next(&error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(parser.buffer.size(), whole.size() - 1);
    parser.feed(whole.data() + whole.size() - 1, 1);
    auto message = parser.next(&error);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, "abc");
    EXPECT_TRUE(parser.buffer.empty());
    EXPECT_FALSE(parser.next(nullptr));
}

TEST(SipStreamParser, BufferShowsWhatIsNotFramed) {
    SipStreamParser parser;
    const std::string two = request("one") + request("two");
    parser.feed(two);
    EXPECT_EQ(parser.buffer.size(), two.size());
    ASSERT_TRUE(parser.next());
    EXPECT_EQ(parser.buffer.view(), request("two"));
    parser.buffer.clear();
    EXPECT_TRUE(parser.buffer.empty());
    EXPECT_FALSE(parser.next());
    parser.feed(request("three"));
    EXPECT_EQ(parser.next()->callId(), "three");
}

TEST(SipStreamParser, KeepAliveOnlyLeavesNothing) {
    SipStreamParser parser;
    parser.feed("\r\n\r\n");
    std::string error;
    EXPECT_FALSE(parser.next(&error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(parser.buffer.empty());
}

// Many small messages through one parser: the consumed front is compacted
// while the bytes keep coming.
TEST(SipStreamParser, LongStreamFedInOddChunks) {
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        std::string callId = "m";
        callId += std::to_string(i);
        const std::string body(static_cast<size_t>(i % 17), 'x');
        stream += request(callId, body);
        expected.push_back(body.empty() ? callId : callId + "+" + body);
    }
    EXPECT_EQ(frame(stream, 333), expected);
    EXPECT_EQ(frame(stream, 1), expected);
}

}  // namespace sip_stream_parser_test
}  // namespace
}  // namespace qvsip
