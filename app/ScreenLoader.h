// The program's screen loader: a screen's layout read from the main bundle
// ("screen.<name>.json"), built into a new screen, its language and
// launch-option panels filled from the string table and the settings, and
// turned into the view's coordinates. The controller calls it once per
// screen name and keeps the result (GuiController::SetScreenLoader).
//
// The caller owns the screen. Main thread only, as the widget kit.
#pragma once

#include <memory>
#include <string>

#include "ui/Screen.h"

namespace Bootstrapper {

// Never null: a missing or unreadable layout gives a screen without layers.
std::unique_ptr<ui::Screen> LoadScreen(const std::string& name);

// The face a language's name is drawn in when its locale lists no installed
// family; the bundle's fonts.conf makes it an alias.
inline constexpr const char* kLayoutFace = "Corvanth";

}  // namespace Bootstrapper
