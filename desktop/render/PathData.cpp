#include "desktop/render/PathData.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace velphone {
namespace {

// Our own drawings of the motifs, each on the 24 x 24 box. Outer contours
// run clockwise and holes counter-clockwise, so the winding fill of the
// renderer keeps the holes open.
const char* const kIconPaths[IconCount] = {
    // 0 backspace: a key cap pointing left with a cross
    "M7,5 H20a2,2 0 0,1 2,2 V17a2,2 0 0,1 -2,2 H7 L1.5,12z "
    "M14.5,10.44 L12.31,8.25 10.75,9.81 12.94,12 10.75,14.19 12.31,15.75 14.5,13.56 16.69,15.75 18.25,14.19 16.06,12 18.25,9.81 16.69,8.25z",
    // 1 list: three bullets and three bars
    "M2.8,6 a1.7,1.7 0 1,1 3.4,0 a1.7,1.7 0 1,1 -3.4,0z "
    "M9.1,4.8 H20.9 a0.6,0.6 0 0,1 0.6,0.6 V6.6 a0.6,0.6 0 0,1 -0.6,0.6 H9.1 a0.6,0.6 0 0,1 -0.6,-0.6 V5.4 a0.6,0.6 0 0,1 0.6,-0.6z "
    "M2.8,12 a1.7,1.7 0 1,1 3.4,0 a1.7,1.7 0 1,1 -3.4,0z "
    "M9.1,10.8 H20.9 a0.6,0.6 0 0,1 0.6,0.6 V12.6 a0.6,0.6 0 0,1 -0.6,0.6 H9.1 a0.6,0.6 0 0,1 -0.6,-0.6 V11.4 a0.6,0.6 0 0,1 0.6,-0.6z "
    "M2.8,18 a1.7,1.7 0 1,1 3.4,0 a1.7,1.7 0 1,1 -3.4,0z "
    "M9.1,16.8 H20.9 a0.6,0.6 0 0,1 0.6,0.6 V18.6 a0.6,0.6 0 0,1 -0.6,0.6 H9.1 a0.6,0.6 0 0,1 -0.6,-0.6 V17.4 a0.6,0.6 0 0,1 0.6,-0.6z",
    // 2 handset
    "M9.5,7 A7.5,7.5 0 0,0 17,14.5 L17,18 A11,11 0 0,1 6,7z "
    "M5,2.5 H8.5 a2,2 0 0,1 2,2 V6.5 a2,2 0 0,1 -2,2 H5 a2,2 0 0,1 -2,-2 V4.5 a2,2 0 0,1 2,-2z "
    "M17.5,13.5 H19.5 a2,2 0 0,1 2,2 V19 a2,2 0 0,1 -2,2 H17.5 a2,2 0 0,1 -2,-2 V15.5 a2,2 0 0,1 2,-2z",
    // 3 handset turned down
    "M2.6,13.58 A10,10 0 0,1 21.4,13.58 L18.11,14.78 A6.5,6.5 0 0,0 5.89,14.78z "
    "M3,13 H6 a1.5,1.5 0 0,1 1.5,1.5 V17 a1.5,1.5 0 0,1 -1.5,1.5 H3 a1.5,1.5 0 0,1 -1.5,-1.5 V14.5 a1.5,1.5 0 0,1 1.5,-1.5z "
    "M18,13 H21 a1.5,1.5 0 0,1 1.5,1.5 V17 a1.5,1.5 0 0,1 -1.5,1.5 H18 a1.5,1.5 0 0,1 -1.5,-1.5 V14.5 a1.5,1.5 0 0,1 1.5,-1.5z",
    // 4 ticked check box
    "M5.5,3 H18.5 a2.5,2.5 0 0,1 2.5,2.5 V18.5 a2.5,2.5 0 0,1 -2.5,2.5 H5.5 a2.5,2.5 0 0,1 -2.5,-2.5 V5.5 a2.5,2.5 0 0,1 2.5,-2.5z "
    "M5,6 V18 a1,1 0 0,0 1,1 H18 a1,1 0 0,0 1,-1 V6 a1,1 0 0,0 -1,-1 H6 a1,1 0 0,0 -1,1z "
    "M7,12.2 L8.6,10.6 11,13 17.4,6.6 19,8.2 11,16.2z",
    // 5 open hand
    "M6,6.2 a1.2,1.2 0 0,1 2.4,0 V13 H6z "
    "M9,3.7 a1.2,1.2 0 0,1 2.4,0 V12 H9z "
    "M12,4.2 a1.2,1.2 0 0,1 2.4,0 V12 H12z "
    "M15,6.2 a1.2,1.2 0 0,1 2.4,0 V13 H15z "
    "M6,11 H17.4 V15 C17.4,19 15,22 11.5,22 C8,22 6,20 6,16z "
    "M2.6,11.6 L4.4,10.4 8,15.5 6.3,16.8z",
    // 6 envelope
    "M3.5,5 H20.5 a1.5,1.5 0 0,1 1.5,1.5 V17.5 a1.5,1.5 0 0,1 -1.5,1.5 H3.5 a1.5,1.5 0 0,1 -1.5,-1.5 V6.5 a1.5,1.5 0 0,1 1.5,-1.5z "
    "M3.8,7.1 V16.9 a0.3,0.3 0 0,0 0.3,0.3 H19.9 a0.3,0.3 0 0,0 0.3,-0.3 V7.1 a0.3,0.3 0 0,0 -0.3,-0.3 H4.1 a0.3,0.3 0 0,0 -0.3,0.3z "
    "M3.8,6.8 L12,12.5 20.2,6.8 V8.9 L12,14.6 3.8,8.9z",
    // 7 microphone
    "M9,5 a3,3 0 0,1 6,0 v6 a3,3 0 0,1 -6,0z "
    "M5,11 H6.6 A5.4,5.4 0 0,0 17.4,11 H19 A7,7 0 0,1 5,11z "
    "M11.2,17.5 H12.8 V21 H11.2z "
    "M8,20.4 H16 V22 H8z",
    // 8 microphone struck through
    "M9,5 a3,3 0 0,1 6,0 v6 a3,3 0 0,1 -6,0z "
    "M5,11 H6.6 A5.4,5.4 0 0,0 17.4,11 H19 A7,7 0 0,1 5,11z "
    "M11.2,17.5 H12.8 V21 H11.2z "
    "M8,20.4 H16 V22 H8z "
    "M3.3,4.7 L4.7,3.3 20.7,19.3 19.3,20.7z",
    // 9 filled circle
    "M12,12m-7,0a7,7 0,1 1,14 0a7,7 0,1 1,-14 0",
    // 10 cog wheel
    "M19,10.32 L21.91,10.67 21.91,13.33 19,13.68 18.14,15.76 19.95,18.07 18.07,19.95 15.76,18.14 13.68,19 13.33,21.91 10.67,21.91 10.32,19 8.24,18.14 5.93,19.95 4.05,18.07 5.86,15.76 5,13.68 2.09,13.33 2.09,10.67 5,10.32 5.86,8.24 4.05,5.93 5.93,4.05 8.24,5.86 10.32,5 10.67,2.09 13.33,2.09 13.68,5 15.76,5.86 18.07,4.05 19.95,5.93 18.14,8.24z "
    "M8.8,12 a3.2,3.2 0 1,0 6.4,0 a3.2,3.2 0 1,0 -6.4,0z",
    // 11 handset with an arrow to the right
    "M6.84,11.24 A5.4,5.4 0 0,0 12.24,16.64 L12.24,19.16 A7.92,7.92 0 0,1 4.32,11.24z "
    "M3.6,8 H6.12 a1.44,1.44 0 0,1 1.44,1.44 V10.88 a1.44,1.44 0 0,1 -1.44,1.44 H3.6 a1.44,1.44 0 0,1 -1.44,-1.44 V9.44 a1.44,1.44 0 0,1 1.44,-1.44z "
    "M12.6,15.92 H14.04 a1.44,1.44 0 0,1 1.44,1.44 V19.88 a1.44,1.44 0 0,1 -1.44,1.44 H12.6 a1.44,1.44 0 0,1 -1.44,-1.44 V17.36 a1.44,1.44 0 0,1 1.44,-1.44z "
    "M12.5,5.2 H17.5 V2.5 L22,6.5 17.5,10.5 V7.8 H12.5z",
    // 12 loudspeaker with sound waves
    "M2.5,9 H6.5 L11.5,4.5 V19.5 L6.5,15 H2.5z "
    "M15.68,8.32 A5.2,5.2 0 0,1 15.68,15.68 L14.55,14.55 A3.6,3.6 0 0,0 14.55,9.45z "
    "M17.4,5.57 A8.4,8.4 0 0,1 17.4,18.43 L16.37,17.21 A6.8,6.8 0 0,0 16.37,6.79z",
    // 13 loudspeaker struck through
    "M2.5,9 H6.5 L11.5,4.5 V19.5 L6.5,15 H2.5z "
    "M19.84,8.75 L21.25,10.16 19.41,12 21.25,13.84 19.84,15.25 18,13.41 16.16,15.25 14.75,13.84 16.59,12 14.75,10.16 16.16,8.75 18,10.59z",
};

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

void PathParser::parse()
{
    char current = 0;
    for (;;) {
        while (isSeparator(*cursor))
            ++cursor;
        if (*cursor == '\0')
            return;
        if (isLetter(*cursor))
            current = *cursor++;
        else if (current == 0)
            return;
        if (!command(current))
            return;
        if (current == 'M')
            current = 'L';
        else if (current == 'm')
            current = 'l';
        else if (current == 'Z' || current == 'z')
            current = 0;
    }
}

bool PathParser::number(float& out)
{
    while (isSeparator(*cursor))
        ++cursor;
    const char* p = cursor;
    // from_chars reads the C-locale form but takes no leading plus sign.
    if (*p == '+' && (p[1] == '.' || (p[1] >= '0' && p[1] <= '9')))
        ++p;
    if (*p != '-' && *p != '.' && !(*p >= '0' && *p <= '9'))
        return false;
    float value = 0;
    auto [end, ec] = std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
    if (ec != std::errc() || end == p || !std::isfinite(value))
        return false;
    cursor = end;
    out = value;
    return true;
}

bool PathParser::flag(float& out)
{
    while (isSeparator(*cursor))
        ++cursor;
    if (*cursor != '0' && *cursor != '1')
        return false;
    out = *cursor == '1' ? 1.0f : 0.0f;
    ++cursor;
    return true;
}

bool PathParser::command(char letter)
{
    const bool relative = letter >= 'a' && letter <= 'z';
    const float ox = relative ? curX : 0.0f;
    const float oy = relative ? curY : 0.0f;
    switch (letter & ~0x20) { // upper case
    case 'M': {
        float x, y;
        if (!number(x) || !number(y))
            return false;
        curX = startX = x + ox;
        curY = startY = y + oy;
        commands.push_back(PathCommand{PathMove, 0, 0, 0, 0, curX, curY});
        last = 0;
        return true;
    }
    case 'L': {
        float x, y;
        if (!number(x) || !number(y))
            return false;
        lineTo(x + ox, y + oy);
        return true;
    }
    case 'H': {
        float x;
        if (!number(x))
            return false;
        lineTo(x + ox, curY);
        return true;
    }
    case 'V': {
        float y;
        if (!number(y))
            return false;
        lineTo(curX, y + oy);
        return true;
    }
    case 'C': {
        float x1, y1, x2, y2, x, y;
        if (!number(x1) || !number(y1) || !number(x2) || !number(y2) || !number(x) || !number(y))
            return false;
        cubicTo(x1 + ox, y1 + oy, x2 + ox, y2 + oy, x + ox, y + oy);
        return true;
    }
    case 'S': {
        float x2, y2, x, y;
        if (!number(x2) || !number(y2) || !number(x) || !number(y))
            return false;
        float x1 = curX, y1 = curY;
        if (last == 'C') {
            x1 = 2 * curX - ctrlX;
            y1 = 2 * curY - ctrlY;
        }
        cubicTo(x1, y1, x2 + ox, y2 + oy, x + ox, y + oy);
        return true;
    }
    case 'Q': {
        float qx, qy, x, y;
        if (!number(qx) || !number(qy) || !number(x) || !number(y))
            return false;
        quadTo(qx + ox, qy + oy, x + ox, y + oy);
        return true;
    }
    case 'T': {
        float x, y;
        if (!number(x) || !number(y))
            return false;
        float qx = curX, qy = curY;
        if (last == 'Q') {
            qx = 2 * curX - ctrlX;
            qy = 2 * curY - ctrlY;
        }
        quadTo(qx, qy, x + ox, y + oy);
        return true;
    }
    case 'A': {
        float rx, ry, rotation, large, sweep, x, y;
        if (!number(rx) || !number(ry) || !number(rotation) || !flag(large) || !flag(sweep) || !number(x) ||
            !number(y))
            return false;
        arcTo(rx, ry, rotation, large != 0, sweep != 0, x + ox, y + oy);
        return true;
    }
    case 'Z':
        commands.push_back(PathCommand{PathClose, 0, 0, 0, 0, 0, 0});
        curX = startX;
        curY = startY;
        last = 0;
        return true;
    default:
        return false;
    }
}

void PathParser::lineTo(float x, float y)
{
    commands.push_back(PathCommand{PathLine, 0, 0, 0, 0, x, y});
    curX = x;
    curY = y;
    last = 0;
}

void PathParser::cubicTo(float x1, float y1, float x2, float y2, float x, float y)
{
    commands.push_back(PathCommand{PathCubic, x1, y1, x2, y2, x, y});
    curX = x;
    curY = y;
    ctrlX = x2;
    ctrlY = y2;
    last = 'C';
}

void PathParser::quadTo(float qx, float qy, float x, float y)
{
    const float x0 = curX, y0 = curY;
    const float c1x = x0 + 2.0f / 3.0f * (qx - x0), c1y = y0 + 2.0f / 3.0f * (qy - y0);
    const float c2x = x + 2.0f / 3.0f * (qx - x), c2y = y + 2.0f / 3.0f * (qy - y);
    commands.push_back(PathCommand{PathCubic, c1x, c1y, c2x, c2y, x, y});
    curX = x;
    curY = y;
    ctrlX = qx;
    ctrlY = qy;
    last = 'Q';
}

void PathParser::arcTo(float rxIn, float ryIn, float rotation, bool largeArc, bool sweep, float x, float y)
{
    if (rxIn == 0 || ryIn == 0 || (x == curX && y == curY)) {
        lineTo(x, y);
        return;
    }
    constexpr double pi = 3.14159265358979323846;
    const double x0 = curX, y0 = curY;
    const double phi = rotation * pi / 180.0;
    const double cp = std::cos(phi), sp = std::sin(phi);
    double rx = std::fabs(static_cast<double>(rxIn)), ry = std::fabs(static_cast<double>(ryIn));
    const double x1p = cp * (x0 - x) / 2 + sp * (y0 - y) / 2;
    const double y1p = -sp * (x0 - x) / 2 + cp * (y0 - y) / 2;
    const double lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
    const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    const double c = (largeArc != sweep ? 1.0 : -1.0) * std::sqrt(std::max(0.0, den > 0 ? num / den : 0.0));
    const double cxp = c * rx * y1p / ry;
    const double cyp = -c * ry * x1p / rx;
    const double cx = cp * cxp - sp * cyp + (x0 + x) / 2;
    const double cy = sp * cxp + cp * cyp + (y0 + y) / 2;
    const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
    const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
    const double theta1 = std::atan2(uy, ux);
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (sweep && delta < 0)
        delta += 2 * pi;
    else if (!sweep && delta > 0)
        delta -= 2 * pi;
    const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (pi / 2) - 1e-9)));
    const double step = delta / n;
    const double t = 4.0 / 3.0 * std::tan(step / 4);
    auto point = [&](double a, double& px, double& py) {
        px = cx + rx * cp * std::cos(a) - ry * sp * std::sin(a);
        py = cy + rx * sp * std::cos(a) + ry * cp * std::sin(a);
    };
    auto derivative = [&](double a, double& dx, double& dy) {
        dx = -rx * cp * std::sin(a) - ry * sp * std::cos(a);
        dy = -rx * sp * std::sin(a) + ry * cp * std::cos(a);
    };
    for (int i = 0; i < n; ++i) {
        const double a1 = theta1 + i * step, a2 = a1 + step;
        double p1x, p1y, p2x, p2y, d1x, d1y, d2x, d2y;
        point(a1, p1x, p1y);
        point(a2, p2x, p2y);
        derivative(a1, d1x, d1y);
        derivative(a2, d2x, d2y);
        if (i == n - 1) {
            p2x = x;
            p2y = y;
        }
        cubicTo(static_cast<float>(p1x + t * d1x), static_cast<float>(p1y + t * d1y),
                static_cast<float>(p2x - t * d2x), static_cast<float>(p2y - t * d2y), static_cast<float>(p2x),
                static_cast<float>(p2y));
    }
    last = 0;
}

std::vector<PathCommand> parsePath(const char* pathData)
{
    PathParser parser;
    parser.cursor = pathData ? pathData : "";
    parser.parse();
    return std::move(parser.commands);
}

const char* iconPathData(int32_t icon)
{
    return icon >= 0 && icon < IconCount ? kIconPaths[icon] : "";
}

const std::vector<PathCommand>& iconCommands(int32_t icon)
{
    static const std::vector<PathCommand> none;
    if (icon < 0 || icon >= IconCount)
        return none; // unknown ids are not kept, so the map stays bounded
    static std::mutex mutex;
    static std::map<int32_t, std::vector<PathCommand>> parsed;
    std::lock_guard lock(mutex);
    auto it = parsed.find(icon);
    if (it == parsed.end())
        it = parsed.emplace(icon, parsePath(kIconPaths[icon])).first;
    return it->second;
}

} // namespace velphone
