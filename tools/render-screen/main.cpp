// render-screen: draws one of the interface's screens without a display, into
// a PNG of its first layer's size, so that a person can look at it.
//
//   render-screen --screen <name> --out <file.png>
//                 [--bundle <Name.app> | --resources <folder>] [--locale <code>]
//                 [--progress <0..1>] [--zone-text <key>]
//                 [--form <install location>] [--form-error <kind>] [--eula]
//                 [--required <bytes>] [--available <bytes>]
//                 [--error <code>] [--error-text <text>]
//
// The screen loads as the program loads it (LoadScreen over the bundle's
// resources, localised in the locale, "enUS" by default). The options set
// what the controller would have filled in by the time the screen shows: the
// progress bar and its texts, the install form's location, space line and
// notice, and the error page's text and link. Without --bundle or
// --resources, the program's own bundle is used. Exit status 1 with a message
// on standard error on a bad option or a file that cannot be written.
#include <cairo.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app/ScreenLoader.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "ui/Drawing.h"
#include "ui/Layer.h"
#include "ui/Resolvers.h"
#include "ui/Resources.h"
#include "ui/Screen.h"

namespace {

using Bootstrapper::Localization;

// The defaults stand for options not given: an empty `formLocation` leaves the form alone, and the
// error page is left alone when both of its texts are empty.
struct Options {
    std::string screen;
    std::string out;
    std::string bundle;
    std::string resources;
    std::string locale = "enUS";
    double progress = -1;  // below 0: not set
    std::string zoneText = "Installing_Client";
    std::string formLocation;
    int formError = 0;
    bool eula = false;
    unsigned long long required = 0;
    unsigned long long available = 0;
    std::string errorCode;
    std::string errorText;
};

int Usage(const char* problem) {
    std::fprintf(stderr, "render-screen: %s\n", problem);
    std::fprintf(
        stderr,
        "usage: render-screen --screen <name> --out <file.png> [--bundle <Name.app> | --resources <folder>]\n"
        "       [--locale <code>] [--progress <0..1>] [--zone-text <key>] [--form <location>]\n"
        "       [--form-error <kind>] [--eula] [--required <bytes>] [--available <bytes>]\n"
        "       [--error <code>] [--error-text <text>]\n");
    return 1;
}

// Fills `o` from the command line. Text options go through a table of pointers into `o`, so a new
// one needs only a row there; numbers are converted one by one. False for an unknown option, a
// missing value, a malformed number or a forbidden combination.
bool Parse(int argc, char** argv, Options& o) {
    const std::map<std::string, std::string*> texts = {
        {"--screen", &o.screen},       {"--out", &o.out},         {"--bundle", &o.bundle},
        {"--resources", &o.resources}, {"--locale", &o.locale},   {"--zone-text", &o.zoneText},
        {"--form", &o.formLocation},   {"--error", &o.errorCode}, {"--error-text", &o.errorText},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--eula") {
            o.eula = true;
            continue;
        }
        // Only --eula stands alone. Anything else in last place lacks its value.
        if (i + 1 == argc)
            return false;
        const char* value = argv[++i];
        char* end = nullptr;
        if (auto it = texts.find(option); it != texts.end()) {
            *it->second = value;
        } else if (option == "--progress") {
            o.progress = std::strtod(value, &end);
        } else if (option == "--form-error") {
            o.formError = static_cast<int>(std::strtol(value, &end, 10));
        } else if (option == "--required") {
            o.required = std::strtoull(value, &end, 10);
        } else if (option == "--available") {
            o.available = std::strtoull(value, &end, 10);
        } else {
            return false;
        }
        // `end` stays null for text options, so this concerns numbers only: "12x" leaves it at the
        // "x" and is refused, while "12" leaves it at the terminator.
        if (end != nullptr && *end != '\0')
            return false;
    }
    // The screen and the output file are required, and --bundle excludes --resources, because both
    // decide where resources come from.
    return !o.screen.empty() && !o.out.empty() && (o.bundle.empty() || o.resources.empty());
}

// A bundle around a bare resources folder: a private folder whose
// Contents/Resources links to it.
std::string WrapResources(const std::string& folder, std::string& made) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/render-screen-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return {};
    made = pattern;
    const std::string bundle = made + "/Render.app";
    std::error_code error;
    std::filesystem::create_directories(bundle + "/Contents", error);
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder, not from the working directory. This call overwrites `error`, but if Contents could
    // not be made, the link fails as well.
    std::filesystem::create_symlink(std::filesystem::absolute(folder), bundle + "/Contents/Resources", error);
    return error ? std::string() : bundle;
}

// Callers test the result for null, since the screens do not all have the same elements.
template <typename T>
T* Find(ui::Screen& screen, const char* id) {
    return screen.Find<T>(id);
}

// What the controller sets when it shows the screen.
void PrepareForShowing(ui::Screen& screen, const Options& o) {
    const Localization& localization = Localization::Get();
    for (const char* control : {"win_close_button", "win_minimize_button"}) {
        if (auto* button = Find<ui::Layer>(screen, control))
            button->visible = false;
    }
    // The radio buttons are looked up by locale code, such as "enUS", so the one for the current
    // locale is selected.
    if (o.screen == "language") {
        if (auto* button = Find<ui::RadioButton>(screen, localization.GetLocale().c_str()))
            button->SetSelected(true);
    }
    if (o.screen == "splash" || o.screen == "install") {
        // The logo and the header are alternatives: the header shows only on a screen that has no
        // logo.
        auto* logo = Find<ui::Layer>(screen, "install_logo");
        if (logo != nullptr)
            logo->visible = true;
        if (auto* header = Find<ui::Layer>(screen, "install_header"))
            header->visible = logo == nullptr;
    }
    if (o.screen == "splash") {
        // The comparison ignores case, so "kokr" counts as well. In other locales the three
        // uninstall layers are hidden.
        const std::string locale = localization.GetLocale();
        const bool korean = locale.size() == 4 && strcasecmp(locale.c_str(), "koKR") == 0;
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            if (auto* layer = Find<ui::Layer>(screen, id))
                layer->visible = korean;
        }
        if (auto* description = Find<ui::Label>(screen, "uninstall_instructions_description");
            description && korean)
            description->text = localization.GetString("Uninstall_Description_OSX");
    }
    // Comes after the description's text was set, and before main() lets the Fill functions put in
    // their own texts.
    screen.Localize();
}

// The bars take the fraction as given and the text takes whole percent, cut off and not rounded:
// 0.5 gives 50, and 0.999 gives 99. The bootstrap and the install elements are both tried, so one
// function serves either screen.
void FillProgress(ui::Screen& screen, const Options& o) {
    if (o.progress < 0)
        return;
    const Localization& localization = Localization::Get();
    for (const char* id : {"bootstrap_progress", "install_progress"}) {
        if (auto* bar = Find<ui::Progress>(screen, id))
            bar->percent = o.progress;
    }
    if (auto* text = Find<ui::Label>(screen, "bootstrap_text"))
        text->text = localization.GetString(o.zoneText);
    if (auto* text = Find<ui::Label>(screen, "install_zone_text"))
        text->text = localization.GetString(o.zoneText);
    if (auto* text = Find<ui::Label>(screen, "install_progress_text"))
        text->text = localization.FormatString("Installing_App", static_cast<int>(o.progress * 100));
}

// Without --form nothing here applies, so --form-error, --eula, --required and --available have no
// effect on their own.
void FillForm(ui::Screen& screen, const Options& o) {
    if (o.formLocation.empty())
        return;
    const Localization& localization = Localization::Get();
    auto* location = Find<ui::Status>(screen, "zntv_install_location");
    auto* space = Find<ui::Status>(screen, "zntv_install_space");
    auto* notice = Find<ui::Label>(screen, "install_form_error");
    if (location)
        location->text = o.formLocation;
    // The strings from FormatSize are temporaries that live until the end of this statement, so
    // their c_str() pointers stay valid during the call.
    if (space)
        space->text = localization.FormatString("Install_Space_Requirements",
                                                localization.FormatSize(o.required, false).c_str(),
                                                localization.FormatSize(o.available, false).c_str());
    const char* key = nullptr;
    bool markLocation = false;
    bool markSpace = false;
    // Picks the notice and the line to mark. A kind not listed shows no notice, but still disables
    // the install button below, because that test only asks whether the kind is 0.
    switch (o.formError) {
        case 800:
        case 804:
        case 805:
        case 806:
            key = "Notice_InvalidInstallFolder";
            markLocation = true;
            break;
        case 801:
            key = "Notice_InsufficientSpace";
            markSpace = true;
            break;
        case 808:
            key = "Notice_InvalidFolderName";
            markLocation = true;
            break;
        default:
            break;
    }
    if (notice) {
        if (key != nullptr)
            notice->text = localization.GetString(key);
        // Set both ways, so a notice that is visible in the loaded screen is hidden when there is
        // nothing to report.
        notice->visible = markLocation || markSpace;
    }
    if (location)
        location->alternate = markLocation;
    if (space)
        space->alternate = markSpace;
    // Must come before the install button, whose state is worked out from this checkbox.
    if (auto* eula = Find<ui::Checkbox>(screen, "eula_shortcut_checkbox"))
        eula->SetSelected(o.eula);
    if (auto* install = Find<ui::Button>(screen, "install_button")) {
        auto* eula = Find<ui::Checkbox>(screen, "eula_shortcut_checkbox");
        // With kind 0 and --eula the button is up; without --eula it is disabled. A screen that
        // lacks the checkbox is blocked by the kind alone.
        const bool blocked = o.formError != 0 || (eula != nullptr && !eula->selected);
        install->state = blocked ? ui::Button::kDisabled : ui::Button::kUp;
    }
}

// Either option is enough to fill both elements. With --error 5 alone, the error text becomes
// empty and the link reads its label followed by ": 5".
void FillError(ui::Screen& screen, const Options& o) {
    if (o.errorCode.empty() && o.errorText.empty())
        return;
    if (auto* text = Find<ui::Label>(screen, "error_text"))
        text->text = o.errorText;
    if (auto* link = Find<ui::Link>(screen, "error_link"))
        link->text = Localization::Get().GetString("Error_Link_Label") + ": " + o.errorCode;
}

}  // namespace

// Order matters: the bundle locator, the locale, the resolvers and the default font are
// process-wide settings, made before the screen is loaded and drawn.
int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o))
        return Usage("bad or missing options");
    std::string made;
    std::string bundle = o.bundle;
    // Parse() lets at most one of the two through, so this never replaces a bundle that was given.
    if (!o.resources.empty()) {
        bundle = WrapResources(o.resources, made);
        if (bundle.empty())
            return Usage("cannot wrap the resources folder");
    }
    // The lambda keeps its own copy of the path. With neither option the locator is left as it is,
    // which selects the program's own bundle.
    if (!bundle.empty())
        ui::SetMainBundleLocator([bundle] { return bundle; });

    Localization& localization = Localization::Get();
    localization.SetLocale(o.locale);
    ui::SetTextResolver(Bootstrapper::ResolveText);
    ui::SetAssetResolver(Bootstrapper::ResolveText);
    ui::UpdateDefaultFace(localization.GetFontFamily(localization.GetLocale()));

    std::unique_ptr<ui::Screen> screen = Bootstrapper::LoadScreen(o.screen);
    PrepareForShowing(*screen, o);
    FillProgress(*screen, o);
    FillForm(*screen, o);
    FillError(*screen, o);

    // Failures from here on set the status instead of returning, so that the temporary folder is
    // still removed at the end.
    int status = 0;
    if (screen->layers.empty()) {
        std::fprintf(stderr, "render-screen: screen %s has no layers\n", o.screen.c_str());
        status = 1;
    } else {
        const ui::Layer& first = *screen->layers.front();
        // Sizes are cut to whole pixels, so a width of 640.5 gives 640; the drawing context gets
        // the same cut height.
        const int width = static_cast<int>(first.w);
        const int height = static_cast<int>(first.h);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        screen->Draw(ui::DrawContext{cr, static_cast<double>(height)});
        cairo_destroy(cr);
        // A surface that cairo could not create, for example because of a negative size, carries
        // its error along: drawing on it does nothing and the failure is reported here.
        if (cairo_surface_write_to_png(surface, o.out.c_str()) != CAIRO_STATUS_SUCCESS) {
            std::fprintf(stderr, "render-screen: cannot write %s\n", o.out.c_str());
            status = 1;
        }
        cairo_surface_destroy(surface);
    }
    if (!made.empty()) {
        std::error_code error;
        // remove_all deletes the link itself and does not follow it, so the user's resources
        // folder stays intact. The overload with an error code does not throw for a file it cannot
        // remove, and the exit status stays that of the drawing.
        std::filesystem::remove_all(made, error);
    }
    return status;
}
