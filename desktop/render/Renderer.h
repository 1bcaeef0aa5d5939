#pragma once
// The Direct2D, DirectWrite and imaging objects of the main window, with the
// caches that let every paint redraw the whole phone page cheaply.
#include <windows.h>

#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velphone {

// A colour as three channels in 0..255.
struct Rgb {
    int32_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// x rounded to the nearest integer, halves away from zero.
float roundHalfAway(float x);
D2D1_COLOR_F toColour(Rgb c, float alpha = 1.0f);
// Each channel plus 90, at most 255.
Rgb lighten(Rgb c);
// Each channel times factor, rounded half away from zero.
Rgb scaleRgb(Rgb c, float factor);
// The brush cache key of a colour: 8-bit red << 24 | green << 16 | blue << 8 | alpha.
uint32_t colourKey(const D2D1_COLOR_F& colour);
// The largest centred square of a box: where an icon of the 24 x 24 box is drawn.
D2D1_RECT_F iconSquare(const D2D1_RECT_F& box);

// Text formats are shared by family, weight and size x 4 (truncated).
struct TextFormatKey {
    std::wstring family;
    int32_t weight = 400;
    int32_t size4 = 0;
    bool operator<(const TextFormatKey& o) const
    {
        if (family != o.family)
            return family < o.family;
        if (weight != o.weight)
            return weight < o.weight;
        return size4 < o.size4;
    }
};
TextFormatKey textFormatKey(float size, int32_t weight, const wchar_t* family);

// One cluster of laid-out text: its width and how many UTF-16 units it spans.
struct TextCluster {
    float width = 0;
    uint32_t length = 0;
};

// Thread: UI thread only (single-threaded factory).
// Owner: App, by value. Device resources (target, brushes, images) are
// dropped with the target; text formats and geometries live as long as the
// renderer.
class Renderer {
public:
    template <class T>
    using Com = Microsoft::WRL::ComPtr<T>;

    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    bool init();
    ID2D1HwndRenderTarget* target(HWND hwnd);
    void resize(uint32_t width, uint32_t height);
    void setDpi(float dpi);
    float currentDpi() const { return dpi; }
    void discardDeviceResources();

    ID2D1SolidColorBrush* brush(const D2D1_COLOR_F& colour);
    IDWriteTextFormat* textFormat(float size, int32_t weight, const wchar_t* family);
    ID2D1Bitmap* image(int32_t resourceId);
    void drawIcon(int32_t icon, const D2D1_RECT_F& box, const D2D1_COLOR_F& colour);
    void fillShape(const D2D1_RECT_F& rect, Rgb top, Rgb bottom, float radius, bool ellipse, float borderWidth,
                   Rgb border);
    void fillBall(const D2D1_RECT_F& rect, Rgb top, Rgb bottom, Rgb border);
    void drawText(const std::wstring& text, const D2D1_RECT_F& rect, IDWriteTextFormat* format,
                  const D2D1_COLOR_F& colour, DWRITE_TEXT_ALIGNMENT textAlignment,
                  DWRITE_PARAGRAPH_ALIGNMENT paragraphAlignment, bool wrap);
    // The text as wrapped text in a box shows it: whole lines only. When not
    // all lines fit, the last line that does ends with an ellipsis.
    std::wstring wholeLines(const std::wstring& text, IDWriteTextFormat* format, float width, float height);
    float measureText(const std::wstring& text, IDWriteTextFormat* format);
    // The text wrapped at width: its lines and height; zero when it cannot be laid out.
    DWRITE_TEXT_METRICS measureWrapped(const std::wstring& text, IDWriteTextFormat* format, float width);
    // The clusters of the text laid out on one line, from one layout: what
    // the phone page trims a long number with, in one pass.
    std::vector<TextCluster> measureClusters(const std::wstring& text, IDWriteTextFormat* format);

    ID2D1Factory* factory() const { return d2dFactory.Get(); }
    IDWriteFactory* writer() const { return writeFactory.Get(); }
    // The current target or null; for drawing between BeginDraw and EndDraw.
    ID2D1HwndRenderTarget* currentTarget() const { return targetObject.Get(); }
    // When set, each drawText appends what it laid out (tests).
    struct DrawnText {
        std::wstring text;
        D2D1_RECT_F rect{};
        IDWriteTextFormat* format = nullptr;
        bool wrap = false;
    };
    std::vector<DrawnText>* drawnTexts = nullptr;
    // How many objects each cache holds (tests and the benchmark).
    size_t brushCount() const { return brushes.size(); }
    size_t textFormatCount() const { return textFormats.size(); }
    size_t geometryCount() const { return geometries.size(); }

private:
    ID2D1PathGeometry* geometry(int32_t icon);
    ID2D1LinearGradientBrush* gradient(const D2D1_RECT_F& rect, Rgb top, Rgb bottom);
    IDWriteInlineObject* ellipsisSign(IDWriteTextFormat* format);

    Com<ID2D1Factory> d2dFactory;
    Com<IDWriteFactory> writeFactory;
    Com<IWICImagingFactory> wicFactory;
    Com<ID2D1HwndRenderTarget> targetObject;
    float dpi = 96.0f;
    std::map<uint32_t, Com<ID2D1SolidColorBrush>> brushes;
    std::map<TextFormatKey, Com<IDWriteTextFormat>> textFormats;
    std::map<int32_t, Com<ID2D1PathGeometry>> geometries;
    std::map<int32_t, Com<ID2D1Bitmap>> images;
    // Gradient brushes by their two colours (device resources).
    std::map<uint64_t, Com<ID2D1LinearGradientBrush>> gradients;
    // One ellipsis sign per text format, made once.
    std::map<IDWriteTextFormat*, Com<IDWriteInlineObject>> ellipses;
};

} // namespace velphone
