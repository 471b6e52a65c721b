// Drawing each shipped screen headless: through the widget kit (the screen
// loaded from the program's bundle, drawn by its layers), against a plain
// cairo loop that draws the same frame (the same images at the same places,
// the same texts through pango layouts with the same font, size, width and
// alignment) straight from a flat list made once from the loaded screen.
// Each iteration is one 600 by 400 frame cleared and drawn.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/ScreenLoader.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "ui/Drawing.h"
#include "ui/Layer.h"
#include "ui/Resolvers.h"
#include "ui/Resources.h"
#include "ui/Screen.h"

namespace {

// Times two ways of painting the same screens into an in-memory surface. The first benchmark to
// ask for Shipped() loads every screen, puts it in a fixed state and flattens it into a list of
// Ops; BM_Kit then draws the loaded screen and BM_Cairo replays the list, both through Frames. The
// lists borrow their image surfaces from the loaded screens, so those must stay alive and
// unchanged. main has to set the bundle locator before the benchmarks run, since loading happens
// inside them.
constexpr int kWidth = 600;
constexpr int kHeight = 400;
// The benchmark argument indexes this array as well as Screens::loaded and Screens::flat, so a
// change in the number of names needs the DenseRange bounds changed too.
const char* const kScreens[] = {"bootstrap", "language", "splash", "interstitial", "install", "error"};

// One thing the plain loop draws, in cairo's top-left coordinates.
struct Op {
    // Borrowed from the layer: no cairo reference is taken, and copying an Op copies just the
    // pointer.
    cairo_surface_t* image = nullptr;  // an image when set, else a text
    double x = 0, y = 0, w = 0, h = 0;
    double sx = 0, sw = 0;  // the image's source columns; sw 0: the whole image
    std::string text;
    std::string face;
    double size = 0;
    ui::Color color;
    bool centred = false;
    bool verticalCentre = false;
};

// Boxes measure y upwards from the bottom edge, cairo downwards from the top: a box with y 20 and
// h 30 has its top at 400 - 20 - 30 = 350.
double Top(const ui::Box& b) {
    return kHeight - b.y - b.h;
}

void AddImage(std::vector<Op>& ops, cairo_surface_t* image, const ui::Box& b, double sx = 0, double sw = 0) {
    // Written as !(w > 0) so that NaN is refused too. Dropping zero widths also matters for an
    // empty progress bar, whose sw of 0 would otherwise mean the whole image.
    if (image == nullptr || !(b.w > 0) || !(b.h > 0))
        return;
    Op op;
    op.image = image;
    op.x = b.x, op.y = Top(b), op.w = b.w, op.h = b.h;
    op.sx = sx, op.sw = sw;
    ops.push_back(op);
}

void AddText(std::vector<Op>& ops, const std::string& text, const std::string& face, float size,
             const ui::Color& color, const ui::Box& b, const ui::LayoutFlags& flags) {
    if (text.empty())
        return;
    Op op;
    op.x = b.x, op.y = Top(b), op.w = b.w, op.h = b.h;
    op.text = text, op.face = face, op.size = size, op.color = color;
    op.centred = ui::HasLayoutFlag(flags, ui::kLayoutCentre);
    op.verticalCentre = ui::HasLayoutFlag(flags, ui::kLayoutVerticalCentre);
    ops.push_back(op);
}

// The screen's frame as a flat list, in drawing order.
std::vector<Op> Flatten(const ui::Screen& screen) {
    std::vector<Op> ops;
    for (const ui::Layer* layer : screen.layers) {
        // Visibility is read once, here; hiding a layer later would change the kit's frame but not
        // this list.
        if (!layer->visible)
            continue;
        if (auto* image = dynamic_cast<const ui::Image*>(layer)) {
            AddImage(ops, image->image, image->bounds());
        } else if (auto* button = dynamic_cast<const ui::Button*>(layer)) {
            // Any state other than kUp takes the disabled image and colour.
            const bool up = button->state == ui::Button::kUp;
            AddImage(ops, up ? button->imageUp : button->imageDisabled, button->bounds());
            AddText(ops, button->text, button->face, button->size,
                    up ? button->textColorUp : button->textColorDisabled, button->bounds(),
                    {true, true, true});
        } else if (auto* bar = dynamic_cast<const ui::Progress*>(layer)) {
            AddImage(ops, bar->imageEmpty, bar->bounds());
            // The filled width in pixels, capped at the bar's own width: with percent 0.5,
            // barRange.x 10 and barRange.w 200 it is 110.
            const double fill = std::min(bar->percent * bar->barRange.w + bar->barRange.x, double{bar->w});
            // The fill serves as both target and source width, so the horizontal scale is 1 and
            // the full image is cut off at that column, not squeezed.
            AddImage(ops, bar->imageFull, ui::Box{bar->x, bar->y, static_cast<float>(fill), bar->h}, 0, fill);
        } else if (auto* item = dynamic_cast<const ui::Selectable*>(layer)) {
            // Background, then selection mark, then label: later entries paint over earlier ones.
            AddImage(ops, item->imageBg, item->imageBounds);
            if (item->selected)
                AddImage(ops, item->imageSelected, item->imageBounds);
            if (item->label)
                AddText(ops, item->label->text, item->label->face, item->label->size, item->label->color,
                        item->label->bounds(), item->label->layout);
        } else if (auto* label = dynamic_cast<const ui::Label*>(layer)) {
            AddText(ops, label->text, label->face, label->size, label->color, label->bounds(), label->layout);
        }
    }
    return ops;
}

void DrawPlain(cairo_t* cr, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        // The matching restore drops this Op's clip, translation and scale, which would otherwise
        // pile up on the next one.
        cairo_save(cr);
        // The clip is set while coordinates are still those of the frame, before the translate and
        // scale below.
        cairo_rectangle(cr, op.x, op.y, op.w, op.h);
        cairo_clip(cr);
        if (op.image != nullptr) {
            const double iw = op.sw > 0 ? op.sw : cairo_image_surface_get_width(op.image);
            const double ih = cairo_image_surface_get_height(op.image);
            cairo_translate(cr, op.x, op.y);
            // Scaling after the translation keeps the box's corner fixed. A 300 by 200 image in a
            // 600 by 400 box is scaled by 2 both ways.
            cairo_scale(cr, op.w / iw, op.h / ih);
            // Shifts the image left so that column sx lands on the box's left edge; the clip hides
            // the columns past sw.
            cairo_set_source_surface(cr, op.image, -op.sx, 0);
            cairo_paint(cr);
        } else {
            PangoLayout* layout = pango_cairo_create_layout(cr);
            PangoFontDescription* font = pango_font_description_new();
            pango_font_description_set_family(font, op.face.c_str());
            // An absolute size is in device units, so the font resolution does not affect it as it
            // would a size in points.
            pango_font_description_set_absolute_size(font, op.size * PANGO_SCALE);
            pango_layout_set_font_description(layout, font);
            pango_layout_set_text(layout, op.text.c_str(), -1);
            // Pango wraps at this width and centres within it, so it must be set for the alignment
            // to have a box to refer to.
            pango_layout_set_width(layout, static_cast<int>(op.w * PANGO_SCALE));
            pango_layout_set_alignment(layout, op.centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
            double y = op.y;
            if (op.verticalCentre) {
                int width = 0, height = 0;
                pango_layout_get_pixel_size(layout, &width, &height);
                // Half of the spare height goes above the text: a 40 pixel box with 18 pixel text
                // moves it down 11. Taller text gets a negative shift and is clipped at both ends.
                y += (op.h - height) * 0.5;
            }
            cairo_set_source_rgba(cr, op.color.r, op.color.g, op.color.b, op.color.a);
            cairo_move_to(cr, op.x, y);
            pango_cairo_show_layout(cr, layout);
            // The layout keeps its own copy of the description, so the two are released
            // separately.
            pango_font_description_free(font);
            g_object_unref(layout);
        }
        cairo_restore(cr);
    }
}

// The program's screens, loaded and localised once, as shown.
struct Screens {
    Screens() {
        // Resolvers, locale and default face are put in place before the first screen is loaded
        // and localised.
        ui::SetTextResolver(Bootstrapper::ResolveText);
        ui::SetAssetResolver(Bootstrapper::ResolveText);
        auto& localization = Bootstrapper::Localization::Get();
        localization.SetLocale("enUS");
        ui::UpdateDefaultFace(localization.GetFontFamily("enUS"));
        for (const char* name : kScreens) {
            auto screen = Bootstrapper::LoadScreen(name);
            for (const char* control : {"win_close_button", "win_minimize_button"}) {
                // Find gives null on a screen without the control, so one loop body serves all six
                // screens.
                if (auto* button = screen->Find<ui::Layer>(control))
                    button->visible = false;
            }
            screen->Localize();
            if (auto* bar = screen->Find<ui::Progress>("bootstrap_progress"))
                bar->percent = 0.5;
            if (auto* bar = screen->Find<ui::Progress>("install_progress"))
                bar->percent = 0.5;
            // Texts are set after Localize, so that the values given here are the ones drawn.
            if (auto* text = screen->Find<ui::Label>("bootstrap_text"))
                text->text = localization.GetString("Installing_Client");
            if (auto* text = screen->Find<ui::Label>("error_text"))
                text->text = "The download could not be finished.";
            // Flattening comes after every change to the screen, so both sides show the same
            // state, and before the move, which leaves screen null. Moving the unique_ptr does not
            // move the Screen, so the borrowed surfaces stay valid.
            flat.push_back(Flatten(*screen));
            loaded.push_back(std::move(screen));
        }
    }
    std::vector<std::unique_ptr<ui::Screen>> loaded;
    std::vector<std::vector<Op>> flat;
};

Screens& Shipped() {
    // Never deleted, so no screen is torn down during static destruction at exit.
    static Screens* screens = new Screens;
    return *screens;
}

template <typename Draw>
void Frames(benchmark::State& state, Draw draw) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state) {
        cairo_save(cr);
        // CLEAR makes every pixel transparent; the restore brings back the default operator,
        // without which the drawing would erase too.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_restore(cr);
        draw(cr);
        // Finishes any pending drawing inside the timed loop.
        cairo_surface_flush(surface);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void BM_Kit(benchmark::State& state) {
    // Loading on first use happens here, ahead of the timed loop in Frames.
    const ui::Screen& screen = *Shipped().loaded[state.range(0)];
    Frames(state, [&](cairo_t* cr) { screen.Draw(ui::DrawContext{cr, kHeight}); });
    state.SetLabel(kScreens[state.range(0)]);
}

void BM_Cairo(benchmark::State& state) {
    const std::vector<Op>& ops = Shipped().flat[state.range(0)];
    Frames(state, [&](cairo_t* cr) { DrawPlain(cr, ops); });
    state.SetLabel(kScreens[state.range(0)]);
}

BENCHMARK(BM_Kit)->DenseRange(0, 5)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cairo)->DenseRange(0, 5)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ui_render_bench <the program's bundle> [benchmark flags]
int main(int argc, char** argv) {
    // Initialize removes the flags it recognises from argv, so the check below expects just the
    // program name and the bundle.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_render_bench <Zentrove-Setup.app> [benchmark flags]\n");
        return 1;
    }
    ui::SetMainBundleLocator([path = std::string(argv[1])] { return path; });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
