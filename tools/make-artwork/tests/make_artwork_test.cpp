// The build's images: drawn the same way every time, at the sizes the layouts
// show them, and the ones the bundle ships.
#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Returns the names, without the folder, of the entries ending in lower-case ".png". A folder that
// cannot be opened gives an empty set, the same as one without images.
std::set<std::string> PngsIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Copied because the next readdir may overwrite the entry.
            const std::string name = entry->d_name;
            // The size test keeps the subtraction from wrapping round for short names and leaves
            // out a file called just ".png".
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

TEST(MakeArtwork, TwoRunsWriteTheSameBytesAndTheBundleShipsThem) {
    TempDir first;
    TempDir second;
    ASSERT_TRUE(RunCommand({ZN_MAKE_ARTWORK, first.path()}).ExitedWith(0));
    ASSERT_TRUE(RunCommand({ZN_MAKE_ARTWORK, second.path()}).ExitedWith(0));
    const std::set<std::string> names = PngsIn(first.path());
    // The number of entries in the tool's catalogue; it changes when an image is added or removed.
    EXPECT_EQ(names.size(), 21u);
    EXPECT_EQ(PngsIn(second.path()), names);
    const std::string shipped = std::string(ZN_SETUP_BUNDLE) + "/Contents/Resources";
    // Comparing sets works both ways, so an image absent from the bundle fails here too.
    EXPECT_EQ(PngsIn(shipped), names);  // every image in the bundle is one of ours
    for (const std::string& name : names) {
        const std::string bytes = ReadFile(first / name);
        // Without this, files that were all empty would pass the comparisons below.
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(ReadFile(second / name), bytes) << name;
        EXPECT_EQ(ReadFile(shipped + "/" + name), bytes) << name;
    }
}

TEST(MakeArtwork, ImagesAreDrawnAtTheSizeTheyAreShown) {
    // The expected sizes are written out again here, apart from the tool's own list, so a size
    // changed only there fails. The names also serve as the tool's arguments.
    struct Case {
        const char* name;
        int width;
        int height;
    };
    const Case cases[] = {
        {"window_bg.png", 600, 400},        {"button_up.png", 136, 32},      {"button_disabled.png", 136, 32},
        {"win_close.png", 24, 24},          {"progress_empty.png", 440, 12}, {"progress_full.png", 440, 12},
        {"progress_lead.png", 16, 12},      {"radio_on.png", 16, 16},        {"checkbox_off.png", 16, 16},
        {"icon_warning.png", 16, 16},       {"icon_link.png", 12, 12},       {"icon_error.png", 48, 48},
        {"separator.png", 536, 2},          {"border.png", 536, 56},         {"zentrove_mark.png", 160, 48},
        {"interstitial_art.png", 520, 200},
    };
    TempDir dir;
    std::vector<std::string> argv = {ZN_MAKE_ARTWORK, dir.path()};
    for (const Case& c : cases)
        argv.push_back(c.name);
    ASSERT_TRUE(RunCommand(argv).ExitedWith(0));
    // The count alone is enough, as the loop below loads each requested image by name; together
    // they show that no others were written.
    EXPECT_EQ(PngsIn(dir.path()).size(), std::size(cases));  // only those asked for
    for (const Case& c : cases) {
        cairo_surface_t* image = cairo_image_surface_create_from_png((dir / c.name).c_str());
        // Stops the test at an image that did not load, whose size would mean nothing.
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(cairo_image_surface_get_width(image), c.width) << c.name;
        EXPECT_EQ(cairo_image_surface_get_height(image), c.height) << c.name;
        cairo_surface_destroy(image);
    }

    // The window's corners are see-through, its middle is not.
    cairo_surface_t* background = cairo_image_surface_create_from_png((dir / "window_bg.png").c_str());
    const unsigned char* data = cairo_image_surface_get_data(background);
    // A row may be padded, so rows are stepped by the stride in bytes and not by width * 4.
    const int stride = cairo_image_surface_get_stride(background);
    auto alpha = [&](int x, int y) { return data[y * stride + x * 4 + 3]; };  // ARGB32, little-endian
    // Two opposite corners, (0, 0) and (599, 399) of the 600 by 400 image, lie outside the rounded
    // outline of radius 10.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(599, 399), 0);
    EXPECT_EQ(alpha(300, 200), 255);
    cairo_surface_destroy(background);
}

TEST(MakeArtwork, UnknownNamesAndMissingFoldersFail) {
    TempDir dir;
    EXPECT_TRUE(RunCommand({ZN_MAKE_ARTWORK, dir.path(), "nothing.png"}).ExitedWith(1));
    // The unknown name must be refused before any image is written.
    EXPECT_TRUE(PngsIn(dir.path()).empty());
    // The tool does not create its output folder, so the first write fails.
    EXPECT_TRUE(RunCommand({ZN_MAKE_ARTWORK, dir / "missing"}).ExitedWith(1));
    // Without a folder the tool only prints its usage, also with status 1.
    EXPECT_TRUE(RunCommand({ZN_MAKE_ARTWORK}).ExitedWith(1));
}

}  // namespace
}  // namespace zn::test
