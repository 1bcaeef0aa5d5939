#include "desktop/render/PathData.h"

#include <cmath>

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace path_data_test {
namespace path_data_test {

constexpr float kEps = 1e-3f;

void expectPoint(float x, float y, float ex, float ey)
{
    EXPECT_NEAR(x, ex, kEps);
    EXPECT_NEAR(y, ey, kEps);
}

TEST(PathParser, CircleOfTwoArcsIsMoveMoveAndFourCubics)
{
    auto c = parsePath("M12,12m-7,0a7,7 0,1 1,14 0a7,7 0,1 1,-14 0");
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0].kind, PathMove);
    expectPoint(c[0].x, c[0].y, 12, 12);
    EXPECT_EQ(c[1].kind, PathMove);
    expectPoint(c[1].x, c[1].y, 5, 12);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(c[i].kind, PathCubic);
    expectPoint(c[3].x, c[3].y, 19, 12);
    expectPoint(c[5].x, c[5].y, 5, 12);
    // Each quarter ends on the circle of radius 7 around the centre.
    for (int i = 2; i < 6; ++i)
        EXPECT_NEAR(std::hypot(c[i].x - 12, c[i].y - 12), 7, kEps);
    // Clockwise on screen: the first half passes over the top.
    expectPoint(c[2].x, c[2].y, 12, 5);
}

TEST(PathParser, CoordinatesAfterMoveAreLines)
{
    auto c = parsePath("M0,0 10,0 10,10z");
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].kind, PathMove);
    EXPECT_EQ(c[1].kind, PathLine);
    expectPoint(c[1].x, c[1].y, 10, 0);
    EXPECT_EQ(c[2].kind, PathLine);
    EXPECT_EQ(c[3].kind, PathClose);
    EXPECT_EQ(c[3].x, 0);
}

TEST(PathParser, RelativeCommandsStartFromTheCurrentPoint)
{
    auto c = parsePath("M1,2 l3,4 h2 v-1 c1,1 2,2 3,3 m1,1 1,1");
    ASSERT_EQ(c.size(), 7u);
    expectPoint(c[1].x, c[1].y, 4, 6);
    expectPoint(c[2].x, c[2].y, 6, 6);
    expectPoint(c[3].x, c[3].y, 6, 5);
    EXPECT_EQ(c[4].kind, PathCubic);
    expectPoint(c[4].x1, c[4].y1, 7, 6);
    expectPoint(c[4].x2, c[4].y2, 8, 7);
    expectPoint(c[4].x, c[4].y, 9, 8);
    EXPECT_EQ(c[5].kind, PathMove);
    expectPoint(c[5].x, c[5].y, 10, 9);
    EXPECT_EQ(c[6].kind, PathLine); // implicit l after m
    expectPoint(c[6].x, c[6].y, 11, 10);
}

TEST(PathParser, MalformedInputKeepsWhatCameBefore)
{
    struct Case {
        const char* text;
        size_t commands;
    } cases[] = {
        {"M1,1 L5", 1},            // an L with one number
        {"M1,1 z 3,3", 2},          // a number right after a close
        {"M1,1 X2,2", 1},           // unknown letter
        {"3,3 L1,1", 0},            // numbers before any command
        {"M1,1 A5,5 0 2,0 3,3", 1}, // a flag must be 0 or 1
        {"M1,1 L1e999,2", 1},       // out of range
        {"", 0},
        {nullptr, 0},
        {"M+1.5,-.5e1 L.5.5", 2},   // sign, exponent, and ".5.5" as two numbers
    };
    for (const auto& k : cases)
        EXPECT_EQ(parsePath(k.text).size(), k.commands) << (k.text ? k.text : "(null)");
    auto c = parsePath("M+1.5,-.5e1 L.5.5");
    expectPoint(c[0].x, c[0].y, 1.5f, -5);
    expectPoint(c[1].x, c[1].y, 0.5f, 0.5f);
}

TEST(PathParser, ArcEdgeCases)
{
    // Zero radius: a line.
    auto c = parsePath("M0,0 A0,5 0 0,1 10,0");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].kind, PathLine);
    // Radii too small to reach the end point are enlarged: a half circle of
    // radius 5 (two quarter cubics) that ends exactly at the end point.
    c = parsePath("M0,0 A1,1 0 0,1 10,0");
    ASSERT_EQ(c.size(), 3u);
    expectPoint(c[1].x, c[1].y, 5, -5);
    expectPoint(c[2].x, c[2].y, 10, 0);
    // The flags with or without separators.
    for (const char* text : {"M0,0 A5,5 0 1 1 10,0", "M0,0 A5,5 0 1,1 10,0", "M0,0 A5,5 0 11 10,0",
                             "M0,0 A5,5 0 1,1,10,0"}) {
        auto d = parsePath(text);
        ASSERT_EQ(d.size(), 3u) << text;
        expectPoint(d[2].x, d[2].y, 10, 0);
    }
    // An arc to the current point draws a line (nothing to sweep).
    c = parsePath("M3,3 A5,5 0 0,1 3,3");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].kind, PathLine);
}

TEST(PathParser, SmoothCurvesReflectTheLastControlPoint)
{
    auto c = parsePath("M0,0 C0,5 5,10 10,10 S20,5 20,0");
    ASSERT_EQ(c.size(), 3u);
    expectPoint(c[2].x1, c[2].y1, 15, 10);
    // S after a line: the first control point is the current point.
    c = parsePath("M0,0 L10,10 S20,5 20,0");
    expectPoint(c[2].x1, c[2].y1, 10, 10);
    // Q becomes a cubic with controls at two thirds; T reflects the quadratic control.
    c = parsePath("M0,0 Q3,6 6,0 T12,0");
    ASSERT_EQ(c.size(), 3u);
    expectPoint(c[1].x1, c[1].y1, 2, 4);
    expectPoint(c[1].x2, c[1].y2, 4, 4);
    expectPoint(c[2].x1, c[2].y1, 8, -4);
    expectPoint(c[2].x2, c[2].y2, 10, -4);
}

TEST(Icons, EveryIconParsesWholeAndStaysInItsBox)
{
    for (int32_t icon = 0; icon < IconCount; ++icon) {
        const auto& c = iconCommands(icon);
        ASSERT_FALSE(c.empty()) << icon;
        EXPECT_EQ(c.front().kind, PathMove) << icon;
        for (const auto& cmd : c) {
            if (cmd.kind == PathClose)
                continue;
            EXPECT_GE(cmd.x, 0) << icon;
            EXPECT_LE(cmd.x, 24) << icon;
            EXPECT_GE(cmd.y, 0) << icon;
            EXPECT_LE(cmd.y, 24) << icon;
        }
        // The whole text parsed: as many moves as the text has M or m letters.
        size_t moves = 0;
        for (const char* p = iconPathData(icon); *p; ++p)
            moves += (*p == 'M' || *p == 'm');
        size_t parsedMoves = 0;
        for (const auto& cmd : c)
            parsedMoves += cmd.kind == PathMove;
        EXPECT_EQ(parsedMoves, moves) << icon;
    }
    EXPECT_TRUE(iconCommands(-1).empty());
    EXPECT_TRUE(iconCommands(IconCount).empty());
    // Parsed once: the same object every time.
    EXPECT_EQ(&iconCommands(IconCog), &iconCommands(IconCog));
}

}  // namespace path_data_test
}  // namespace path_data_test
} // namespace
} // namespace velphone
