// make-artwork: draws every image the interface's layouts name, each at the
// size it is shown (one image pixel a point), and writes them as PNGs.
//
//   make-artwork <output folder> [<name>.png ...]
//
// With names, only those images are written. Everything is plain cairo
// geometry (no fonts, no outside artwork), so two runs with the same cairo
// write the same bytes. Exit status 1 with a message on standard error when an
// image cannot be written or a name is unknown.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Channels run from 0 to 1 and are not premultiplied, as cairo_set_source_rgba takes them. The
// brace initialisers below rely on the order r, g, b, a.
struct Rgba {
    double r, g, b, a;
};

// The shared palette is opaque throughout. A drawing that needs transparency sets its own alpha,
// as Separator does with the channels of kEdge.
constexpr Rgba kBackgroundTop{0.13, 0.17, 0.23, 1};
constexpr Rgba kBackgroundBottom{0.07, 0.09, 0.12, 1};
constexpr Rgba kTitleStrip{0.18, 0.23, 0.30, 1};
constexpr Rgba kEdge{0.30, 0.37, 0.46, 1};
constexpr Rgba kAccent{0.16, 0.56, 0.62, 1};
constexpr Rgba kAccentLight{0.36, 0.80, 0.87, 1};
constexpr Rgba kControl{0.72, 0.77, 0.83, 1};
constexpr Rgba kTrack{0.05, 0.07, 0.09, 1};
constexpr Rgba kWarning{0.98, 0.72, 0.25, 1};
constexpr Rgba kError{0.86, 0.30, 0.28, 1};
constexpr Rgba kWhite{1, 1, 1, 1};

void Source(cairo_t* cr, const Rgba& c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Only builds the path; the caller fills, strokes or clips it. The arcs run clockwise from the top
// right corner and cairo adds the straight sides between them. r must not exceed half the shorter
// side, or the corners overlap.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // Without a new sub-path, a current point left by the caller would be joined to the first arc
    // by a stray line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A vertical gradient from `top` to `bottom` over [y, y + h).
void Gradient(cairo_t* cr, double y, double h, const Rgba& top, const Rgba& bottom) {
    // Sets the source and leaves the current path alone, so it can be called before or after the
    // path is built.
    cairo_pattern_t* pattern = cairo_pattern_create_linear(0, y, 0, y + h);
    cairo_pattern_add_color_stop_rgba(pattern, 0, top.r, top.g, top.b, top.a);
    cairo_pattern_add_color_stop_rgba(pattern, 1, bottom.r, bottom.g, bottom.b, bottom.a);
    cairo_set_source(cr, pattern);
    // The context holds its own reference to the pattern, so dropping this one does not end the
    // gradient.
    cairo_pattern_destroy(pattern);
}

// Brightens (f above 1) or darkens (f below 1) a colour and keeps its alpha. Channels are capped
// at 1 but not at 0, so f must not be negative. The red of kError, 0.86, times 1.15 gives 0.989.
Rgba Scaled(const Rgba& c, double f) {
    return Rgba{std::fmin(c.r * f, 1), std::fmin(c.g * f, 1), std::fmin(c.b * f, 1), c.a};
}

void WindowBackground(cairo_t* cr, int w, int h) {
    // The clip gives everything painted up to the reset the same rounded corners and leaves the
    // pixels outside them transparent.
    RoundedRect(cr, 0, 0, w, h, 10);
    cairo_clip(cr);
    Gradient(cr, 0, h, kBackgroundTop, kBackgroundBottom);
    cairo_paint(cr);
    Source(cr, kTitleStrip);
    cairo_rectangle(cr, 0, 0, w, 32);
    cairo_fill(cr);
    Source(cr, kEdge);
    // The dividing line fills the row from y = 32 to 33, directly under the strip, which is why
    // the diagonal band below starts at 33.
    cairo_rectangle(cr, 0, 32, w, 1);
    cairo_fill(cr);
    // A faint diagonal band, so the field is not flat.
    cairo_move_to(cr, w * 0.55, h);
    cairo_line_to(cr, w * 0.85, 33);
    cairo_line_to(cr, w, 33);
    cairo_line_to(cr, w, h);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.025);
    cairo_fill(cr);
    // The outline is stroked without the clip, whose antialiased corners would otherwise thin it a
    // second time.
    cairo_reset_clip(cr);
    // The half pixel inset makes a line one wide cover whole pixels instead of blurring over two.
    // Its outer edge has radius 9.5 + 0.5 = 10, the radius of the clip.
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 9.5);
    Source(cr, kEdge);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// A positive lift lights the top and darkens the bottom, so the button looks raised. A negative
// one turns the gradient round for the pressed look: -0.1 gives factors 0.9 at the top and 1.1 at
// the bottom.
void GenericButton(cairo_t* cr, int w, int h, const Rgba& face, double lift) {
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 5);
    Gradient(cr, 0, h, Scaled(face, 1 + lift), Scaled(face, 1 - lift));
    // Keeps the path so that the outline follows the same shape; it is stroked last to cover the
    // edge of the fill.
    cairo_fill_preserve(cr);
    Source(cr, Scaled(face, 0.6));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Draws a disc with a white cross or bar. The glyph's margins are fixed, not scaled: at 24 by 24
// the disc has radius 9 and the cross runs from 8.5 to 15.5, so a width of 17 or less would
// collapse or flip it.
void TitleButton(cairo_t* cr, int w, int h, bool close) {
    cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0 - 3, 0, 2 * M_PI);
    Source(cr, close ? kError : Scaled(kControl, 0.7));
    cairo_fill(cr);
    Source(cr, kWhite);
    cairo_set_line_width(cr, 1.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (close) {
        cairo_move_to(cr, 8.5, 8.5);
        cairo_line_to(cr, w - 8.5, h - 8.5);
        cairo_move_to(cr, w - 8.5, 8.5);
        cairo_line_to(cr, 8.5, h - 8.5);
    } else {
        cairo_move_to(cr, 8, h / 2.0);
        cairo_line_to(cr, w - 8, h / 2.0);
    }
    // Both branches only build a path; this one stroke draws either glyph.
    cairo_stroke(cr);
}

void ProgressTrack(cairo_t* cr, int w, int h, bool full) {
    // A radius of half the height makes the ends semicircles. The path lies on the image's edge,
    // so only the inner half of the outline stroked below is visible.
    RoundedRect(cr, 0, 0, w, h, h / 2.0);
    if (full)
        Gradient(cr, 0, h, kAccentLight, kAccent);
    else
        Source(cr, kTrack);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, full ? 0.25 : 0.08);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// White that grows from clear at the left to 0.7 opaque at the right. The top and bottom pixel
// rows stay transparent: at height 12 the fill covers y = 1 to 11.
void ProgressLead(cairo_t* cr, int w, int h) {
    cairo_pattern_t* glow = cairo_pattern_create_linear(0, 0, w, 0);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 1, 1, 0);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 1, 1, 0.7);
    cairo_set_source(cr, glow);
    cairo_rectangle(cr, 0, 1, w, h - 2);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
}

// The radii come from the width: at 16 the ring has radius 7, its stroke reaches 7.75 and so stays
// inside the image, and the dot has radius 3. The dot needs a width above 10.
void RadioButton(cairo_t* cr, int w, int h, bool on) {
    const double c = w / 2.0;
    cairo_arc(cr, c, h / 2.0, c - 1, 0, 2 * M_PI);
    Source(cr, kTrack);
    cairo_fill_preserve(cr);
    Source(cr, on ? kAccentLight : kControl);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    if (on) {
        cairo_arc(cr, c, h / 2.0, c - 5, 0, 2 * M_PI);
        Source(cr, kAccentLight);
        cairo_fill(cr);
    }
}

void Checkbox(cairo_t* cr, int w, int h, bool on) {
    RoundedRect(cr, 1, 1, w - 2, h - 2, 3);
    Source(cr, on ? kAccent : kTrack);
    cairo_fill_preserve(cr);
    Source(cr, on ? kAccentLight : kControl);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    if (on) {
        // At 16 by 16 the tick runs from (4, 8) down to (6.72, 11.5) and up to (12, 4.5).
        cairo_move_to(cr, 4, h / 2.0);
        cairo_line_to(cr, w * 0.42, h - 4.5);
        cairo_line_to(cr, w - 4, 4.5);
        Source(cr, kWhite);
        cairo_set_line_width(cr, 2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }
}

void WarningIcon(cairo_t* cr, int w, int h) {
    cairo_move_to(cr, w / 2.0, 1);
    cairo_line_to(cr, w - 0.5, h - 1.5);
    cairo_line_to(cr, 0.5, h - 1.5);
    cairo_close_path(cr);
    Source(cr, kWarning);
    cairo_fill(cr);
    Source(cr, kTrack);
    // The bar and dot of the exclamation mark, centred across but at fixed heights that suit 16
    // pixels: the bar covers y = 5 to 10 and the dot 11.5 to 13.5. One fill draws both.
    cairo_rectangle(cr, w / 2.0 - 1, 5, 2, 5);
    cairo_rectangle(cr, w / 2.0 - 1, 11.5, 2, 2);
    cairo_fill(cr);
}

void LinkIcon(cairo_t* cr, int w, int h) {
    Source(cr, kAccentLight);
    cairo_set_line_width(cr, 1.2);
    // An open box with an arrow leaving its top right corner. At 12 by 12 the box spans (1.5, 3.5)
    // to (8.5, 10.5), and the shaft runs from (5, 7) to (11, 1), where the two strokes of the head
    // meet.
    cairo_rectangle(cr, 1.5, 3.5, w - 5, h - 5);
    cairo_stroke(cr);
    cairo_move_to(cr, 5, h - 5);
    cairo_line_to(cr, w - 1, 1);
    cairo_move_to(cr, w - 5, 1);
    cairo_line_to(cr, w - 1, 1);
    cairo_line_to(cr, w - 1, 5);
    cairo_stroke(cr);
}

void ErrorIcon(cairo_t* cr, int w, int h) {
    // At 48 by 48 the disc has radius 22 and the cross runs from 16 to 32. The 16 pixel margins
    // are fixed, so the icon must be wider than 32.
    cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0 - 2, 0, 2 * M_PI);
    Gradient(cr, 0, h, Scaled(kError, 1.15), Scaled(kError, 0.85));
    cairo_fill(cr);
    Source(cr, kWhite);
    cairo_set_line_width(cr, 5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 16, 16);
    cairo_line_to(cr, w - 16, h - 16);
    cairo_move_to(cr, w - 16, 16);
    cairo_line_to(cr, 16, h - 16);
    cairo_stroke(cr);
}

void Separator(cairo_t* cr, int w, int h) {
    cairo_pattern_t* line = cairo_pattern_create_linear(0, 0, w, 0);
    // Only the alpha changes along the line. At width 536 it fades in over the first 80.4 pixels,
    // is opaque up to 455.6 and fades out again.
    cairo_pattern_add_color_stop_rgba(line, 0, kEdge.r, kEdge.g, kEdge.b, 0);
    cairo_pattern_add_color_stop_rgba(line, 0.15, kEdge.r, kEdge.g, kEdge.b, 1);
    cairo_pattern_add_color_stop_rgba(line, 0.85, kEdge.r, kEdge.g, kEdge.b, 1);
    cairo_pattern_add_color_stop_rgba(line, 1, kEdge.r, kEdge.g, kEdge.b, 0);
    cairo_set_source(cr, line);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_pattern_destroy(line);
}

void Border(cairo_t* cr, int w, int h) {
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 6);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.04);
    cairo_fill_preserve(cr);
    Source(cr, kEdge);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// The product mark: a placeholder of plain shapes, a hexagon beside three
// rising bars.
void ProductMark(cairo_t* cr, int w, int h) {
    // The hexagon sits in the h by h square at the left; the bars share the width that remains.
    const double cx = h / 2.0;
    const double cy = h / 2.0;
    const double r = h / 2.0 - 2;
    for (int i = 0; i < 6; ++i) {
        // Starting at 30 degrees puts a corner at the top and one at the bottom. With h = 48, i =
        // 1 gives 90 degrees and the point (24, 46), the lowest one, since y grows downwards.
        const double a = M_PI / 3 * i + M_PI / 6;
        if (i == 0)
            cairo_move_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
        else
            cairo_line_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
    }
    cairo_close_path(cr);
    Gradient(cr, 0, h, kAccentLight, kAccent);
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, r * 0.42, 0, 2 * M_PI);
    // The centre is painted in a background colour, not cut out, so it stays opaque on whatever
    // lies behind the mark.
    Source(cr, kBackgroundTop);
    cairo_fill(cr);
    const double x0 = h + 10;
    // Each bar takes a third of the remaining width less a gap of 8. At 160 by 48, x0 is 58 and a
    // bar is 26 wide, so the bars start at 58, 92 and 126.
    const double bar = (w - x0) / 3.0 - 8;
    for (int i = 0; i < 3; ++i) {
        // The bars share a base at h - 6 and grow by thirds of h - 14. At height 48 the base is 42
        // and the tops are 30.67, 19.33 and 8.
        const double top = h - 6 - (h - 14) * (i + 1) / 3.0;
        RoundedRect(cr, x0 + i * (bar + 8), top, bar, h - 6 - top, 3);
        Source(cr, i == 2 ? kAccentLight : Scaled(kControl, 0.8 + 0.1 * i));
        cairo_fill(cr);
    }
}

// The interstitial picture: hills under a pale sky with a low sun.
void InterstitialArt(cairo_t* cr, int w, int h) {
    RoundedRect(cr, 0, 0, w, h, 8);
    // This clip is not reset, as nothing is drawn after the picture and Write destroys the
    // context.
    cairo_clip(cr);
    Gradient(cr, 0, h, Rgba{0.20, 0.34, 0.46, 1}, Rgba{0.55, 0.62, 0.66, 1});
    cairo_paint(cr);
    // The sun is drawn before the hills so that they cover its lower part.
    cairo_arc(cr, w * 0.7, h * 0.55, h * 0.16, 0, 2 * M_PI);
    Source(cr, Rgba{0.99, 0.86, 0.55, 1});
    cairo_fill(cr);
    const Rgba hills[] = {{0.16, 0.36, 0.40, 1}, {0.11, 0.27, 0.31, 1}, {0.07, 0.18, 0.21, 1}};
    // Hills go from back to front, each darker and lower and painted over the one before. At
    // height 200 their left edges lie at 124, 148 and 172 and their right edges at 108, 124 and
    // 140.
    for (int i = 0; i < 3; ++i) {
        const double base = h * (0.62 + 0.12 * i);
        cairo_move_to(cr, 0, h);
        cairo_line_to(cr, 0, base);
        cairo_curve_to(cr, w * (0.2 + 0.1 * i), base - h * 0.18, w * (0.45 - 0.05 * i), base + h * 0.1, w,
                       base - h * (0.08 + 0.04 * i));
        cairo_line_to(cr, w, h);
        cairo_close_path(cr);
        Source(cr, hills[i]);
        cairo_fill(cr);
    }
}

// One image to produce. The name is both the output file name and what the command line matches,
// and draw receives the width and height given here.
struct Artwork {
    const char* name;
    int width;
    int height;
    std::function<void(cairo_t*, int, int)> draw;
};

// The one list of images; its order is the writing order when no names are given. The tests expect
// 21 entries and repeat many of the sizes, so a change here needs a matching one there.
std::vector<Artwork> Catalogue() {
    return {
        {"window_bg.png", 600, 400, WindowBackground},
        {"button_up.png", 136, 32, [](cairo_t* cr, int w, int h) { GenericButton(cr, w, h, kAccent, 0.15); }},
        {"button_hover.png", 136, 32,
         [](cairo_t* cr, int w, int h) { GenericButton(cr, w, h, Scaled(kAccent, 1.25), 0.15); }},
        {"button_down.png", 136, 32,
         [](cairo_t* cr, int w, int h) { GenericButton(cr, w, h, Scaled(kAccent, 0.75), -0.1); }},
        {"button_disabled.png", 136, 32,
         [](cairo_t* cr, int w, int h) {
             // A grey of its own instead of a scaled accent, since scaling would keep the accent's
             // hue.
             GenericButton(cr, w, h, Rgba{0.25, 0.28, 0.32, 1}, 0.05);
         }},
        {"win_close.png", 24, 24, [](cairo_t* cr, int w, int h) { TitleButton(cr, w, h, true); }},
        {"win_minimize.png", 24, 24, [](cairo_t* cr, int w, int h) { TitleButton(cr, w, h, false); }},
        {"progress_empty.png", 440, 12, [](cairo_t* cr, int w, int h) { ProgressTrack(cr, w, h, false); }},
        {"progress_full.png", 440, 12, [](cairo_t* cr, int w, int h) { ProgressTrack(cr, w, h, true); }},
        {"progress_lead.png", 16, 12, ProgressLead},
        {"radio_off.png", 16, 16, [](cairo_t* cr, int w, int h) { RadioButton(cr, w, h, false); }},
        {"radio_on.png", 16, 16, [](cairo_t* cr, int w, int h) { RadioButton(cr, w, h, true); }},
        {"checkbox_off.png", 16, 16, [](cairo_t* cr, int w, int h) { Checkbox(cr, w, h, false); }},
        {"checkbox_on.png", 16, 16, [](cairo_t* cr, int w, int h) { Checkbox(cr, w, h, true); }},
        {"icon_warning.png", 16, 16, WarningIcon},
        {"icon_link.png", 12, 12, LinkIcon},
        {"icon_error.png", 48, 48, ErrorIcon},
        {"separator.png", 536, 2, Separator},
        {"border.png", 536, 56, Border},
        {"zentrove_mark.png", 160, 48, ProductMark},
        {"interstitial_art.png", 520, 200, InterstitialArt},
    };
}

// Draws one image and saves it in the folder, which must already exist. On failure it prints the
// reason and returns false.
bool Write(const Artwork& art, const std::string& folder) {
    // A new ARGB32 surface starts fully transparent, so whatever a drawing leaves uncovered stays
    // see-through.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, art.width, art.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    art.draw(cr, art.width, art.height);
    // A cairo context keeps its first error and ignores later drawing, so this one check also
    // covers a surface or context that could not be created.
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    const std::string path = folder + "/" + art.name;
    // A drawing error is passed on in place of the write's status, so a faulty image is not saved.
    const cairo_status_t written =
        drawn == CAIRO_STATUS_SUCCESS ? cairo_surface_write_to_png(surface, path.c_str()) : drawn;
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "make-artwork: %s: %s\n", path.c_str(), cairo_status_to_string(written));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-artwork <output folder> [<name>.png ...]\n");
        return 1;
    }
    // chosen holds pointers into this vector, so it must outlive them and stay unchanged.
    const std::vector<Artwork> catalogue = Catalogue();
    std::vector<const Artwork*> chosen;
    // All names are looked up before anything is written, so one unknown name leaves the folder
    // untouched. A name given twice is drawn and written twice.
    for (int i = 2; i < argc; ++i) {
        const Artwork* found = nullptr;
        for (const Artwork& art : catalogue) {
            // Converting to std::string compares the characters; two char pointers would be
            // compared by address.
            if (art.name == std::string(argv[i]))
                found = &art;
        }
        if (found == nullptr) {
            std::fprintf(stderr, "make-artwork: no image named %s\n", argv[i]);
            return 1;
        }
        chosen.push_back(found);
    }
    if (argc == 2) {
        for (const Artwork& art : catalogue)
            chosen.push_back(&art);
    }
    for (const Artwork* art : chosen) {
        // Stops at the first failure; images written before it stay in the folder.
        if (!Write(*art, argv[1]))
            return 1;
    }
    return 0;
}
