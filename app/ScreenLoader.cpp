#include "app/ScreenLoader.h"

#include <map>
#include <vector>

#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "ui/Resources.h"
#include "ui/ScreenLayout.h"

namespace Bootstrapper {
namespace {

constexpr const char* kPanelId = "panel";

// One button per offered language, each name in a face that can show it.
void FillLanguagePanel(ui::Screen& screen, ui::RadioButtonPanel& panel) {
    const Localization& localization = Localization::Get();
    const std::vector<std::string>& codes = localization.GetLocales();
    ui::FillRadioButtonPanel(panel, screen, codes, localization.GetLocaleNames());
    for (const std::string& code : codes) {
        auto* button = screen.Find<ui::RadioButton>(code);
        if (button == nullptr || !button->label)
            continue;
        const std::string family = localization.GetFontFamily(code);
        button->label->faceKey = family.empty() ? kLayoutFace : family;
    }
}

// The launch options as buttons, the first chosen, when there is a choice;
// otherwise no panel at all. Nothing is bound yet, so the first choice is
// not reported.
void FillLaunchOptions(ui::Screen& screen, ui::RadioButtonPanel& panel) {
    std::map<std::string, std::string> options = Settings::Get().LaunchOptions;
    if (options.size() <= 1) {
        panel.visible = false;
        return;
    }
    std::vector<std::string> keys;
    for (auto& [key, text] : options) {
        text = Localization::Get().GetString(text);
        keys.push_back(key);
    }
    ui::FillRadioButtonPanel(panel, screen, keys, options);
    if (auto* first = screen.Find<ui::RadioButton>(keys.front()))
        first->SetSelected(true);
}

}  // namespace

std::unique_ptr<ui::Screen> LoadScreen(const std::string& name) {
    const std::string resource = "screen." + name;
    std::string text;
    ui::LoadJsonResource(resource.c_str(), text);
    auto screen = std::make_unique<ui::Screen>(resource);
    ui::ParseScreenLayout(*screen, text);
    if (name == "language" || name == "install") {
        if (auto* panel = screen->Find<ui::RadioButtonPanel>(kPanelId)) {
            if (name == "language")
                FillLanguagePanel(*screen, *panel);
            else
                FillLaunchOptions(*screen, *panel);
        }
    }
    ui::ConvertToViewCoordinates(*screen);
    return screen;
}

}  // namespace Bootstrapper
