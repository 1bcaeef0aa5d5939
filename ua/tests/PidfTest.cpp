// Presence documents written and read, and the refusal of documents no
// presence peer sends.

#include <gtest/gtest.h>

#include <string>

#include "ua/presence/EventPackage.h"
#include "ua/presence/Pidf.h"
#include "ua/presence/Xml.h"

namespace qvsip {
namespace {
namespace pidf_test {

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
    "xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" "
    "entity=\"";

TEST(BuildPidf, OpenWithoutTextsIsSixLines) {
    PresenceStatus status;
    status.open = true;
    EXPECT_EQ(buildPidf(status, "sip:alice@example.com"),
              kHead + "sip:alice@example.com\">\r\n"
                      " <tuple id=\"t1\">\r\n"
                      "  <status><basic>open</basic></status>\r\n"
                      " </tuple>\r\n"
                      "</presence>\r\n");
}

TEST(BuildPidf, AllFieldsEscaped) {
    PresenceStatus status;
    status.open = false;
    status.note = "Lunch & back";
    status.activity = "away";
    status.contact = "sip:a@b?x=<1>";
    EXPECT_EQ(buildPidf(status, "sip:\"q\"@example.com"),
              kHead + "sip:&quot;q&quot;@example.com\">\r\n"
                      " <tuple id=\"t1\">\r\n"
                      "  <status><basic>closed</basic></status>\r\n"
                      "  <contact>sip:a@b?x=&lt;1&gt;</contact>\r\n"
                      "  <note>Lunch &amp; back</note>\r\n"
                      " </tuple>\r\n"
                      " <dm:person id=\"p1\">\r\n"
                      "  <rpid:activities><rpid:away/></rpid:activities>\r\n"
                      "  <dm:note>Lunch &amp; back</dm:note>\r\n"
                      " </dm:person>\r\n"
                      "</presence>\r\n");
}

struct ActivityCase {
    std::string activity;
    std::string written;
};

// Only RPID names become elements; any other text, which could break the
// document as an element name, is the free text of rpid:other.
const ActivityCase kActivityCases[] = {
    {"busy", "<rpid:busy/>"},
    {"on-the-phone", "<rpid:on-the-phone/>"},
    {"Out to lunch", "<rpid:other>Out to lunch</rpid:other>"},
    {"a/><evil/><b", "<rpid:other>a/&gt;&lt;evil/&gt;&lt;b</rpid:other>"},
    {"Busy", "<rpid:other>Busy</rpid:other>"},
    {"other", "<rpid:other>other</rpid:other>"},
    {"x\"y", "<rpid:other>x&quot;y</rpid:other>"},
};

TEST(BuildPidf, ActivityTable) {
    for (const auto& c : kActivityCases) {
        SCOPED_TRACE(c.activity);
        PresenceStatus status;
        status.activity = c.activity;
        const std::string document = buildPidf(status, "sip:a@b");
        EXPECT_NE(document.find("<rpid:activities>" + c.written + "</rpid:activities>"), std::string::npos)
            << document;
        const auto read = parsePidf(document);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->activity, c.activity);
    }
}

TEST(Pidf, RoundTrip) {
    PresenceStatus status;
    status.open = false;
    status.note = "In a <meeting> & \"call\" \xC3\xA9";
    status.activity = "meeting";
    status.contact = "sip:alice@10.0.0.1:5070";
    const auto read = parsePidf(buildPidf(status, "sip:alice@example.com"));
    ASSERT_TRUE(read.has_value());
    status.entity = "sip:alice@example.com";
    EXPECT_EQ(*read, status);
}

struct ReadCase {
    const char* name;
    std::string body;
    bool present;
    PresenceStatus expected;
};

PresenceStatus status(bool open, std::string note = "", std::string activity = "", std::string entity = "",
                      std::string contact = "") {
    return PresenceStatus{open, std::move(note), std::move(activity), std::move(entity), std::move(contact)};
}

const ReadCase kReadCases[] = {
    {"closed", "<presence entity='sip:b@c'><tuple><status><basic>Closed</basic></status></tuple></presence>", true,
     status(false, "", "", "sip:b@c")},
    {"open upper case", "<presence><tuple><status><basic>OPEN</basic></status></tuple></presence>", true,
     status(true)},
    {"no basic", "<presence><tuple><note>hi</note></tuple></presence>", true, status(false, "hi")},
    {"no presence element", "<tuple><status><basic>open</basic></status></tuple>", false, {}},
    {"not xml", "Messages-Waiting: yes", false, {}},
    {"rpid away", "<presence><tuple><status><basic>open</basic></status></tuple><dm:person><rpid:activities>"
                  "<rpid:away/></rpid:activities></dm:person></presence>",
     true, status(true, "", "away")},
    {"rpid other", "<presence><dm:person><rpid:activities><rpid:other> Out to lunch </rpid:other>"
                   "</rpid:activities></dm:person></presence>",
     true, status(false, "", "Out to lunch")},
    {"self-closing activities", "<presence><person><activities/><busy/></person></presence>", true, status(false)},
    {"person note when tuple has none",
     "<presence><tuple><status><basic>open</basic></status></tuple><dm:person><dm:note>Away</dm:note></dm:person>"
     "</presence>",
     true, status(true, "Away")},
    {"tuple note first", "<presence><dm:note>person</dm:note><tuple><note>tuple</note></tuple></presence>", true,
     status(false, "tuple")},
    {"other prefix", "<p:presence xmlns:p='urn:ietf:params:xml:ns:pidf' entity='pres:x@y'><p:tuple id='1'>"
                     "<p:status><p:basic>open</p:basic></p:status><p:contact>sip:x@1.2.3.4</p:contact>"
                     "<p:note>n</p:note></p:tuple></p:presence>",
     true, status(true, "n", "", "pres:x@y", "sip:x@1.2.3.4")},
    {"first of several tuples",
     "<presence><tuple><status><basic>closed</basic></status><contact>sip:1@a</contact><note>one</note></tuple>"
     "<tuple><status><basic>open</basic></status><contact>sip:2@a</contact><note>two</note></tuple></presence>",
     true, status(false, "one", "", "", "sip:1@a")},
    {"comments and declaration", "<?xml version='1.0'?><!-- <basic>open</basic> --><presence><tuple><status>"
                                 "<basic>closed</basic></status><note>a &lt; b &#233;</note></tuple></presence>",
     true, status(false, "a < b \xC3\xA9")},
    {"self-closing tuple then note", "<presence><tuple/><note>outside</note></presence>", true,
     status(false, "outside")},
    {"later presence entity wins", "<presence entity='a'/><presence entity='b'/>", true,
     status(false, "", "", "b")},
};

TEST(ParsePidf, Table) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto read = parsePidf(c.body, &error);
        ASSERT_EQ(read.has_value(), c.present) << error;
        if (c.present) {
            EXPECT_EQ(*read, c.expected);
        }
    }
}

// Hostile bodies are refused with a reason, in time and memory linear in
// their length, however they are built.
TEST(ParsePidf, RefusesWhatNoPresenceDocumentNeeds) {
    const std::string head = "<presence><tuple><status><basic>open</basic></status></tuple>";
    std::string deep = head;
    for (int i = 0; i < kMaxPidfDepth + 1; ++i) deep += "<a>";
    std::string error;
    EXPECT_FALSE(parsePidf(deep, &error).has_value());
    EXPECT_EQ(error, "presence document nested too deeply");

    std::string nestedOk = head;
    for (int i = 0; i < kMaxPidfDepth - 2; ++i) nestedOk += "<a>";
    EXPECT_TRUE(parsePidf(nestedOk).has_value());

    std::string many = head;
    for (size_t i = 0; i < kMaxXmlTags; ++i) many += "<a/>";
    EXPECT_FALSE(parsePidf(many, &error).has_value());
    EXPECT_EQ(error, "presence document has too many elements");

    std::string large = "<presence entity=\"" + std::string(kMaxPidfBytes, 'x') + "\"/>";
    EXPECT_FALSE(parsePidf(large, &error).has_value());
    EXPECT_EQ(error, "presence document too large");

    // A long attribute within the size limit is read, not refused.
    std::string longEntity(kMaxPidfBytes / 2, 'e');
    const auto read = parsePidf("<presence entity=\"" + longEntity + "\"/>");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->entity, longEntity);

    // Entities are never expanded: a declared one stays as written.
    const auto declared = parsePidf(
        "<!DOCTYPE p [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><presence><tuple><note>&b;</note>"
        "</tuple></presence>");
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->note, "&b;");
}

struct PackageCase {
    std::string event;
    std::string package;
    std::string contentType;
};

const PackageCase kPackageCases[] = {
    {"presence", "presence", "application/pidf+xml"},
    {"Presence;id=7", "presence", "application/pidf+xml"},
    {" message-summary ", "message-summary", "application/simple-message-summary"},
    {"dialog;sla", "dialog", "application/dialog-info+xml"},
    {"refer", "refer", ""},
    {"", "", ""},
};

TEST(EventPackage, Table) {
    for (const auto& c : kPackageCases) {
        SCOPED_TRACE(c.event);
        SipMessage message = SipMessage::makeRequest("NOTIFY", SipUri("a", "b", 0));
        message.addHeader("Event", c.event);
        EXPECT_EQ(eventPackage(message), c.package);
        EXPECT_EQ(contentTypeForEvent(c.package), c.contentType);
    }
    EXPECT_EQ(eventPackage(SipMessage::makeRequest("NOTIFY", SipUri("a", "b", 0))), "");
    EXPECT_EQ(contentTypeForEvent("Presence"), "");
}

}  // namespace pidf_test
}  // namespace
}  // namespace qvsip
