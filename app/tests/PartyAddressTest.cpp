// Numbers and addresses as people write, paste and keep them: what is dialled
// for each, and which contact names a caller.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "StoreTestSupport.h"
#include "app/store/ContactList.h"
#include "app/store/PartyAddress.h"
#include "app/store/PhoneStore.h"

namespace velphone {
namespace {
namespace party_address_test {

TEST(NumberDigits, DropsVisualSeparatorsOfNumbersOnly) {
    struct Case { std::string text; std::optional<std::string> digits; };
    const Case cases[] = {
        {"+1 (555) 123-4567", "+15551234567"},
        {"030 123 45-67", "0301234567"},
        {"030.123.4567", "0301234567"},
        {"+49 30 1234567", "+49301234567"},
        {" 0301234567 ", "0301234567"},
        {"*97", "*97"},
        {"#31# 0301234567", "#31#0301234567"},
        {"0301234567", "0301234567"},
        // "(0)" right after the country code is the national trunk prefix,
        // which an international number never dials.
        {"+44 (0)20 7946 0958", "+442079460958"},
        {"+44(0)20 7946 0958", "+442079460958"},
        {"+49 (0) 30 1234567", "+49301234567"},
        {"0049 (0)30 1234567", "0049301234567"},
        {"0049 (0) 30 1234567", "0049301234567"},
        {"00 44 (0)20 7946 0958", "00442079460958"},
        {"+1 (0)555 123 4567", "+15551234567"},
        {"+353 (0)1 234 5678", "+35312345678"},
        {"+353(0)1 234 5678", "+35312345678"},
        {"00353 (0) 1 234 5678", "0035312345678"},
        // Anywhere else a '0' in brackets is dialled.
        {"(030) 1234567", "0301234567"},
        {"(0)30 1234567", "0301234567"},
        {"0 (30) 1234567", "0301234567"},
        {"+4930 (0)1234567", "+493001234567"},
        {"+3531 (0)234 5678", "+353102345678"},
        {"+49 30 (0)1234567", "+493001234567"},
        {"030 (0)1234567", "03001234567"},
        // Spaces and dashes a web page, a PDF or a word processor writes.
        {"+44\u00A020\u00A07946\u00A00958", "+442079460958"},
        {"+44\u202F20\u20097946\u20070958", "+442079460958"},
        {"\u00A0+44 20 7946 0958\u202F", "+442079460958"},
        {"+44\u200A20\u200A7946\u200A0958", "+442079460958"},
        {"\u200A030 1234567\u200A", "0301234567"},
        {"030\u2010123\u201145\u201267", "0301234567"},
        {"030\u2013123\u2014 45\u2015 67\u221289", "030123456789"},
        {"+44\u00A0(0)20\u00A07946\u00A00958", "+442079460958"},
        // Full-width forms an input method types, and Arabic-Indic and
        // Persian digits.
        {"\uFF12\uFF10\uFF10\uFF11", "2001"},
        {"\uFF10\uFF13\uFF0D\uFF11\uFF12\uFF13\uFF14\uFF0D\uFF15\uFF16\uFF17\uFF18", "0312345678"},
        {"\uFF08\uFF10\uFF13\uFF09\u3000\uFF11\uFF12\uFF13\uFF14\u3000\uFF15\uFF16\uFF17\uFF18", "0312345678"},
        {"\uFF0B\uFF18\uFF11\u3000\uFF13\u3000\uFF11\uFF12\uFF13\uFF14\uFF0D\uFF15\uFF16\uFF17\uFF18",
         "+81312345678"},
        {"\uFF0B\uFF14\uFF14\u3000\uFF08\uFF10\uFF09\uFF12\uFF10", "+4420"},
        {"\uFF0A\uFF19\uFF17", "*97"},
        {"\uFF03\uFF13\uFF11\uFF03", "#31#"},
        {"\uFF10\uFF13\uFF0E\uFF11\uFF12", "0312"},
        {"\u3000\uFF12\uFF10\uFF10\uFF11\u3000", "2001"},
        {"\u0660\u0663\u0660 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667", "0301234567"},
        {"+\u0669\u0666\u0666 \u0665\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667", "+966501234567"},
        {"\u06F0\u06F9\u06F1\u06F2-\u06F3\u06F4\u06F5-\u06F6\u06F7\u06F8\u06F9", "09123456789"},
        {"\u0668\u06F8", "88"},
        {"\uFF10\uFF13 12\u20133", "03123"},
        // Full-width letters and signs no number uses stay what they are.
        {"\uFF11-\uFF18\uFF10\uFF10-\uFF26\uFF2C\uFF2F\uFF37\uFF25\uFF32\uFF33", std::nullopt},
        {"\uFF12\uFF10\uFF10\uFF11\uFF20example.org", std::nullopt},
        {"\uFF10\uFF13\uFF0F\uFF11\uFF12", std::nullopt},
        {"\u0966\u0967", std::nullopt},
        {"\u066B\u0661", std::nullopt},
        // Overlong and broken encodings of digits are no digits.
        {"\xE0\x80\xB0", std::nullopt},
        {"\xC0\xB0", std::nullopt},
        {"\xEF\xBC", std::nullopt},
        {"\xD9", std::nullopt},
        // A broken sequence takes no byte after it: with 'Q' as its third
        // byte "\xEF\xBC" would read as a full-width '1', with '!' as its
        // second "\xD9" as an Arabic-Indic one.
        {"\xEF\xBCQ", std::nullopt},
        {"\xEF\xBCQ2", std::nullopt},
        {"2\xEF\xBCQ", std::nullopt},
        {"\xD9!", std::nullopt},
        {"5\xD9!5", std::nullopt},
        // Not a number: a name, a SIP address, a '+' that does not lead.
        {"bob", std::nullopt},
        {"sip:bob@example.org", std::nullopt},
        {"bob@example.org", std::nullopt},
        {"1-800-FLOWERS", std::nullopt},
        {"030/1234567", std::nullopt},
        {"030 + 1", std::nullopt},
        {"++49", std::nullopt},
        {"+", std::nullopt},
        {"(-)", std::nullopt},
        {"", std::nullopt},
        {"Anna\u00A0Berg", std::nullopt},
        {"030\u00B7123", std::nullopt},
        {"030\u00A9", std::nullopt},
        {"030\xE2\x80", std::nullopt},
        {"030\xC2", std::nullopt},
        {"\u00A0\u2013", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numberDigits(c.text), c.digits);
        EXPECT_EQ(dialTarget(c.text), c.digits.value_or(c.text));
    }
}

// A broken sequence at the end of the text reads nothing beyond it: each
// text is the start of a buffer whose next byte would complete a digit.
TEST(NumberDigits, ABrokenCharacterAtTheEndReadsNothingBeyondTheText) {
    struct Case { std::string buffer; size_t length; };
    const Case cases[] = {
        {"\xEF\xBC\x91", 2},        // full-width '1' cut after two bytes
        {"\xEF\xBC\x91", 1},
        {"03\xEF\xBC\x91", 4},
        {"\xD9\xA1", 1},             // Arabic-Indic '1' cut after one byte
        {"03\xD9\xA1", 3},
        {"03\xE2\x80\x93", 4},      // en dash cut after two bytes
    };
    for (const Case& c : cases) {
        const std::string_view text(c.buffer.data(), c.length);
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(numberDigits(text), std::nullopt);
    }
}

TEST(DialTarget, ATelLinkIsDialledAsItsNumberWithoutItsParameters) {
    struct Case { std::string text; std::string dialled; };
    const Case cases[] = {
        {"tel:+44-20-7946-0958", "+442079460958"},
        {"TEL:+44.20.7946.0958", "+442079460958"},
        {"Tel:+1-201-555-0123;ext=1234", "+12015550123"},
        {"tel:+1(201)555-0123;isub=12;foo=bar", "+12015550123"},
        {"tel:7042;phone-context=example.com", "7042"},
        {"tel:863-1234;phone-context=+1-914-555", "8631234"},
        {"tel:*97;phone-context=pbx.example.org", "*97"},
        {" <tel:+44-20-7946-0958> ", "+442079460958"},
        {"\u00A0tel:+44-20-7946-0958\u00A0", "+442079460958"},
        {"tel:+44\u00A020\u00A07946\u00A00958", "+442079460958"},
        // Links as pages write them: the '+' and blanks percent-encoded.
        {"tel:%2B44-20-7946-0958", "+442079460958"},
        {"tel:%2b44%2020%207946%200958;ext=%31", "+442079460958"},
        {"tel:%2A97", "*97"},
        // Not a number to dial: kept as written.
        {"tel:%2B44%2", "tel:%2B44%2"},
        {"tel:%zz44", "tel:%zz44"},
        {"tel:%41lice", "tel:%41lice"},
        {"tel:", "tel:"},
        {"tel:;ext=1", "tel:;ext=1"},
        {"tel:alice", "tel:alice"},
        {"telly", "telly"},
        {"sip:+44-20-7946-0958@example.org", "sip:+44-20-7946-0958@example.org"},
        {"tel:\uFF0B\uFF14\uFF14\uFF0D\uFF12\uFF10", "+4420"},
        {"tel:%EF%BC%92%EF%BC%90%EF%BC%90%EF%BC%91", "2001"},
        // A SIP address is dialled as written, a user name's letters and all.
        {"sip:\uFF12\uFF10\uFF10\uFF11@example.org", "sip:\uFF12\uFF10\uFF10\uFF11@example.org"},
        {"sip:alice@example.org", "sip:alice@example.org"},
        {"<sip:bob@example.org>", "<sip:bob@example.org>"},
        {"Anna\u00A0Berg", "Anna\u00A0Berg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dialTarget(c.text), c.dialled);
    }
}

TEST(SameParty, StoredAddressOnUserAndHostStoredNumberOnUser) {
    struct Case { const char* stored; const char* caller; bool same; };
    const Case cases[] = {
        {"bob@example.org", "sip:bob@example.org", true},
        {"bob@example.org", "sip:bob@EXAMPLE.org:5070;transport=tcp", true},
        {"sip:carol@example.org", "sip:carol@example.org", true},
        {"SIP:carol@example.org", "\"Carol\" <sips:carol@example.org>", true},
        {"sip:carol@example.org", "sip:carol@example.net", false},
        {"sip:carol@example.org", "sip:Carol@example.org", false},
        {"bob@example.org", "bob", false},
        {"+49 30 1234567", "sip:+49301234567@example.org", true},
        {"+49 30 1234567", "sip:+49301234567@example.org;user=phone", true},
        {"030 123 45-67", "sip:0301234567@pbx.example.org", true},
        {"0301234567", "sip:030-123-4567@pbx.example.org", true},
        {"+49 30 1234567", "sip:+49301234568@example.org", false},
        {"\uFF10\uFF13\uFF0D\uFF11\uFF12\uFF13\uFF14", "sip:031234@example.org", true},
        {"\u06F0\u06F9\u06F1\u06F2", "sip:0912@example.org", true},
        {"200", "sip:200@10.0.0.1", true},
        {"200", "sip:2000@10.0.0.1", false},
        {"bob", "sip:bob@anywhere.example", true},
        {"+1 (555) 123-4567", "sip:+1%20(555)@example.org", false},
        {"sip:+1-555-123-4567@example.org", "sip:+15551234567@example.org", true},
        {"+44 (0)20 7946 0958", "sip:+442079460958@example.org", true},
        {"+44\u00A020\u00A07946\u00A00958", "sip:+442079460958@example.org", true},
        {"", "sip:bob@example.org", false},
        {"bob", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.caller);
        EXPECT_EQ(sameParty(c.stored, c.caller), c.same);
    }
}

TEST(ContactNameFor, NamesCallersAsThePersonKeptThem) {
    storetest::StoreFolder folder;
    PhoneStore store(folder.utf8());
    ContactList contacts(&store);
    ASSERT_TRUE(contacts.put({"Bob", "bob@example.org"}, -1));
    ASSERT_TRUE(contacts.put({"Carol", "sip:carol@example.org"}, -1));
    ASSERT_TRUE(contacts.put({"Dora", "+49 30 1234567"}, -1));
    ASSERT_TRUE(contacts.put({"Emil", "030 123 45-67"}, -1));
    struct Case { const char* address; const char* name; };
    const Case cases[] = {
        {"sip:bob@example.org", "Bob"},
        {"sip:carol@example.org:5060", "Carol"},
        {"sip:+49301234567@example.org", "Dora"},
        {"sip:0301234567@pbx.example.org", "Emil"},
        {"+49 30 1234567", "Dora"},
        {"sip:bob@example.net", ""},
        {"sip:mallory@example.org", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(contacts.nameFor(c.address), c.name);
    }
}

} // namespace party_address_test
} // namespace
} // namespace velphone
