#include "media/CodecRegistry.h"
#include "media/G711Codec.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace codec_registry_test {

struct NameCase {
    const char* name;
    bool known;
    const char* registeredName;
};

constexpr NameCase kNames[] = {
    {"PCMU", true, "PCMU"}, {"pcmu", true, "PCMU"}, {"PcMa", true, "PCMA"}, {"PCMA", true, "PCMA"},
    {"G729", false, ""},    {"GSM", false, ""},     {"", false, ""},        {"PCM", false, ""},
};

TEST(CodecRegistry, FindsByNameIgnoringCase) {
    auto& registry = CodecRegistry::instance();
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry.has(c.name), c.known);
        auto info = registry.find(c.name);
        ASSERT_EQ(info.has_value(), c.known);
        auto codec = registry.create(c.name);
        ASSERT_EQ(codec != nullptr, c.known);
        if (c.known) {
            EXPECT_EQ(info->name, c.registeredName);
            EXPECT_EQ(codec->info().name, c.registeredName);
        }
    }
}

TEST(CodecRegistry, EveryCreateIsANewInstance) {
    auto a = CodecRegistry::instance().create("PCMU");
    auto b = CodecRegistry::instance().create("PCMU");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
}

TEST(CodecRegistry, ListsPcmuThenPcma) {
    auto list = CodecRegistry::instance().list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], pcmuCodecInfo());
    EXPECT_EQ(list[1], pcmaCodecInfo());
}

// Changes the process-wide registry and puts it back afterwards.
TEST(CodecRegistry, RegisterReplacesInPlaceAndRemoveDropsEntry) {
    auto& registry = CodecRegistry::instance();
    AudioCodecInfo changed = pcmuCodecInfo();
    changed.name = "pcmu";
    changed.fmtp = "x=1";
    registry.registerCodec(changed, [] { return std::make_unique<G711Codec>(false); });
    auto list = registry.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "pcmu");
    EXPECT_EQ(list[0].fmtp, "x=1");
    EXPECT_EQ(registry.create("PCMU")->info().name, "PCMA");

    registry.remove("PCMU");
    list = registry.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "PCMA");
    registry.remove("nothing");
    EXPECT_EQ(registry.list().size(), 1u);

    registry.remove("PCMA");
    registry.registerCodec(pcmuCodecInfo(), [] { return std::make_unique<G711Codec>(true); });
    registry.registerCodec(pcmaCodecInfo(), [] { return std::make_unique<G711Codec>(false); });
    list = registry.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], pcmuCodecInfo());
}

TEST(CodecRegistry, FactoryMayUseTheRegistry) {
    auto& registry = CodecRegistry::instance();
    AudioCodecInfo info = pcmuCodecInfo();
    info.name = "NESTED";
    registry.registerCodec(info, [] { return CodecRegistry::instance().create("PCMA"); });
    auto codec = registry.create("nested");
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->info().name, "PCMA");
    registry.remove("NESTED");
    EXPECT_FALSE(registry.has("NESTED"));
}

}  // namespace codec_registry_test
} // namespace
} // namespace qvsip
