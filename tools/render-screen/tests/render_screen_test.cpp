// Screens rendered without a display, from a bundle or a bare resources
// folder, in the filled states the options ask for.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// The path is fixed at build time and used both as a bundle and as the parent of a bare resources
// folder.
const std::string kBundle = ZN_SETUP_BUNDLE;

ChildStatus Render(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {ZN_RENDER_SCREEN};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv);
}

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Gives 0 by 0 when the image can't be read: cairo hands back an error surface instead of null, so
// the status has to be asked first, and destroying such a surface is allowed. A missing or broken
// file therefore shows up as a size mismatch in the caller.
Size SizeOf(const std::string& png) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    Size size;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS)
        size = Size{cairo_image_surface_get_width(image), cairo_image_surface_get_height(image)};
    cairo_surface_destroy(image);
    return size;
}

TEST(RenderScreen, EveryShippedScreenRendersAtTheWindowsSizeInBothScripts) {
    TempDir dir;
    // Each screen gets the full set, including values it may have no place for, so the tool has to
    // accept them all and still exit with 0.
    const std::vector<std::string> filled = {
        "--progress",  "0.42",        "--form",       "/home/player/Games",   "--required",
        "25000000000", "--available", "1200000000",   "--form-error",         "801",
        "--error",     "BTS-1001",    "--error-text", "The download stopped."};
    for (const char* screen : {"bootstrap", "language", "splash", "interstitial", "install", "error"}) {
        for (const char* locale : {"enUS", "koKR"}) {
            const std::string out = dir / (std::string(screen) + "-" + locale + ".png");
            std::vector<std::string> options = {"--bundle", kBundle, "--screen", screen,
                                                "--locale", locale,  "--out",    out};
            options.insert(options.end(), filled.begin(), filled.end());
            ASSERT_TRUE(Render(options).ExitedWith(0)) << screen << " " << locale;
            EXPECT_EQ(SizeOf(out), (Size{600, 400})) << screen << " " << locale;
        }
        // The locale changes what is drawn.
        EXPECT_NE(ReadFile(dir / (std::string(screen) + "-enUS.png")),
                  ReadFile(dir / (std::string(screen) + "-koKR.png")))
            << screen;
    }
}

// The same screen is read once through the bundle and once from the folder inside it. The
// comparison is byte for byte, so it also relies on equal drawings giving equal PNG files.
TEST(RenderScreen, AResourcesFolderRendersAsItsBundle) {
    TempDir dir;
    ASSERT_TRUE(
        Render({"--bundle", kBundle, "--screen", "splash", "--out", dir / "bundle.png"}).ExitedWith(0));
    ASSERT_TRUE(Render({"--resources", kBundle + "/Contents/Resources", "--screen", "splash", "--out",
                        dir / "folder.png"})
                    .ExitedWith(0));
    EXPECT_EQ(ReadFile(dir / "folder.png"), ReadFile(dir / "bundle.png"));
}

TEST(RenderScreen, TheOptionsChangeTheFilledStates) {
    TempDir dir;
    struct Case {
        const char* screen;
        std::vector<std::string> a;
        std::vector<std::string> b;
    };
    // The two option lists of a case differ in one value, so a difference between the images comes
    // from that option. In the splash case both sides have the form, and only the error code goes
    // from 0 to 805.
    const Case cases[] = {
        {"bootstrap", {"--progress", "0.1"}, {"--progress", "0.9"}},
        {"splash", {"--form", "/a", "--form-error", "0"}, {"--form", "/a", "--form-error", "805"}},
        {"error", {"--error", "A-1"}, {"--error", "B-2"}},
    };
    for (const Case& c : cases) {
        // Pass 0 writes 0.png with list a and pass 1 writes 1.png with list b. The next case
        // reuses both names, so a failed render must stop the test before an old image is
        // compared.
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> options = {"--bundle", kBundle, "--screen",
                                                c.screen,   "--out", dir / (std::to_string(i) + ".png")};
            const auto& extra = i == 0 ? c.a : c.b;
            options.insert(options.end(), extra.begin(), extra.end());
            ASSERT_TRUE(Render(options).ExitedWith(0)) << c.screen;
        }
        EXPECT_NE(ReadFile(dir / "0.png"), ReadFile(dir / "1.png")) << c.screen;
    }
}

TEST(RenderScreen, ScreensWithoutALayoutAndBadOptionsFail) {
    TempDir dir;
    const std::string out = dir / "out.png";
    const std::vector<std::vector<std::string>> cases = {
        {"--bundle", kBundle, "--screen", "options", "--out", out},  // no such layout
        {"--bundle", kBundle, "--out", out},                         // no screen
        {"--bundle", kBundle, "--screen", "splash"},                 // nowhere to write
        {"--bundle", kBundle, "--screen", "splash", "--out", out, "--progress", "half"},
        {"--bundle", kBundle, "--screen", "splash", "--out", out, "--colour", "red"},
        {"--bundle", kBundle, "--resources", dir.path(), "--screen", "splash", "--out", out},
        {"--bundle", kBundle, "--screen", "splash", "--out", out, "--locale"},
    };
    for (const auto& options : cases) {
        // The exact code matters: RunCommand's child gives 127 when the program can't be started,
        // so 1 doesn't stand for a tool that never ran.
        EXPECT_TRUE(Render(options).ExitedWith(1)) << options[options.size() - 1];
        EXPECT_FALSE(ReadFile(out).size() > 0) << options[options.size() - 1];
    }
}

}  // namespace
}  // namespace zn::test
