/*
 * Draws text and images onto small cairo surfaces and compares the resulting pixels with positions
 * worked out from pango's own measures. Measure supplies those numbers, RenderWith runs one
 * drawing call on a fresh surface, and InkOf, PixelAt and CountNear read the result back.
 * Coordinates have their origin at the bottom left with y growing upward, while pango and cairo
 * count down from the top, so expected values subtract pango's distances from a top edge. The
 * image cache tests share one FixtureBundle, whose lookup counter keeps running between tests, so
 * they compare differences rather than totals.
 */
#include <pango/pangocairo.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/JsonGetters.h"
#include "ui/Drawing.h"
#include "ui/Images.h"
#include "ui/Resolvers.h"
#include "ui/tests/UiTestSupport.h"

namespace ui::test {
namespace {

// The font's measures as pango gives them with the drawing's font options.
struct Measured {
    // Ascent, descent and baseline are already divided by PANGO_SCALE when Measure returns.
    double ascent = 0;
    double descent = 0;
    double baseline = 0;       // below the line's top
    // The two rectangles hold the integers pango_layout_get_extents wrote, so they go through
    // Points() before they are compared with pixels. Their y counts down from the top of the
    // layout.
    PangoRectangle ink{};      // of the text, one line, in points
    PangoRectangle logical{};  // likewise
};

// Lays the text out without setting a width, so it stays on one line however long it is. The
// result holds plain numbers, which lets every pango object be released before returning.
Measured Measure(const char* text, float size) {
    PangoFontDescription* font = MakeFont(kFace, size);
    PangoContext* context = MakeTextContext(nullptr);
    Measured m;
    // The metrics describe the font itself and don't depend on the text, unlike the extents read
    // further down.
    PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
    m.ascent = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    m.descent = static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font);
    // A length of -1 tells pango that the text ends at its null byte.
    pango_layout_set_text(layout, text, -1);
    pango_layout_get_extents(layout, &m.ink, &m.logical);
    m.baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    // The layout keeps its own reference to the context and its own copy of the font description,
    // so the three can be released one after the other here.
    g_object_unref(layout);
    g_object_unref(context);
    pango_font_description_free(font);
    return m;
}

// PANGO_SCALE is 1024, so 2048 units give 2.0. The cast comes before the division to keep the
// fraction.
double Points(int units) {
    return static_cast<double>(units) / PANGO_SCALE;
}

// Each row of flags is written in member order. In {true, false, false, true} the first flag asks
// for clipping and the fourth then replaces it with truncation in the middle, while the second
// flag sets centring independently of both.
TEST(ParagraphStyle, FlagsApplyInOrderSoTruncationWinsOverClipping) {
    using LineBreak = ParagraphStyle::LineBreak;
    struct Case {
        LayoutFlags flags;
        ParagraphStyle style;
    } cases[] = {
        {{}, {LineBreak::kWordWrap, false}},
        {{true}, {LineBreak::kClip, false}},
        {{false, true}, {LineBreak::kWordWrap, true}},
        {{true, true, true}, {LineBreak::kClip, true}},  // the vertical centre is no paragraph matter
        {{true, false, false, true}, {LineBreak::kTruncateMiddle, false}},
        {{false, true, false, true, true},
         {LineBreak::kTruncateMiddle, true}},  // positions past 3 are unused
    };
    // The flags are printed on failure because the rows have no names of their own.
    for (const Case& c : cases)
        EXPECT_EQ(MakeParagraphStyle(c.flags), c.style) << ::testing::PrintToString(c.flags);
}

// A font whose line (ascent + descent) is 16 points, in a 200 by 30
// rectangle with clip, centre and vertical centre: the line starts 7 points
// above the rectangle's bottom, and the text is centred across.
TEST(DrawText, VerticallyCentredLineSitsWhereTheFontsLineHeightPutsIt) {
    // Measures at size 10 and scales in proportion: if the line were 12 points high at size 10,
    // the wanted size would be 10 * 16 / 12, about 13.33.
    const Measured unit = Measure("H", 10);
    const float size = static_cast<float>(10 * 16 / (unit.ascent + unit.descent));
    const Measured m = Measure("H", size);
    // Hinting or rounding could break the proportion, and the positions below rest on a 16 point
    // line, so the test stops here if that doesn't hold.
    ASSERT_NEAR(m.ascent + m.descent, 16, 0.05);
    const Box rect{20, 40, 200, 30};
    Surface s = RenderWith(240, 100, [&](const DrawContext& c) {
        DrawText(c, "H", kFace, size, kBlack, rect, {true, true, true}, false);
    });
    // InkOf gives the box around the drawn pixels. It is checked for emptiness first because the
    // edges of an empty box would say nothing about placement.
    const Ink ink = InkOf(s.get());
    ASSERT_FALSE(ink.empty());
    // The line from 40 + 7 up; the capital's ink from the baseline up.
    const double lineTop = 47 + Points(m.logical.height);
    // The logical height is what the drawing centres: (30 - 16) / 2 leaves the 7 points below the
    // line.
    ASSERT_NEAR(Points(m.logical.height), 16, 0.5);
    // The baseline is a distance down from the line's top, so it is subtracted. A capital H has no
    // descender, which makes its lowest ink sit on the baseline. One pixel of tolerance covers
    // antialiasing.
    EXPECT_NEAR(ink.bottom, lineTop - m.baseline, 1.0);
    EXPECT_NEAR(ink.top, lineTop - Points(m.ink.y), 1.0);
    // Half the spare width puts the logical box in the middle. Taking away logical.x and adding
    // ink.x then moves from that box's edge to the first inked column, since a glyph has some
    // blank space beside it.
    const double left =
        rect.x + (rect.w - Points(m.logical.width)) / 2 - Points(m.logical.x) + Points(m.ink.x);
    EXPECT_NEAR(ink.left, left, 1.0);
    EXPECT_NEAR(ink.right, left + Points(m.ink.width), 1.0);
}

TEST(DrawText, CentredClippedTextNeverLeavesItsRectangle) {
    const Box rect{20, 40, 120, 30};
    // Without spaces there is nowhere to break between words, and the text is far wider than 120
    // points, so centring pushes it out over both sides of the rectangle.
    const char* text = "Amuchlongertextthantherectanglecanhold";
    Surface s = RenderWith(240, 100, [&](const DrawContext& c) {
        DrawText(c, text, kFace, 14, kBlack, rect, {true, true, true}, false);
    });
    const Ink ink = InkOf(s.get());
    ASSERT_FALSE(ink.empty());
    // The limits are the rectangle's own edges: 20 to 20 + 120 across, and 40 to 40 + 30 upward.
    EXPECT_GE(ink.left, 20);
    EXPECT_LE(ink.right, 140);
    EXPECT_GE(ink.bottom, 40);
    EXPECT_LE(ink.top, 70);
    // The division is between integers and drops the fraction, which the added 1 makes up for.
    EXPECT_LE(ink.top - ink.bottom, Measure(text, 14).logical.height / PANGO_SCALE + 1);  // one line
    // Cut at both edges: ink touches both.
    EXPECT_LE(ink.left, 22);
    // Text that was cut but left aligned would pass the limits above. Ink within two pixels of
    // both edges shows that it was centred before it was cut.
    EXPECT_GE(ink.right, 138);
}

TEST(DrawText, WithoutFlagsTextWrapsLeftAlignedFromTheTop) {
    const Box rect{10, 10, 120, 100};
    const char* text = "one two three four five six seven eight";
    const Measured m = Measure(text, 14);
    // The height of one unwrapped line serves as the unit for judging where the wrapped lines
    // fall.
    const double line = Points(m.logical.height);
    Surface s = RenderWith(
        200, 140, [&](const DrawContext& c) { DrawText(c, text, kFace, 14, kBlack, rect, {}, false); });
    const Ink ink = InkOf(s.get());
    ASSERT_FALSE(ink.empty());
    // The rectangle's upper edge: y 10 plus height 100.
    const int rectTop = 110;
    EXPECT_LE(ink.top, rectTop);
    // Less than one line height lies between the rectangle's top and the first ink, so no empty
    // line and no vertical centring comes before the text.
    EXPECT_GT(ink.top, rectTop - line);         // the first line at the top
    EXPECT_LT(ink.bottom, rectTop - 2 * line);  // and more than two lines below it
    EXPECT_NEAR(ink.left, 10, 2);
    EXPECT_LE(ink.right, 130);
}

TEST(DrawText, TruncatedMiddleStaysOneLineWithinTheWidthAndKeepsTheStart) {
    const Box rect{10, 10, 100, 30};
    const char* text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    // Clip is set as well as truncation, so this also draws the case where the later flag wins.
    const LayoutFlags truncate = {true, false, false, true};
    Surface truncated = RenderWith(
        200, 50, [&](const DrawContext& c) { DrawText(c, text, kFace, 14, kBlack, rect, truncate, false); });
    // The same text with clipping alone serves as the reference picture: it shows what an uncut
    // start looks like at the same place.
    Surface clipped = RenderWith(
        200, 50, [&](const DrawContext& c) { DrawText(c, text, kFace, 14, kBlack, rect, {true}, false); });
    const Ink ink = InkOf(truncated.get());
    ASSERT_FALSE(ink.empty());
    EXPECT_LE(ink.right, 110);
    // The right edge is 110. Ink beyond 90 means the shortened text still uses the room it has
    // instead of stopping after a few letters.
    EXPECT_GT(ink.right, 90);  // it fills the width
    EXPECT_LE(ink.top - ink.bottom, Points(Measure(text, 14).logical.height) + 1);
    // The start is the same as the clipped text's; what follows is not: the
    // middle gave way to an ellipsis and the end.
    int sameStart = 0;
    // Both counters count pixels that differ between the two pictures, so sameStart has to end at
    // 0 and differentEnd well above it.
    int differentEnd = 0;
    for (int y = 10; y < 40; ++y) {
        for (int x = 10; x < 110; ++x) {
            const bool same = PixelAt(truncated.get(), x, y) == PixelAt(clipped.get(), x, y);
            // The first 25 columns, x 10 to 34, are taken as the start, which lies well before the
            // ellipsis in a 100 point width.
            if (x < 35)
                sameStart += same ? 0 : 1;
            else
                differentEnd += same ? 0 : 1;
        }
    }
    EXPECT_EQ(sameStart, 0);
    EXPECT_GT(differentEnd, 20);
}

TEST(DrawText, UnderlinedTextDrawsOneUnbrokenLineUnderItsWords) {
    Surface s = RenderWith(200, 50, [&](const DrawContext& c) {
        DrawText(c, "a b c", kFace, 16, kBlack, Box{10, 10, 180, 30}, {}, true);
    });
    const Ink ink = InkOf(s.get());
    ASSERT_FALSE(ink.empty());
    // Looks for one row of pixels without a gap. The letters are separated by spaces, so a row
    // through them alone has white pixels in it, and an underline drawn word by word would have
    // them too.
    bool unbroken = false;
    for (int y = ink.bottom; y < ink.top && !unbroken; ++y) {
        int gaps = 0;
        // The outermost column on each side is left out, since antialiasing can make the ends of
        // the line pale.
        for (int x = ink.left + 1; x < ink.right - 1; ++x)
            gaps += Near(PixelAt(s.get(), x, y), Rgb{255, 255, 255}, 60) ? 1 : 0;
        unbroken = gaps == 0;
    }
    EXPECT_TRUE(unbroken);
}

// The image after a text 80 points wide at x 10, with the box (4, 2, 12, 12),
// is at (94, rect.y + 2), 12 by 12; from a centred text it follows the
// centred text's right edge; it fades with the colour.
TEST(DrawTextWithImage, ImageFollowsTheTextAndFadesWithItsColour) {
    const char* text = "Read more";
    PangoFontDescription* unit = MakeFont(kFace, 10);
    // Finds the size that makes the text 80 points wide: if it measured 50 at size 10, the result
    // would be 16. The limit of 400 leaves room for the text on one line.
    const float size = 10 * 80 / MeasureText(text, unit, 400).width;
    pango_font_description_free(unit);
    PangoFontDescription* font = MakeFont(kFace, size);
    // The tolerance is tight because the image's columns are checked to the pixel, and an error in
    // the text's width would move them.
    ASSERT_NEAR(MeasureText(text, font, 200).width, 80, 0.02);
    pango_font_description_free(font);

    struct Case {
        LayoutFlags flags;
        float alpha;
        int imageX;
        // The expected colour over a white background: red at half opacity leaves green and blue
        // at about 128.
        Rgb inside;
    } cases[] = {
        {{}, 1.0f, 94, {255, 0, 0}},
        {{}, 0.5f, 94, {255, 128, 128}},
        {{false, true}, 1.0f, 4 + 10 + (80 + 200) / 2, {255, 0, 0}},
    };
    // At 6 by 6 the source is half the size of the 12 by 12 box, so the checks at the box's edges
    // also show that it is scaled.
    cairo_surface_t* image = Solid(kRed, 6, 6);  // scaled into the box
    const Box rect{10, 20, 200, 30};
    // In the centred case the text's right edge is at 10 + (200 + 80) / 2 = 150, and the box's x
    // of 4 puts the image at 154.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imageX);
        const Color colour{0, 0, 0, c.alpha};
        Surface s = RenderWith(260, 60, [&](const DrawContext& d) {
            DrawTextWithImage(d, text, kFace, size, colour, rect, c.flags, image, Box{4, 2, 12, 12});
        });
        // Rows 22 and 33 are the lowest and highest of the image: 20 + 2, and eleven rows above
        // that.
        for (int x = c.imageX; x < c.imageX + 12; ++x) {
            EXPECT_TRUE(Near(PixelAt(s.get(), x, 22), c.inside)) << x << " " << PixelAt(s.get(), x, 22);
            EXPECT_TRUE(Near(PixelAt(s.get(), x, 33), c.inside)) << x;
        }
        // One pixel beyond each of the four sides must not have the image's colour, which fixes
        // its size as well as its place.
        EXPECT_FALSE(Near(PixelAt(s.get(), c.imageX - 1, 27), c.inside, 40));
        EXPECT_FALSE(Near(PixelAt(s.get(), c.imageX + 12, 27), c.inside, 40));
        EXPECT_FALSE(Near(PixelAt(s.get(), c.imageX + 5, 21), c.inside, 40));
        EXPECT_FALSE(Near(PixelAt(s.get(), c.imageX + 5, 34), c.inside, 40));
    }
}

TEST(MeasureText, WrapsAtTheWidthAndReportsTheLogicalSize) {
    PangoFontDescription* font = MakeFont(kFace, 14);
    // A width of 0 sets no limit, so this is the full length of the text on one line.
    const TextSize line = MeasureText("alpha beta", font, 0);
    // One point less than the text needs forces a break at the single space, which gives two
    // lines.
    const TextSize wrapped = MeasureText("alpha beta", font, line.width - 1);
    const TextSize empty = MeasureText("", font, 100);
    pango_font_description_free(font);
    const Measured m = Measure("alpha beta", 14);
    EXPECT_NEAR(line.width, Points(m.logical.width), 0.01);
    EXPECT_NEAR(line.height, m.ascent + m.descent, 0.5);
    EXPECT_LT(wrapped.width, line.width);
    EXPECT_NEAR(wrapped.height, 2 * line.height, 0.5);
    // The height of an empty text is left open here; its width is 0.
    EXPECT_EQ(empty.width, 0);
}

// An image whose bottom half is red and top half blue, 20 by 20.
Surface TwoTone() {
    // Cairo's y runs downward, so the blue rectangle at y 0 fills the top ten rows and the red one
    // at y 10 the bottom ten. The caller owns the returned surface.
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20));
    cairo_t* cr = cairo_create(image.get());
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 0, 0, 20, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 10, 20, 10);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Flushing completes pending drawing before anything reads the pixels directly.
    cairo_surface_flush(image.get());
    return image;
}

TEST(DrawImage, RectanglesAreBottomLeftInTheViewAndInTheImage) {
    Surface image = TwoTone();
    struct Case {
        const char* what;
        Box destination;
        Box source;
        // Counts of pixels close to each colour: half of the image is 20 by 10, so 200. Rows with
        // an empty or negative size expect 0 of both, as nothing is drawn.
        int red;  // pixels
        int blue;
    } cases[] = {
        {"the lower half", {10, 10, 20, 10}, {0, 0, 20, 10}, 200, 0},
        {"the upper half", {10, 10, 20, 10}, {0, 10, 20, 10}, 0, 200},
        {"the whole", {0, 0, 20, 20}, {0, 0, 20, 20}, 200, 200},
        {"no width", {10, 10, 0, 40}, {0, 0, 20, 20}, 0, 0},
        {"negative height", {10, 10, 40, -4}, {0, 0, 20, 20}, 0, 0},
        {"a source without width", {10, 10, 40, 40}, {0, 0, 0, 20}, 0, 0},
        {"a source without height", {10, 10, 40, 40}, {0, 0, 20, -1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Surface s = RenderWith(
            60, 60, [&](const DrawContext& d) { DrawImagePart(d, image.get(), c.destination, c.source); });
        // The destination has the source's size wherever something is drawn, so pixels map one to
        // one and no blending blurs the counts.
        EXPECT_EQ(CountNear(s.get(), {255, 0, 0}, 2), c.red);
        EXPECT_EQ(CountNear(s.get(), {0, 0, 255}, 2), c.blue);
    }
    // The whole image drawn at the view's bottom: red (the image's bottom) lowest.
    Surface s = RenderWith(60, 60, [&](const DrawContext& d) { DrawImage(d, image.get(), 0, 0, 20, 20); });
    EXPECT_EQ(PixelAt(s.get(), 5, 5), (Rgb{255, 0, 0}));
    EXPECT_EQ(PixelAt(s.get(), 5, 15), (Rgb{0, 0, 255}));
    // Scaled up, an image keeps its colour to the rectangle's edges.
    Surface scaled =
        RenderWith(60, 60, [&](const DrawContext& d) { DrawImage(d, Solid(kRed), 10, 10, 40, 40); });
    // 40 by 40 gives 1600 pixels with no tolerance. Edge pixels blended with the transparency
    // around the source would lower the count.
    EXPECT_EQ(CountNear(scaled.get(), {255, 0, 0}, 0), 1600);
    Surface none = RenderWith(60, 60, [&](const DrawContext& d) { DrawImage(d, nullptr, 0, 0, 20, 20); });
    // A null image leaves all 60 by 60 pixels white, so callers may pass on a failed lookup
    // without checking it.
    EXPECT_EQ(CountNear(none.get(), {255, 255, 255}, 0), 3600);
}

TEST(ImageCache, AMissingImageIsLookedUpOnce) {
    FixtureBundle& bundle = FixtureBundle::Get();
    // Other tests use the same bundle and may already have raised the counter.
    const int before = bundle.lookups();
    EXPECT_EQ(GetImage("nowhere-to-be-found.png"), nullptr);
    EXPECT_EQ(GetImage("nowhere-to-be-found.png"), nullptr);
    // The second call is answered from the cache, which remembers failures as well as images.
    EXPECT_EQ(bundle.lookups(), before + 1);
}

TEST(ImageCache, ImagesAreDecodedOnceAndNamedBySplittingAtTheLastDot) {
    FixtureBundle& bundle = FixtureBundle::Get();
    // Two dots in the file name show where it is split: "logo.large" is the name and "png" the
    // type.
    bundle.WriteSolidPng("logo.large", kGreen, 7, 5);
    // This file exists but can't be decoded, a different failure from a missing one.
    ASSERT_TRUE(zn::test::WriteFile(bundle.resources() + "/broken.png", "no image"));
    ASSERT_TRUE(zn::test::WriteFile(bundle.resources() + "/untyped",
                                    zn::test::ReadFile(bundle.resources() + "/logo.large.png")));
    const int before = bundle.lookups();
    cairo_surface_t* logo = GetImage("logo.large.png");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(logo), 7);
    EXPECT_EQ(cairo_image_surface_get_height(logo), 5);
    // The same pointer comes back, so the cached surface is shared between callers.
    EXPECT_EQ(GetImage("logo.large.png"), logo);
    EXPECT_NE(GetImage("untyped"), nullptr);  // a name without a dot has no type
    EXPECT_EQ(GetImage("broken.png"), nullptr);
    EXPECT_EQ(GetImage("broken.png"), nullptr);
    // One lookup each for the logo, the untyped file and the broken one. The repeated calls for
    // the logo and the broken file add none.
    EXPECT_EQ(bundle.lookups(), before + 3);
}

TEST(ImageCache, LoadImageReadsAStringPropertyThroughTheAssetResolver) {
    FixtureBundle& bundle = FixtureBundle::Get();
    bundle.WriteSolidPng("resolved-asset", kBlue, 3, 3);
    // The resolver is shared state. It turns one placeholder into a file name and passes other
    // strings through unchanged.
    SetAssetResolver(
        [](const std::string& value) { return value == "{asset}" ? "resolved-asset.png" : value; });
    json::Object properties;
    properties.Append("image", json::String("{asset}"));
    properties.Append("number", json::Number(4));
    // Both sides give the same cached surface. The next check rules out that they agree because
    // both are null.
    EXPECT_EQ(LoadImage(properties, "image"), GetImage("resolved-asset.png"));
    EXPECT_NE(LoadImage(properties, "image"), nullptr);
    EXPECT_EQ(LoadImage(properties, "number"), nullptr);
    EXPECT_EQ(LoadImage(properties, "missing"), nullptr);
    // Takes the resolver away again so that tests running later don't get this one's mapping.
    SetAssetResolver(nullptr);
}

}  // namespace
}  // namespace ui::test
