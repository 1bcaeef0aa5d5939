#include "desktop/render/Renderer.h"

#include "desktop/render/PathData.h"

#include <algorithm>
#include <cmath>

namespace velphone {

float roundHalfAway(float x)
{
    return std::round(x);
}

D2D1_COLOR_F toColour(Rgb c, float alpha)
{
    return D2D1::ColorF(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

Rgb lighten(Rgb c)
{
    return Rgb{std::min(c.r + 90, 255), std::min(c.g + 90, 255), std::min(c.b + 90, 255)};
}

Rgb scaleRgb(Rgb c, float factor)
{
    auto scale = [factor](int32_t v) { return static_cast<int32_t>(roundHalfAway(v * factor)); };
    return Rgb{scale(c.r), scale(c.g), scale(c.b)};
}

uint32_t colourKey(const D2D1_COLOR_F& colour)
{
    auto byte = [](float v) {
        return static_cast<uint32_t>(roundHalfAway(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    return byte(colour.r) << 24 | byte(colour.g) << 16 | byte(colour.b) << 8 | byte(colour.a);
}

D2D1_RECT_F iconSquare(const D2D1_RECT_F& box)
{
    const float s = std::min(box.right - box.left, box.bottom - box.top);
    const float left = (box.left + box.right - s) / 2, top = (box.top + box.bottom - s) / 2;
    return D2D1_RECT_F{left, top, left + s, top + s};
}

TextFormatKey textFormatKey(float size, int32_t weight, const wchar_t* family)
{
    return TextFormatKey{family ? family : L"", weight, static_cast<int32_t>(std::max(size, 1.0f) * 4.0f)};
}

bool Renderer::init()
{
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, d2dFactory.ReleaseAndGetAddressOf())))
        return false;
    if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(writeFactory.ReleaseAndGetAddressOf()))))
        return false;
    // Without the imaging factory the pictures are simply not drawn.
    CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&wicFactory));
    return true;
}

ID2D1HwndRenderTarget* Renderer::target(HWND hwnd)
{
    if (targetObject)
        return targetObject.Get();
    if (!d2dFactory)
        return nullptr;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    auto props = D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                              D2D1::PixelFormat(DXGI_FORMAT_UNKNOWN, D2D1_ALPHA_MODE_UNKNOWN), dpi,
                                              dpi);
    auto hwndProps = D2D1::HwndRenderTargetProperties(
        hwnd, D2D1::SizeU(static_cast<UINT32>(std::max<LONG>(rc.right - rc.left, 0)),
                          static_cast<UINT32>(std::max<LONG>(rc.bottom - rc.top, 0))));
    if (FAILED(d2dFactory->CreateHwndRenderTarget(props, hwndProps, targetObject.ReleaseAndGetAddressOf())))
        return nullptr;
    targetObject->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    return targetObject.Get();
}

void Renderer::resize(uint32_t width, uint32_t height)
{
    if (targetObject)
        targetObject->Resize(D2D1::SizeU(width, height));
}

void Renderer::setDpi(float newDpi)
{
    dpi = newDpi;
    if (targetObject)
        targetObject->SetDpi(dpi, dpi);
}

void Renderer::discardDeviceResources()
{
    brushes.clear();
    images.clear();
    gradients.clear();
    targetObject.Reset();
}

ID2D1SolidColorBrush* Renderer::brush(const D2D1_COLOR_F& colour)
{
    if (!targetObject)
        return nullptr;
    const uint32_t key = colourKey(colour);
    auto it = brushes.find(key);
    if (it != brushes.end())
        return it->second.Get();
    Com<ID2D1SolidColorBrush> created;
    if (FAILED(targetObject->CreateSolidColorBrush(colour, &created)))
        return nullptr;
    return brushes.emplace(key, std::move(created)).first->second.Get();
}

IDWriteTextFormat* Renderer::textFormat(float size, int32_t weight, const wchar_t* family)
{
    TextFormatKey key = textFormatKey(size, weight, family);
    auto it = textFormats.find(key);
    if (it != textFormats.end())
        return it->second.Get();
    Com<IDWriteTextFormat> created;
    if (writeFactory)
        writeFactory->CreateTextFormat(key.family.c_str(), nullptr, static_cast<DWRITE_FONT_WEIGHT>(weight),
                                       DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, std::max(size, 1.0f),
                                       L"en-us", &created);
    // A failed creation is kept as an empty entry and not tried again.
    return textFormats.emplace(std::move(key), std::move(created)).first->second.Get();
}

ID2D1Bitmap* Renderer::image(int32_t resourceId)
{
    auto it = images.find(resourceId);
    if (it != images.end())
        return it->second.Get();
    // Without a target nothing can be decoded yet; remembering that as a
    // failure would hide the picture for the life of the next target.
    if (!targetObject)
        return nullptr;
    Com<ID2D1Bitmap> bitmap;
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), MAKEINTRESOURCEW(10)); // RT_RCDATA
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = found ? SizeofResource(module, found) : 0;
    if (bytes && size && wicFactory && targetObject) {
        Com<IWICStream> stream;
        Com<IWICBitmapDecoder> decoder;
        Com<IWICBitmapFrameDecode> frame;
        Com<IWICFormatConverter> converter;
        if (SUCCEEDED(wicFactory->CreateStream(&stream)) &&
            SUCCEEDED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size)) &&
            SUCCEEDED(wicFactory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                                          &decoder)) &&
            SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(wicFactory->CreateFormatConverter(&converter)) &&
            SUCCEEDED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                            nullptr, 0.0, WICBitmapPaletteTypeMedianCut))) {
            targetObject->CreateBitmapFromWicBitmap(converter.Get(), nullptr, &bitmap);
        }
    }
    // A failed decode is remembered too, so it is not tried on every paint.
    return images.emplace(resourceId, std::move(bitmap)).first->second.Get();
}

ID2D1PathGeometry* Renderer::geometry(int32_t icon)
{
    auto it = geometries.find(icon);
    if (it != geometries.end())
        return it->second.Get();
    if (!d2dFactory)
        return nullptr;
    Com<ID2D1PathGeometry> path;
    Com<ID2D1GeometrySink> sink;
    if (FAILED(d2dFactory->CreatePathGeometry(&path)) || FAILED(path->Open(&sink)))
        return nullptr;
    sink->SetFillMode(D2D1_FILL_MODE_WINDING);
    bool open = false;
    for (const PathCommand& c : iconCommands(icon)) {
        switch (c.kind) {
        case PathMove:
            if (open)
                sink->EndFigure(D2D1_FIGURE_END_OPEN);
            sink->BeginFigure(D2D1::Point2F(c.x, c.y), D2D1_FIGURE_BEGIN_FILLED);
            open = true;
            break;
        case PathLine:
            if (open)
                sink->AddLine(D2D1::Point2F(c.x, c.y));
            break;
        case PathCubic:
            if (open)
                sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(c.x1, c.y1), D2D1::Point2F(c.x2, c.y2),
                                                    D2D1::Point2F(c.x, c.y)));
            break;
        case PathClose:
            if (open)
                sink->EndFigure(D2D1_FIGURE_END_CLOSED);
            open = false;
            break;
        }
    }
    if (open)
        sink->EndFigure(D2D1_FIGURE_END_OPEN);
    if (FAILED(sink->Close()))
        return nullptr;
    return geometries.emplace(icon, std::move(path)).first->second.Get();
}

void Renderer::drawIcon(int32_t icon, const D2D1_RECT_F& box, const D2D1_COLOR_F& colour)
{
    if (!targetObject)
        return;
    ID2D1PathGeometry* path = geometry(icon);
    ID2D1SolidColorBrush* fill = brush(colour);
    if (!path || !fill)
        return;
    const D2D1_RECT_F square = iconSquare(box);
    const float s = square.right - square.left;
    if (s <= 0)
        return;
    D2D1_MATRIX_3X2_F previous;
    targetObject->GetTransform(&previous);
    targetObject->SetTransform(D2D1::Matrix3x2F::Scale(s / 24.0f, s / 24.0f) *
                               D2D1::Matrix3x2F::Translation(square.left, square.top) * previous);
    targetObject->FillGeometry(path, fill);
    targetObject->SetTransform(previous);
}

ID2D1LinearGradientBrush* Renderer::gradient(const D2D1_RECT_F& rect, Rgb top, Rgb bottom)
{
    // One brush per colour pair, moved onto each shape: creating a brush per
    // shape and paint is the costliest part of a repaint.
    auto pack = [](Rgb c) { return static_cast<uint64_t>((c.r & 255) << 16 | (c.g & 255) << 8 | (c.b & 255)); };
    const uint64_t key = pack(top) << 24 | pack(bottom);
    auto it = gradients.find(key);
    if (it == gradients.end()) {
        D2D1_GRADIENT_STOP points[2] = {{0.0f, toColour(top)}, {1.0f, toColour(bottom)}};
        Com<ID2D1GradientStopCollection> collection;
        Com<ID2D1LinearGradientBrush> made;
        if (FAILED(targetObject->CreateGradientStopCollection(points, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP,
                                                               &collection)) ||
            FAILED(targetObject->CreateLinearGradientBrush(
                D2D1::LinearGradientBrushProperties(D2D1::Point2F(rect.left, rect.top),
                                                    D2D1::Point2F(rect.left, rect.bottom)),
                collection.Get(), &made)))
            return nullptr;
        it = gradients.emplace(key, std::move(made)).first;
    }
    ID2D1LinearGradientBrush* brush = it->second.Get();
    brush->SetStartPoint(D2D1::Point2F(rect.left, rect.top));
    brush->SetEndPoint(D2D1::Point2F(rect.left, rect.bottom));
    return brush;
}

void Renderer::fillShape(const D2D1_RECT_F& rect, Rgb top, Rgb bottom, float radius, bool ellipse,
                         float borderWidth, Rgb border)
{
    if (!targetObject)
        return;
    ID2D1LinearGradientBrush* fill = gradient(rect, top, bottom);
    if (!fill)
        return;
    const float half = borderWidth / 2;
    if (!ellipse) {
        targetObject->FillRoundedRectangle(D2D1::RoundedRect(rect, radius, radius), fill);
        if (borderWidth > 0) {
            if (ID2D1SolidColorBrush* line = brush(toColour(border))) {
                const float r = std::max(radius - half, 0.0f);
                D2D1_RECT_F inner{rect.left + half, rect.top + half, rect.right - half, rect.bottom - half};
                targetObject->DrawRoundedRectangle(D2D1::RoundedRect(inner, r, r), line, borderWidth);
            }
        }
        return;
    }
    const D2D1_POINT_2F centre{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    const float rx = (rect.right - rect.left) / 2, ry = (rect.bottom - rect.top) / 2;
    targetObject->FillEllipse(D2D1::Ellipse(centre, rx, ry), fill);
    if (borderWidth > 0) {
        if (ID2D1SolidColorBrush* line = brush(toColour(border)))
            targetObject->DrawEllipse(D2D1::Ellipse(centre, rx - half, ry - half), line, borderWidth);
    }
}

void Renderer::fillBall(const D2D1_RECT_F& rect, Rgb top, Rgb bottom, Rgb border)
{
    fillShape(rect, top, bottom, 0, true, 1.0f, border);
}

IDWriteInlineObject* Renderer::ellipsisSign(IDWriteTextFormat* format)
{
    auto it = ellipses.find(format);
    if (it != ellipses.end())
        return it->second.Get();
    Com<IDWriteInlineObject> sign;
    writeFactory->CreateEllipsisTrimmingSign(format, &sign);
    return ellipses.emplace(format, std::move(sign)).first->second.Get();
}

void Renderer::drawText(const std::wstring& text, const D2D1_RECT_F& rect, IDWriteTextFormat* format,
                        const D2D1_COLOR_F& colour, DWRITE_TEXT_ALIGNMENT textAlignment,
                        DWRITE_PARAGRAPH_ALIGNMENT paragraphAlignment, bool wrap)
{
    if (text.empty() || !format || !targetObject || !writeFactory)
        return;
    const float width = std::max(rect.right - rect.left, 0.0f), height = std::max(rect.bottom - rect.top, 0.0f);
    // A line cut through its middle reads as garbage: wrapped text shows whole lines.
    const std::wstring shown = wrap ? wholeLines(text, format, width, height) : text;
    if (shown.empty())
        return;
    if (drawnTexts)
        drawnTexts->push_back(DrawnText{shown, rect, format, wrap});
    Com<IDWriteTextLayout> layout;
    if (FAILED(writeFactory->CreateTextLayout(shown.c_str(), static_cast<UINT32>(shown.size()), format, width, height,
                                              &layout)))
        return;
    layout->SetTextAlignment(textAlignment);
    layout->SetParagraphAlignment(paragraphAlignment);
    if (wrap) {
        layout->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
    } else {
        layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
        DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
        layout->SetTrimming(&trimming, ellipsisSign(format));
    }
    ID2D1SolidColorBrush* fill = brush(colour);
    if (!fill)
        return;
    targetObject->PushAxisAlignedClip(rect, D2D1_ANTIALIAS_MODE_ALIASED);
    targetObject->DrawTextLayout(D2D1::Point2F(rect.left, rect.top), layout.Get(), fill,
                                 D2D1_DRAW_TEXT_OPTIONS_NONE);
    targetObject->PopAxisAlignedClip();
}

std::wstring Renderer::wholeLines(const std::wstring& text, IDWriteTextFormat* format, float width, float height)
{
    if (text.empty() || !format || !writeFactory)
        return text;
    // The height of the text wrapped at width; negative when it cannot be laid out.
    auto laidOutHeight = [&](const std::wstring& t, std::vector<DWRITE_LINE_METRICS>* lines) {
        Com<IDWriteTextLayout> layout;
        if (FAILED(writeFactory->CreateTextLayout(t.c_str(), static_cast<UINT32>(t.size()), format, width, 100000.0f,
                                                  &layout)))
            return -1.0f;
        layout->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
        if (lines) {
            UINT32 count = 0;
            layout->GetLineMetrics(nullptr, 0, &count);
            lines->resize(count);
            if (count == 0 || FAILED(layout->GetLineMetrics(lines->data(), count, &count)))
                lines->clear();
        }
        DWRITE_TEXT_METRICS metrics{};
        if (FAILED(layout->GetMetrics(&metrics)))
            return -1.0f;
        return metrics.height;
    };
    constexpr float kSlack = 0.01f;
    std::vector<DWRITE_LINE_METRICS> lines;
    const float whole = laidOutHeight(text, &lines);
    if (whole < 0 || whole <= height + kSlack || lines.empty())
        return text;
    // The lines that fit whole; the text up to the last of them.
    size_t fit = 0, start = 0, end = 0;
    float top = 0;
    while (fit < lines.size() && top + lines[fit].height <= height + kSlack) {
        top += lines[fit].height;
        start = end;
        end += lines[fit].length;
        ++fit;
    }
    if (fit == 0)
        return {};
    const std::wstring before = text.substr(0, start);
    std::wstring last = text.substr(start, end - start);
    auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x2028; };
    // Shorten the last line until it takes the ellipsis without a new line.
    for (;;) {
        while (!last.empty() && isBlank(last.back()))
            last.pop_back();
        const std::wstring candidate = before + last + L"\u2026";
        const float h = laidOutHeight(candidate, nullptr);
        if (last.empty() || (h >= 0 && h <= height + kSlack))
            return candidate;
        last.pop_back();
        if (!last.empty() && last.back() >= 0xD800 && last.back() <= 0xDBFF)
            last.pop_back(); // never half a surrogate pair
    }
}

float Renderer::measureText(const std::wstring& text, IDWriteTextFormat* format)
{
    if (text.empty() || !format || !writeFactory)
        return 0;
    Com<IDWriteTextLayout> layout;
    if (FAILED(writeFactory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format, 100000.0f,
                                              1000.0f, &layout)))
        return 0;
    DWRITE_TEXT_METRICS metrics{};
    if (FAILED(layout->GetMetrics(&metrics)))
        return 0;
    return metrics.widthIncludingTrailingWhitespace;
}

DWRITE_TEXT_METRICS Renderer::measureWrapped(const std::wstring& text, IDWriteTextFormat* format, float width)
{
    DWRITE_TEXT_METRICS metrics{};
    Com<IDWriteTextLayout> layout;
    if (!format || !writeFactory ||
        FAILED(writeFactory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format, width, 100000.0f,
                                              &layout)))
        return metrics;
    layout->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
    if (FAILED(layout->GetMetrics(&metrics)))
        metrics = DWRITE_TEXT_METRICS{};
    return metrics;
}

std::vector<TextCluster> Renderer::measureClusters(const std::wstring& text, IDWriteTextFormat* format)
{
    std::vector<TextCluster> out;
    if (text.empty() || !format || !writeFactory)
        return out;
    Com<IDWriteTextLayout> layout;
    if (FAILED(writeFactory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format, 100000.0f,
                                              1000.0f, &layout)))
        return out;
    layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    UINT32 count = 0;
    layout->GetClusterMetrics(nullptr, 0, &count);
    std::vector<DWRITE_CLUSTER_METRICS> metrics(count);
    if (count == 0 || FAILED(layout->GetClusterMetrics(metrics.data(), count, &count)))
        return out;
    out.reserve(count);
    for (const auto& m : metrics)
        out.push_back(TextCluster{m.width, m.length});
    return out;
}

} // namespace velphone
