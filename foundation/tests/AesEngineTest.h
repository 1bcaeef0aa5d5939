#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/Aes.h"

namespace qvsip::testing {

// A test that runs once per AES engine, the portable table code and the
// processor's AES instructions: every key set while it runs gets the engine
// of its parameter. Skipped for the instructions where the processor has none.
class AesEngineTest : public ::testing::TestWithParam<AesEngine> {
protected:
    void SetUp() override {
        if (!Aes::selectEngine(GetParam())) GTEST_SKIP() << "this processor has no AES instructions";
    }
    void TearDown() override { Aes::selectEngine(std::nullopt); }
};

inline std::string aesEngineName(const ::testing::TestParamInfo<AesEngine>& info) {
    return info.param == AesEngine::Hardware ? "Hardware" : "Portable";
}

}  // namespace qvsip::testing

// Instantiates the TEST_Ps of a fixture derived from AesEngineTest for both engines.
#define VELMORA_AES_ENGINES(fixture)                                                                       \
    INSTANTIATE_TEST_SUITE_P(Engines, fixture, ::testing::Values(AesEngine::Portable, AesEngine::Hardware), \
                             ::qvsip::testing::aesEngineName)
