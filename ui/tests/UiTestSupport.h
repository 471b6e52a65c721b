// What the interface's drawing and widget tests share: DejaVu Sans as the
// only font (set before pango first loads fontconfig), a fixture bundle of
// solid-colour PNGs that the tests draw themselves, renders of screens onto
// an opaque white image (kept as PNGs a person can look at), pixel probes and
// ink boxes in the view's bottom-left coordinates, and a view that joins a
// screen to a window.
//
// Test code only; main thread.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/WindowLayer.h"
#include "tools/testsupport/TestSupport.h"
#include "ui/Images.h"
#include "ui/Resources.h"
#include "ui/Screen.h"

namespace ui::test {

#if defined(ZN_UI_TEST_FONTS)
// Before any test: fontconfig reads its configuration once, when pango
// first asks for a font.
inline const bool kTestFontsSet = setenv("FONTCONFIG_FILE", ZN_UI_TEST_FONTS, 1) == 0;
#endif

inline constexpr const char* kFace = "DejaVu Sans";
inline constexpr Color kWhite{1, 1, 1, 1};
inline constexpr Color kBlack{0, 0, 0, 1};
inline constexpr Color kRed{1, 0, 0, 1};
inline constexpr Color kGreen{0, 1, 0, 1};
inline constexpr Color kBlue{0, 0, 1, 1};
inline constexpr Color kGrey{0.5f, 0.5f, 0.5f, 1};
inline constexpr Color kYellow{1, 1, 0, 1};
inline constexpr Color kMagenta{1, 0, 1, 1};

// The process's fixture bundle: the main-bundle readers find it, and count
// every lookup through it.
class FixtureBundle {
  public:
    static FixtureBundle& Get() {
        static FixtureBundle* bundle = new FixtureBundle;
        return *bundle;
    }
    std::string resources() const { return dir_ / "Fixture.app/Contents/Resources"; }
    int lookups() const { return lookups_; }

    // A PNG of one colour, w by h pixels, under a name of its own; returns
    // the name ("<name>.png").
    std::string WriteSolidPng(const std::string& name, Color color, int w, int h) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
        cairo_paint(cr);
        cairo_destroy(cr);
        const std::string file = name + ".png";
        EXPECT_EQ(cairo_surface_write_to_png(surface, (resources() + "/" + file).c_str()),
                  CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(surface);
        return file;
    }
    // The cached image of a solid colour and size (written on first use).
    cairo_surface_t* Solid(Color color, int w, int h) {
        char name[96];
        std::snprintf(name, sizeof name, "solid-%02x%02x%02x%02x-%dx%d", Byte(color.r), Byte(color.g),
                      Byte(color.b), Byte(color.a), w, h);
        if (written_.emplace(name, true).second)
            WriteSolidPng(name, color, w, h);
        return GetImage((std::string(name) + ".png").c_str());
    }

  private:
    FixtureBundle() {
        zn::test::RunCommand({"mkdir", "-p", resources()});
        const std::string bundle = dir_ / "Fixture.app";
        SetMainBundleLocator([this, bundle] {
            ++lookups_;
            return bundle;
        });
    }
    static int Byte(float v) { return static_cast<int>(std::lround(v * 255)); }

    zn::test::TempDir dir_;
    int lookups_ = 0;
    std::map<std::string, bool> written_;
};

inline cairo_surface_t* Solid(Color color, int w = 8, int h = 8) {
    return FixtureBundle::Get().Solid(color, w, h);
}

// A new layer of the kind on top of the screen, with its bounds.
template <typename T>
T* Place(Screen& screen, const char* id, float x, float y, float w, float h) {
    T* layer = screen.Add(std::make_unique<T>(id));
    layer->x = x;
    layer->y = y;
    layer->w = w;
    layer->h = h;
    return layer;
}

// A label's (or status's or link's) text, in the test face.
inline void SetText(Label* label, const char* text, float size, Color colour) {
    label->text = text;
    label->face = kFace;
    label->size = size;
    label->color = colour;
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// An opaque white image of the size with `draw` drawn over it.
template <typename Draw>
Surface RenderWith(int width, int height, Draw draw) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    cairo_t* cr = cairo_create(surface.get());
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw(DrawContext{cr, static_cast<double>(height)});
    cairo_destroy(cr);
    cairo_surface_flush(surface.get());
    return surface;
}

inline Surface Render(const Screen& screen, int width, int height) {
    return RenderWith(width, height, [&](const DrawContext& context) { screen.Draw(context); });
}

// Renders are also written where a person can look at them.
inline void Keep(cairo_surface_t* surface, const std::string& name) {
    const std::string folder = std::string(ZN_TEST_BINARY_DIR) + "/ui/probes";
    zn::test::RunCommand({"mkdir", "-p", folder});
    cairo_surface_write_to_png(surface, (folder + "/" + name + ".png").c_str());
}

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << "," << c.g << "," << c.b << ")";
}

inline Rgb ToRgb(Color c) {
    return Rgb{static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
               static_cast<int>(std::lround(c.b * 255))};
}

// The pixel covering [x, x + 1) by [y, y + 1) in bottom-left coordinates, on
// an opaque image.
inline Rgb PixelAt(cairo_surface_t* surface, int x, int y) {
    const int height = cairo_image_surface_get_height(surface);
    const int row = height - 1 - y;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    uint32_t pixel;
    std::memcpy(&pixel, data + row * stride + x * 4, 4);
    return Rgb{static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
               static_cast<int>(pixel & 0xff)};
}

inline bool Near(Rgb a, Rgb b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The pixels that are not `background`, as a box in bottom-left coordinates
// (left, bottom, right and top edges, exclusive on the right and top); all
// zero when there are none. Only the region (x, y, w, h) is searched.
struct Ink {
    int left = 0;
    int bottom = 0;
    int right = 0;
    int top = 0;
    bool empty() const { return right <= left; }
};

inline Ink InkIn(cairo_surface_t* surface, int x, int y, int w, int h, Rgb background = Rgb{255, 255, 255}) {
    Ink ink;
    bool any = false;
    for (int py = y; py < y + h; ++py) {
        for (int px = x; px < x + w; ++px) {
            if (Near(PixelAt(surface, px, py), background, 8))
                continue;
            if (!any) {
                ink = Ink{px, py, px + 1, py + 1};
                any = true;
            }
            ink.left = std::min(ink.left, px);
            ink.right = std::max(ink.right, px + 1);
            ink.bottom = std::min(ink.bottom, py);
            ink.top = std::max(ink.top, py + 1);
        }
    }
    return ink;
}

inline Ink InkOf(cairo_surface_t* surface) {
    return InkIn(surface, 0, 0, cairo_image_surface_get_width(surface),
                 cairo_image_surface_get_height(surface));
}

// How many pixels of the region are near `colour`.
inline int CountNear(cairo_surface_t* surface, Rgb colour, int tolerance = 8) {
    int count = 0;
    for (int py = 0; py < cairo_image_surface_get_height(surface); ++py) {
        for (int px = 0; px < cairo_image_surface_get_width(surface); ++px)
            count += Near(PixelAt(surface, px, py), colour, tolerance) ? 1 : 0;
    }
    return count;
}

// A window's view showing a screen, as the application's content view does:
// the visible layers drawn bottom first, presses, drags and releases handed
// to the screen, and one tracking rectangle per layer that wants one, whose
// enters and exits reach the screen at the pointer's position.
class ScreenView : public zn::platform::ViewDelegate {
  public:
    explicit ScreenView(Screen& screen) : screen_(screen) {}
    void Attach(zn::platform::Window& window) {
        window_ = &window;
        window.RemoveTrackingRects();
        for (auto it = screen_.layers.rbegin(); it != screen_.layers.rend(); ++it) {
            if ((*it)->WantsTrackingArea())
                window.AddTrackingRect(zn::platform::Rect{(*it)->x, (*it)->y, (*it)->w, (*it)->h});
        }
    }
    void Draw(cairo_t* cr, double height) override { screen_.Draw(DrawContext{cr, height}); }
    void MouseDown(zn::platform::Point p) override { screen_.MouseDown(F(p.x), F(p.y)); }
    void MouseDragged(zn::platform::Point p) override { screen_.MouseDragged(F(p.x), F(p.y)); }
    void MouseUp(zn::platform::Point p) override { screen_.MouseUp(F(p.x), F(p.y)); }
    void MouseEntered(int) override {
        const zn::platform::Point p = window_->PointerPosition();
        screen_.MouseEntered(F(p.x), F(p.y));
    }
    void MouseExited(int) override {
        const zn::platform::Point p = window_->PointerPosition();
        screen_.MouseExited(F(p.x), F(p.y));
    }

  private:
    static float F(double v) { return static_cast<float>(v); }
    Screen& screen_;
    zn::platform::Window* window_ = nullptr;
};

}  // namespace ui::test
