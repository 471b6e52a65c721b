// The drawing primitives the widgets draw through: images scaled into a
// rectangle, text in a named face with a colour and layout flags, text
// followed by a small image, underlined text, and text measurement. They
// draw with cairo and pango into whatever surface the context's cairo_t
// targets (a window's or a headless image), so both show the same pixels.
//
// Every rectangle here is in the interface's bottom-left coordinates (y grows
// upwards); each primitive converts at its own edge with the context's view
// height (cairo y = height - y - h). Image source rectangles are bottom-left
// within the image too. Glyph positions are made machine-independent: grey
// antialiasing, no hinting, unhinted and unrounded metrics.
//
// Images belong to the image cache (ui/Images.h); the primitives only read
// them. Main thread only: pango's default font map is per thread.
#pragma once

#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoContext PangoContext;

namespace ui {

// Where to draw: the cairo context (origin top-left, as cairo has it) and the
// height of the view, to flip bottom-left rectangles with.
struct DrawContext {
    cairo_t* cr = nullptr;
    double height = 0;
};

// A rectangle by its bottom-left corner and its size.
struct Box {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const Box&) const = default;
};

// Red, green, blue and alpha, 0 to 1, sRGB.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
    bool operator==(const Color&) const = default;
};

// Layout flags by position; positions past the end count as clear.
using LayoutFlags = std::vector<bool>;
enum LayoutFlag : size_t {
    kLayoutClip = 0,
    kLayoutCentre = 1,
    kLayoutVerticalCentre = 2,
    kLayoutTruncateMiddle = 3,
};
bool HasLayoutFlag(const LayoutFlags& flags, LayoutFlag flag);

// How a text's lines break and align.
struct ParagraphStyle {
    enum class LineBreak { kWordWrap, kClip, kTruncateMiddle };
    LineBreak lineBreak = LineBreak::kWordWrap;
    bool centred = false;
    bool operator==(const ParagraphStyle&) const = default;
};
// The flags applied in order clip, centre, truncate middle: truncation thus
// wins over clipping.
ParagraphStyle MakeParagraphStyle(const LayoutFlags& flags);

// The whole image scaled into (x, y, w, h), at full opacity.
void DrawImage(const DrawContext& context, cairo_surface_t* image, float x, float y, float w, float h);
// The `source` part of the image scaled into `destination`. A null image, or
// a destination or source without area, draws nothing.
void DrawImagePart(const DrawContext& context, cairo_surface_t* image, const Box& destination,
                   const Box& source);

// `text` (UTF-8) in `face` at `size` points, clipped to `rect`. With
// `underline`, as DrawUnderlinedText (the face and flags are not used).
void DrawText(const DrawContext& context, const char* text, const char* face, float size, const Color& color,
              const Box& rect, const LayoutFlags& flags, bool underline);
// The text as DrawText draws it, then, when `image` is set, the image at
// `box` offset from the text's end (from the right edge of a centred text),
// faded by the colour's alpha.
void DrawTextWithImage(const DrawContext& context, const char* text, const char* face, float size,
                       const Color& color, const Box& rect, const LayoutFlags& flags, cairo_surface_t* image,
                       const Box& box);
// `text` in the plain sans face at `size`, underlined in its colour,
// word-wrapped and left-aligned from the rectangle's top.
void DrawUnderlinedText(const DrawContext& context, const char* text, float size, const Color& color,
                        const Box& rect);

// The text context the primitives lay out with: fixed font options, for
// drawing into `cr`, or for measuring alone when it is null. The caller
// releases it (g_object_unref).
PangoContext* MakeTextContext(cairo_t* cr);

// The face at `size` points (an absolute size, so no resolution scales it),
// normal weight and style. The caller frees it (pango_font_description_free).
PangoFontDescription* MakeFont(const char* face, float size);
struct TextSize {
    float width = 0;
    float height = 0;
};
// The logical size of `text` word-wrapped at `width` (no wrapping when
// `width` is not above 0), without padding.
TextSize MeasureText(const char* text, const PangoFontDescription* font, float width);

}  // namespace ui
