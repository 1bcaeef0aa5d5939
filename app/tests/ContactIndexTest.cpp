// Naming callers from the book's index: the same first contact as asking
// every contact in book order, also after the book was edited, loaded or
// joined with a file that became readable again.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "UnreadableFiles.h"
#include "app/store/ContactList.h"
#include "app/store/PartyAddress.h"
#include "app/store/PhoneStore.h"

namespace velphone {
namespace {
namespace contact_index_test {

using storetest::StoreFolder;

// The rule the index stands in for: every contact asked in book order.
std::string firstByEveryContact(const std::vector<Contact>& contacts, const std::string& address) {
    for (const Contact& c : contacts)
        if (sameParty(c.number, address)) return c.name;
    return {};
}

// Callers as the engine, the dial string and the call log bring them.
const char* const kCallers[] = {
    "sip:bob@a.example", "sip:bob@b.example", "sip:bob@B.EXAMPLE:5070;transport=tcp", "\"B\" <sips:bob@c.example>",
    "bob", "sip:Bob@a.example", "sip:carol@example.org", "sip:+49301234567@pbx.example", "tel:+49-30-1234567",
    "sip:0049301234567@pbx.example",
    "+49 (0)30 1234567", "\uFF0B\uFF14\uFF19\uFF13\uFF10\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17",
    "sip:+49301234568@pbx.example", "sip:200@10.0.0.1", "200", "sip:2000@10.0.0.1", "sip:dan@[2001:db8::1]:5060",
    "sip:dan@[2001:db8::2]", "sip:eve:secret@h.example;user=phone", "sip:@h.example", "", "sip:mallory@example.org",
};

void expectSameAsEveryContact(const ContactList& book) {
    for (const char* caller : kCallers) {
        SCOPED_TRACE(caller);
        EXPECT_EQ(book.nameFor(caller), firstByEveryContact(book.contacts, caller));
    }
}

TEST(ContactIndex, NamesTheFirstContactAsAskingEveryContactDoes) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ContactList book(&store);
    // Book order is by name: "Bob A" < "Bob Any" < "Bob B" < "Bob C".
    const Contact contacts[] = {
        {"Bob B", "sip:bob@b.example"},          // same user, other hosts
        {"Bob A", "bob@A.Example"},
        {"Bob C", "sips:bob@c.example"},
        {"Bob Any", "bob"},                      // any host, before Bob B
        {"Carol", "sip:carol@example.org"},
        {"Dora", "+49 30 1234567"},              // one number, three ways
        {"Dorian", "0049 (0)30 1234567"},
        {"Dot", "tel:+49-30-1234567"},
        {"Ext 200", "200"},                      // duplicates: the first wins
        {"Ext 200 again", "200"},
        {"Dan", "sip:dan@[2001:db8::1]"},
        {"Eve", "sip:eve@h.example"},
        {"Nobody", ""},                          // names no one
        {"Nobody either", "sip:@h.example"},
    };
    for (const Contact& c : contacts) ASSERT_TRUE(book.put(c, -1));

    struct Case { const char* caller; const char* name; };
    const Case cases[] = {
        {"sip:bob@a.example", "Bob A"},
        {"sip:bob@b.example", "Bob Any"},  // the host-less contact comes first
        {"sip:bob@B.EXAMPLE:5070;transport=tcp", "Bob Any"},
        {"bob", "Bob Any"},
        {"sip:Bob@a.example", ""},
        {"sip:+49301234567@pbx.example", "Dora"},
        {"tel:+49-30-1234567", "Dora"},
        {"sip:0049301234567@pbx.example", "Dorian"},  // "00" is no '+' here
        {"+49 (0)30 1234567", "Dora"},
        {"\uFF0B\uFF14\uFF19\uFF13\uFF10\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17", "Dora"},
        {"sip:+49301234568@pbx.example", ""},
        {"sip:200@10.0.0.1", "Ext 200"},
        {"sip:2000@10.0.0.1", ""},
        {"sip:dan@[2001:db8::1]:5060", "Dan"},
        {"sip:dan@[2001:db8::2]", ""},
        {"sip:eve:secret@h.example;user=phone", "Eve"},
        {"sip:@h.example", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        EXPECT_EQ(book.nameFor(c.caller), c.name);
    }
    expectSameAsEveryContact(book);
}

TEST(ContactIndex, FollowsEveryChangeOfTheBook) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ContactList book(&store);
    ASSERT_TRUE(book.put({"Bob B", "sip:bob@b.example"}, -1));
    ASSERT_TRUE(book.put({"Ext", "200"}, -1));
    EXPECT_EQ(book.nameFor("sip:200@10.0.0.1"), "Ext");

    struct Step { const char* what; std::function<bool(ContactList&)> change; const char* caller; const char* name; };
    const Step steps[] = {
        {"an edit moves a number", [](ContactList& b) { return b.put({"Ext", "201"}, 1); }, "sip:200@10.0.0.1", ""},
        {"the edited number names", [](ContactList&) { return true; }, "sip:201@10.0.0.1", "Ext"},
        {"an edit renames", [](ContactList& b) { return b.put({"Anna", "201"}, 1); }, "sip:201@10.0.0.1", "Anna"},
        {"an earlier contact takes over", [](ContactList& b) { return b.put({"Aaron", "bob"}, -1); },
         "sip:bob@b.example", "Aaron"},
        {"its delete gives it back", [](ContactList& b) { return b.erase(0); }, "sip:bob@b.example", "Bob B"},
        {"a delete shifts the places after it", [](ContactList& b) { return b.erase(0); }, "sip:bob@b.example",
         "Bob B"},
        {"the deleted one is gone", [](ContactList&) { return true; }, "sip:201@10.0.0.1", ""},
        {"an added contact names", [](ContactList& b) { return b.put({"Zoe", "+1 555 0100"}, -1); },
         "sip:+15550100@x.example", "Zoe"},
        {"a list changed in place and saved",
         [](ContactList& b) {
             b.contacts.clear();
             b.contacts.push_back({"Yann", "sip:bob@b.example"});
             return b.save();
         },
         "sip:bob@b.example", "Yann"},
        {"the contacts before it are gone", [](ContactList&) { return true; }, "sip:+15550100@x.example", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change(book));
        EXPECT_EQ(book.nameFor(step.caller), step.name);
        expectSameAsEveryContact(book);
    }

    // A book loaded from the file names as the one that wrote it.
    const ContactList loaded(&store);
    EXPECT_EQ(loaded.nameFor("sip:bob@b.example"), "Yann");
    expectSameAsEveryContact(loaded);
}

// A book that could not be read at start takes in the file's contacts once
// it reads again; the callers those name are named from then on.
TEST(ContactIndex, NamesTheContactsOfAFileThatReadsAgain) {
    StoreFolder folder;
    {
        PhoneStore writer(folder.utf8());
        ASSERT_TRUE(writer.saveContacts({{"Ann", "sip:ann@example.org"}, {"Bob", "200"}}));
    }
    PhoneStore store(folder.utf8());
    storetest::UnreadableFiles held({folder.file(kContactsFile)});
    ASSERT_TRUE(held.holds());
    ContactList book(&store);
    EXPECT_FALSE(book.put({"Cy", "300"}, -1));
    EXPECT_EQ(book.nameFor("sip:200@pbx.example"), "");
    EXPECT_EQ(book.nameFor("sip:300@pbx.example"), "Cy");

    held.release();
    ASSERT_TRUE(book.put({"Dee", "400"}, -1));
    ASSERT_EQ(book.contacts.size(), 4u);
    EXPECT_EQ(book.nameFor("sip:200@pbx.example"), "Bob");
    EXPECT_EQ(book.nameFor("sip:ann@example.org"), "Ann");
    EXPECT_EQ(book.nameFor("sip:300@pbx.example"), "Cy");
    expectSameAsEveryContact(book);
}

} // namespace contact_index_test
} // namespace
} // namespace velphone
