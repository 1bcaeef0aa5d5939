#pragma once
// Icons of the phone page as SVG path data on a 24 x 24 box, and the parser
// that turns a path text into move, line, cubic and close commands (arcs and
// quadratic curves become cubics).
#include <cstdint>
#include <vector>

namespace velphone {

enum PathCommandKind : int32_t {
    PathMove = 0,
    PathLine = 1,
    PathCubic = 2,
    PathClose = 3,
};

struct PathCommand {
    int32_t kind = PathMove;
    float x1 = 0, y1 = 0; // first control point (cubic)
    float x2 = 0, y2 = 0; // second control point (cubic)
    float x = 0, y = 0;   // end point (not close)
    bool operator==(const PathCommand&) const = default;
};

// Icon ids of the phone page.
enum IconId : int32_t {
    IconBackspace = 0,
    IconList = 1,
    IconCall = 2,
    IconHangUp = 3,
    IconCheckBox = 4,
    IconHand = 5,
    IconEnvelope = 6,
    IconMic = 7,
    IconMicOff = 8,
    IconRecord = 9,
    IconCog = 10,
    IconTransfer = 11,
    IconSpeaker = 12,
    IconSpeakerOff = 13,
    IconCount = 14,
};

// The state of one parse.
// Thread: any; one parser per parse.
struct PathParser {
    const char* cursor = nullptr;
    std::vector<PathCommand> commands;
    float curX = 0, curY = 0;
    float startX = 0, startY = 0;
    float ctrlX = 0, ctrlY = 0;
    char last = 0; // 'C' after a cubic, 'Q' after a quadratic

    void parse();
    bool command(char letter);
    bool number(float& out);
    bool flag(float& out);
    void lineTo(float x, float y);
    void cubicTo(float x1, float y1, float x2, float y2, float x, float y);
    void quadTo(float qx, float qy, float x, float y);
    void arcTo(float rx, float ry, float rotation, bool largeArc, bool sweep, float x, float y);
};

// Parses a path text; a null pointer is an empty text. A malformed command
// ends the parse and keeps what came before it.
std::vector<PathCommand> parsePath(const char* pathData);

// The path text of an icon; empty for an unknown id.
const char* iconPathData(int32_t icon);

// The parsed commands of an icon, parsed on first request and kept for the
// life of the process. Thread: any (the map is guarded), in practice the UI thread.
const std::vector<PathCommand>& iconCommands(int32_t icon);

} // namespace velphone
