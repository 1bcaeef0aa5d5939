#include "desktop/render/Renderer.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace renderer_test {
namespace renderer_test {

TEST(RendererColours, HelpersAndBrushKeys)
{
    EXPECT_EQ(lighten(Rgb{10, 200, 250}), (Rgb{100, 255, 255}));
    EXPECT_EQ(scaleRgb(Rgb{46, 158, 62}, 0.7f), (Rgb{32, 111, 43}));
    EXPECT_EQ(scaleRgb(Rgb{5, 15, 25}, 0.5f), (Rgb{3, 8, 13})); // halves away from zero
    EXPECT_EQ(roundHalfAway(2.5f), 3.0f);
    EXPECT_EQ(roundHalfAway(-2.5f), -3.0f);
    // Colours whose components round to the same bytes share one key.
    EXPECT_EQ(colourKey(D2D1::ColorF(0.5f, 0.2f, 0.1f, 1.0f)), colourKey(D2D1::ColorF(0.5005f, 0.2f, 0.1f, 1.0f)));
    EXPECT_NE(colourKey(D2D1::ColorF(0.5f, 0.2f, 0.1f, 1.0f)), colourKey(D2D1::ColorF(0.51f, 0.2f, 0.1f, 1.0f)));
    // Out-of-range components are clamped for the key.
    EXPECT_EQ(colourKey(D2D1::ColorF(1.5f, -1.0f, 0.0f, 1.0f)), 0xFF0000FFu);
}

TEST(RendererIcons, IconFillsTheLargestCentredSquare)
{
    const D2D1_RECT_F square = iconSquare(D2D1_RECT_F{10, 10, 58, 30}); // 48 x 20
    EXPECT_FLOAT_EQ(square.left, 24);
    EXPECT_FLOAT_EQ(square.right, 44);
    EXPECT_FLOAT_EQ(square.top, 10);
    EXPECT_FLOAT_EQ(square.bottom, 30);
}

TEST(RendererFormats, SizesSharingAQuarterShareOneFormat)
{
    Renderer renderer;
    ASSERT_TRUE(renderer.init());
    IDWriteTextFormat* a = renderer.textFormat(12.1f, 400, L"Segoe UI");
    IDWriteTextFormat* b = renderer.textFormat(12.2f, 400, L"Segoe UI");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(renderer.textFormat(12.3f, 400, L"Segoe UI"), a);
    EXPECT_NE(renderer.textFormat(12.1f, 700, L"Segoe UI"), a);
    EXPECT_EQ(renderer.textFormat(0.2f, 400, L"Segoe UI"), renderer.textFormat(1.0f, 400, L"Segoe UI"));
    EXPECT_EQ(renderer.textFormatCount(), 4u);
    // Without a target nothing is drawn and nothing is cached for the device.
    EXPECT_EQ(renderer.brush(D2D1::ColorF(0.1f, 0.2f, 0.3f)), nullptr);
    EXPECT_EQ(renderer.image(201), nullptr);
    EXPECT_EQ(renderer.measureText(L"", a), 0);
    EXPECT_GT(renderer.measureText(L"12345", a), renderer.measureText(L"1", a));
}

}  // namespace renderer_test
}  // namespace renderer_test
} // namespace
} // namespace velphone
