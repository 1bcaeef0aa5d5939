#include "sip/TransportTable.h"

#include <gtest/gtest.h>

#include "TransportTestSupport.h"

namespace qvsip {
namespace {
namespace transport_table_test {

// Records what the table does to it; shares its journal with the test.
class FakeTransport : public SipTransport {
public:
    FakeTransport(TransportKind kind, std::vector<std::string>& journal, std::string name, bool result = true)
        : kind_(kind), journal_(journal), name_(std::move(name)), result_(result)
    {
    }
    ~FakeTransport() override { journal_.push_back(name_ + " destroyed"); }
    TransportKind transport() const override { return kind_; }
    bool send(const SipMessage&, const SipTarget& target) override
    {
        journal_.push_back(name_ + " send " + target.toString());
        return result_;
    }
    SocketAddress localAddress() const override { return {}; }
    void stop() override { journal_.push_back(name_ + " stopped"); }

private:
    TransportKind kind_;
    std::vector<std::string>& journal_;
    std::string name_;
    bool result_;
};

SipTarget target(TransportKind kind)
{
    SipTarget t;
    t.transport = kind;
    t.address = *SocketAddress::parse("192.0.2.1", 5060);
    return t;
}

TEST(TransportTable, SendsThroughTheSlotOfTheTargetKind)
{
    std::vector<std::string> journal;
    TransportTable table;
    table.set(std::make_unique<FakeTransport>(TransportKind::UDP, journal, "udp"));
    table.set(std::make_unique<FakeTransport>(TransportKind::TCP, journal, "tcp", false));
    EXPECT_TRUE(table.send(SipMessage{}, target(TransportKind::UDP)));
    EXPECT_FALSE(table.send(SipMessage{}, target(TransportKind::TCP)));
    EXPECT_EQ(journal, (std::vector<std::string>{"udp send UDP:192.0.2.1:5060", "tcp send TCP:192.0.2.1:5060"}));
}

TEST(TransportTable, EmptySlotWarnsAndDoesNotFallBack)
{
    test::LogCapture log("Transport", LogLevel::Warn);
    std::vector<std::string> journal;
    TransportTable table;
    table.set(std::make_unique<FakeTransport>(TransportKind::TCP, journal, "tcp"));
    EXPECT_FALSE(table.send(SipMessage{}, target(TransportKind::TLS)));
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(log.has(LogLevel::Warn, "no TLS transport for TLS:192.0.2.1:5060"));
}

TEST(TransportTable, SecondSetForAKindDestroysTheFirst)
{
    std::vector<std::string> journal;
    TransportTable table;
    table.set(std::make_unique<FakeTransport>(TransportKind::UDP, journal, "first"));
    table.set(std::make_unique<FakeTransport>(TransportKind::UDP, journal, "second"));
    EXPECT_EQ(journal, std::vector<std::string>{"first destroyed"});
    table.send(SipMessage{}, target(TransportKind::UDP));
    EXPECT_EQ(journal.back(), "second send UDP:192.0.2.1:5060");
}

TEST(TransportTable, FailureHandlerGoesOnlyToInstalledTransports)
{
    std::vector<std::string> journal;
    TransportTable table;
    int calls = 0;
    table.setFailureHandler([&](const SipTarget&) { ++calls; });
    table.set(std::make_unique<FakeTransport>(TransportKind::TCP, journal, "tcp"));
    EXPECT_FALSE(table.get(TransportKind::TCP)->failureHandler);

    table.setFailureHandler([&](const SipTarget&) { calls += 10; });
    table.set(std::make_unique<FakeTransport>(TransportKind::UDP, journal, "udp"));
    ASSERT_TRUE(table.get(TransportKind::TCP)->failureHandler);
    EXPECT_FALSE(table.get(TransportKind::UDP)->failureHandler);
    table.get(TransportKind::TCP)->failureHandler(SipTarget{});
    EXPECT_EQ(calls, 10);
}

TEST(TransportTable, StopAllInSlotOrderAndKeepsThem)
{
    std::vector<std::string> journal;
    TransportTable table;
    table.set(std::make_unique<FakeTransport>(TransportKind::TLS, journal, "tls"));
    table.set(std::make_unique<FakeTransport>(TransportKind::UDP, journal, "udp"));
    table.set(std::make_unique<FakeTransport>(TransportKind::TCP, journal, "tcp"));
    table.stopAll();
    EXPECT_EQ(journal, (std::vector<std::string>{"udp stopped", "tcp stopped", "tls stopped"}));
    EXPECT_NE(table.get(TransportKind::UDP), nullptr);
    EXPECT_NE(table.get(TransportKind::TCP), nullptr);
    EXPECT_NE(table.get(TransportKind::TLS), nullptr);
}

TEST(TransportTable, KindsListsInstalledSlotsInOrder)
{
    std::vector<std::string> journal;
    TransportTable table;
    EXPECT_TRUE(table.kinds().empty());
    table.set(std::make_unique<FakeTransport>(TransportKind::TCP, journal, "tcp"));
    table.set(std::make_unique<FakeTransport>(TransportKind::UDP, journal, "udp"));
    EXPECT_EQ(table.kinds(), (std::vector<TransportKind>{TransportKind::UDP, TransportKind::TCP}));
    EXPECT_EQ(table.get(TransportKind::TLS), nullptr);
    EXPECT_EQ(table.get(static_cast<TransportKind>(7)), nullptr);
}

TEST(TransportTable, NullTransportIsIgnored)
{
    TransportTable table;
    table.set(nullptr);
    EXPECT_TRUE(table.kinds().empty());
}

}  // namespace transport_table_test
} // namespace
} // namespace qvsip
