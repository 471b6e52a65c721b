/*
 * Turns text and image requests into pango layouts and cairo painting. Text passes through
 * MakeFont, MakeTextContext and MakeLayout, gets its width and line breaking, and reaches the
 * surface in ShowClipped; images end in PaintImagePart. MeasureText lays text out with the same
 * fixed font options but without a surface, and DrawTextWithImage uses its results to place what
 * it draws. Both painting helpers save and restore the cairo state, so the caller's clip, source
 * and matrix survive.
 */
#include "ui/Drawing.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>

namespace ui {
namespace {

constexpr char kUnderlinedFace[] = "Sans";

// Layouts and contexts are reference-counted GObjects, while a font description has a free
// function of its own; hence a deleter for each.
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
struct ContextDeleter {
    void operator()(PangoContext* context) const { g_object_unref(context); }
};
struct FontDeleter {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;
using ContextPtr = std::unique_ptr<PangoContext, ContextDeleter>;
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

// The same glyph positions on every machine and in every backend: nothing
// depends on the screen's or the surface's font settings.
void FixFontOptions(PangoContext* context) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    // Pango keeps its own copy of the options, so these can go at once.
    cairo_font_options_destroy(options);
    // Unrounded advances: a text's width follows its size, as the layouts'
    // sizes and boxes expect.
    pango_context_set_round_glyph_positions(context, FALSE);
}

// Pango counts in units of 1/1024: 1536 units are 1.5.
double FromPango(int units) {
    return static_cast<double>(units) / PANGO_SCALE;
}

int ToPango(double points) {
    // The cast drops the fraction: 10.3 becomes 10547 units, not 10547.2.
    return static_cast<int>(points * PANGO_SCALE);
}

LayoutPtr MakeLayout(PangoContext* context, const char* text, const PangoFontDescription* font) {
    LayoutPtr layout(pango_layout_new(context));
    pango_layout_set_font_description(layout.get(), font);
    // A length of -1 means the text ends at its null byte; a null pointer is laid out as empty
    // text.
    pango_layout_set_text(layout.get(), text != nullptr ? text : "", -1);
    return layout;
}

// The rectangle's top-left corner in cairo's coordinates.
double CairoTop(const DrawContext& context, const Box& rect) {
    // In a view 100 high, a rectangle at y 10 with height 20 has its top at 100 - 10 - 20 = 70.
    return context.height - rect.y - rect.h;
}

// Clips to the rectangle (cairo's coordinates) with its edges moved to the
// nearest whole device pixels. An image surface cuts glyphs at whole pixels
// whatever the clip, while an X window covers a part-pixel edge in part: on
// whole pixels text ends at the same row in both.
void ClipToPixels(cairo_t* cr, double x, double y, double w, double h) {
    // Edges are rounded, not sizes, so rectangles that share an edge still meet. Without scaling,
    // a top of 10.4 and a height of 20.3 give edges 10 and 31. Two opposite corners describe the
    // rectangle only while the matrix has no rotation.
    double left = x, top = y, right = x + w, bottom = y + h;
    cairo_user_to_device(cr, &left, &top);
    cairo_user_to_device(cr, &right, &bottom);
    left = std::round(left);
    top = std::round(top);
    right = std::round(right);
    bottom = std::round(bottom);
    // cairo_rectangle takes user coordinates, so the rounded edges go back through the matrix.
    cairo_device_to_user(cr, &left, &top);
    cairo_device_to_user(cr, &right, &bottom);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_clip(cr);
}

// Draws a laid-out text at the top-left of `rect`, clipped to it, offset
// right by `dx`.
void ShowClipped(const DrawContext& context, PangoLayout* layout, const Box& rect, double dx,
                 const Color& color) {
    cairo_t* cr = context.cr;
    cairo_save(cr);
    ClipToPixels(cr, rect.x, CairoTop(context, rect), rect.w, rect.h);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    // Only the clip is snapped to pixels; the text keeps its exact position.
    cairo_move_to(cr, rect.x + dx, CairoTop(context, rect));
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

// Maps the source rectangle onto the destination by moving the origin to the destination's
// top-left corner, scaling, and shifting the image so that the source's corner lies at that
// origin.
void PaintImagePart(const DrawContext& context, cairo_surface_t* image, const Box& destination,
                    const Box& source, double fraction) {
    // Besides skipping needless work, this keeps the divisions below from dividing by zero and the
    // scale from becoming zero, which cairo cannot invert.
    if (image == nullptr || destination.w <= 0 || destination.h <= 0 || source.w <= 0 || source.h <= 0)
        return;
    const double imageHeight = cairo_image_surface_get_height(image);
    cairo_t* cr = context.cr;
    cairo_save(cr);
    const double top = CairoTop(context, destination);
    // The clip is set before the scaling, in the view's units. It is what bounds the paint, since
    // a padded pattern has no end of its own.
    cairo_rectangle(cr, destination.x, top, destination.w, destination.h);
    cairo_clip(cr);
    cairo_translate(cr, destination.x, top);
    // A source 20 wide in a destination 40 wide scales by 2. The offsets below are in image
    // pixels: in an image 100 high, a source at y 10 with height 20 starts 70 rows down.
    cairo_scale(cr, destination.w / source.w, destination.h / source.h);
    // The source rectangle is bottom-left within the image as well.
    cairo_set_source_surface(cr, image, -source.x, -(imageHeight - source.y - source.h));
    // A scaled image keeps its edge colours up to the rectangle's edges
    // rather than fading into what lies outside it.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint_with_alpha(cr, fraction);
    cairo_restore(cr);
}

}  // namespace

bool HasLayoutFlag(const LayoutFlags& flags, LayoutFlag flag) {
    // The size is tested first, so a short or empty vector is not read past its end.
    return flag < flags.size() && flags[flag];
}

// For example, clip, centre and truncate middle all set give a centred, middle-truncated style.
ParagraphStyle MakeParagraphStyle(const LayoutFlags& flags) {
    ParagraphStyle style;
    if (HasLayoutFlag(flags, kLayoutClip))
        style.lineBreak = ParagraphStyle::LineBreak::kClip;
    if (HasLayoutFlag(flags, kLayoutCentre))
        style.centred = true;
    if (HasLayoutFlag(flags, kLayoutTruncateMiddle))
        style.lineBreak = ParagraphStyle::LineBreak::kTruncateMiddle;
    return style;
}

void DrawImage(const DrawContext& context, cairo_surface_t* image, float x, float y, float w, float h) {
    // Tested here as well as in PaintImagePart, because the image's size is read before that call.
    if (image == nullptr)
        return;
    const Box whole{0, 0, static_cast<float>(cairo_image_surface_get_width(image)),
                    static_cast<float>(cairo_image_surface_get_height(image))};
    PaintImagePart(context, image, Box{x, y, w, h}, whole, 1.0);
}

void DrawImagePart(const DrawContext& context, cairo_surface_t* image, const Box& destination,
                   const Box& source) {
    PaintImagePart(context, image, destination, source, 1.0);
}

void DrawText(const DrawContext& context, const char* text, const char* face, float size, const Color& color,
              const Box& rect, const LayoutFlags& flags, bool underline) {
    if (underline)
        DrawUnderlinedText(context, text, size, color, rect);
    else
        DrawTextWithImage(context, text, face, size, color, rect, flags, nullptr, Box{});
}

// The area starts as the rectangle and may be moved by vertical centring; the text and the image
// after it are both placed from it.
void DrawTextWithImage(const DrawContext& context, const char* text, const char* face, float size,
                       const Color& color, const Box& rect, const LayoutFlags& flags, cairo_surface_t* image,
                       const Box& box) {
    FontPtr font(MakeFont(face, size));
    const ParagraphStyle style = MakeParagraphStyle(flags);
    ContextPtr pango(MakeTextContext(context.cr));
    Box area = rect;
    if (HasLayoutFlag(flags, kLayoutVerticalCentre)) {
        // The font's metrics, not the text's own shapes, set the position, so texts in one font
        // share a baseline. With height 30, ascent 9 and descent 3, the bottom edge rises by (30 -
        // 12) * 0.5 = 9.
        PangoFontMetrics* metrics = pango_context_get_metrics(pango.get(), font.get(), nullptr);
        const double ascent = FromPango(pango_font_metrics_get_ascent(metrics));
        const double descent = FromPango(pango_font_metrics_get_descent(metrics));
        pango_font_metrics_unref(metrics);
        // pango's descent is positive: ascent + descent is the line's height.
        area.y = static_cast<float>(area.y + (area.h - (ascent + descent)) * 0.5);
        // The height is that of the text without wrapping. The bottom edge stays where it was just
        // put, so a taller text reaches further up.
        area.h = MeasureText(text, font.get(), 0).height;
    }

    LayoutPtr layout = MakeLayout(pango.get(), text, font.get());
    pango_layout_set_alignment(layout.get(), style.centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    double dx = 0;
    switch (style.lineBreak) {
        case ParagraphStyle::LineBreak::kClip: {
            // One line per paragraph, cut at the edges; a centred one is
            // placed by hand, as pango centres only within a width.
            pango_layout_set_width(layout.get(), -1);
            if (style.centred) {
                PangoRectangle logical;
                pango_layout_get_extents(layout.get(), nullptr, &logical);
                dx = (area.w - FromPango(logical.width)) * 0.5 - FromPango(logical.x);
            }
            break;
        }
        case ParagraphStyle::LineBreak::kTruncateMiddle:
            // With a width set pango does the centring itself, so dx stays 0 here and for word
            // wrap.
            pango_layout_set_width(layout.get(), ToPango(area.w));
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_MIDDLE);
            break;
        // Breaks fall only between words; a single word wider than the area runs on and is cut by
        // the clip.
        case ParagraphStyle::LineBreak::kWordWrap:
            pango_layout_set_width(layout.get(), ToPango(area.w));
            pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
            break;
    }
    ShowClipped(context, layout.get(), area, dx, color);

    if (image == nullptr)
        return;
    // A centred text ends at half the sum of both widths: 60 wide in an area 100 wide, it ends 80
    // from the area's left edge, while a left-aligned one ends at 60. The box's x is added to
    // that.
    const float textWidth = MeasureText(text, font.get(), area.w).width;
    const float x = style.centred ? box.x + area.x + (textWidth + area.w) * 0.5f : box.x + area.x + textWidth;
    // Measured upwards from the area's bottom edge, after any vertical centring.
    const float y = box.y + area.y;
    const Box whole{0, 0, static_cast<float>(cairo_image_surface_get_width(image)),
                    static_cast<float>(cairo_image_surface_get_height(image))};
    PaintImagePart(context, image, Box{x, y, box.w, box.h}, whole, color.a);
}

void DrawUnderlinedText(const DrawContext& context, const char* text, float size, const Color& color,
                        const Box& rect) {
    FontPtr font(MakeFont(kUnderlinedFace, size));
    ContextPtr pango(MakeTextContext(context.cr));
    LayoutPtr layout = MakeLayout(pango.get(), text, font.get());
    pango_layout_set_width(layout.get(), ToPango(rect.w));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
    PangoAttrList* attributes = pango_attr_list_new();
    // The list takes ownership of the attribute, which by default covers the whole text. The
    // layout then holds its own reference to the list, so ours can be dropped.
    pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout.get(), attributes);
    pango_attr_list_unref(attributes);
    ShowClipped(context, layout.get(), rect, 0, color);
}

// Both branches get the same font options, which keeps measuring in step with drawing. The default
// font map belongs to pango and is not released here.
PangoContext* MakeTextContext(cairo_t* cr) {
    PangoContext* context = cr != nullptr ? pango_cairo_create_context(cr)
                                          : pango_font_map_create_context(pango_cairo_font_map_get_default());
    FixFontOptions(context);
    return context;
}

// The size is given in pango units, so 12 is stored as 12288.
PangoFontDescription* MakeFont(const char* face, float size) {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, face != nullptr ? face : "");
    // Absolute: pangocairo's 96 dpi would make a point size a third larger.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
    return font;
}

TextSize MeasureText(const char* text, const PangoFontDescription* font, float width) {
    ContextPtr context(MakeTextContext(nullptr));
    LayoutPtr layout = MakeLayout(context.get(), text, font);
    // Without this the layout keeps its default of no width, and lines break only where the text
    // itself has breaks.
    if (width > 0) {
        pango_layout_set_width(layout.get(), ToPango(width));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
    }
    PangoRectangle logical;
    // The logical rectangle counts the full line height whatever the letters, so "a" and "g"
    // measure equally high and an empty text is still one line high.
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return TextSize{static_cast<float>(FromPango(logical.width)),
                    static_cast<float>(FromPango(logical.height))};
}

}  // namespace ui
