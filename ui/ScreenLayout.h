// Screen layouts: JSON documents that list a screen's widgets bottom first,
// each as {"<kind>": {properties}}, turned into the layers of a ui::Screen.
// Members are read only when they have exactly the expected JSON kind
// (agent/JsonGetters.h); anything else leaves the field at its default, and
// unknown kinds or malformed elements are skipped without a word. Only a
// checkbox or radio button naming a selector the layout lacks is logged.
//
// Layout coordinates are top-left with y growing downwards; ParseScreenLayout
// keeps them so, and ConvertToViewCoordinates turns a whole screen into the
// view's bottom-left ones once every layer is placed (panels filled).
//
// The screen owns every layer made here; images come from the image cache.
// Main thread only, as the widget kit.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/Elements.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

namespace ui {

// Appends the layers of `text` to the screen, registers their ids and joins
// checkboxes and radio buttons to the selectors they name. A text that is not
// a JSON object, or has no "screen" array, adds nothing.
void ParseScreenLayout(Screen& screen, const std::string& text);

// One radio button per code, made from the panel's template and laid out in a
// grid from the panel's top-left corner, in layout coordinates. Each points at
// the panel's own selector without joining it, takes the code as its value
// and names[code] (else the code) as its label's text key, goes on top of the
// screen and is registered under the code.
void FillRadioButtonPanel(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& codes,
                          const std::map<std::string, std::string>& names);

// From layout to view coordinates, with the first layer's height (truncated)
// as the view's: a first-layer frame flips only its drag box, within itself;
// every other layer flips as Layer::FlipY says. A screen without layers is
// left alone.
void ConvertToViewCoordinates(Screen& screen);

// The resource a screen name loads: "screen.bootstrap", "screen.install",
// "screen.splash", "screen.interstitial" or "screen.options" for those five
// names, "screen.error" for every other. Names are told apart by their 32-bit
// FNV-1a hash. The result is a static string.
const char* GetScreenResourceName(const std::string& name);

// The factories, one per kind: a new widget with its defaults, then the
// property readers of its class, base class first.
std::unique_ptr<Layer> MakeLayer(const json::Object& properties);
std::unique_ptr<Image> MakeImage(const json::Object& properties);
std::unique_ptr<Frame> MakeFrame(const json::Object& properties);
std::unique_ptr<Label> MakeLabel(const json::Object& properties);
std::unique_ptr<Status> MakeStatus(const json::Object& properties);
std::unique_ptr<Link> MakeLink(const json::Object& properties);
std::unique_ptr<Button> MakeButton(const json::Object& properties);
std::unique_ptr<Progress> MakeProgress(const json::Object& properties);
std::unique_ptr<ListItem> MakeListItem(const json::Object& properties);
std::unique_ptr<Checkbox> MakeCheckbox(const json::Object& properties);
std::unique_ptr<RadioButton> MakeRadioButton(const json::Object& properties);
std::unique_ptr<RadioButtonPanel> MakeRadioButtonPanel(const json::Object& properties);
std::unique_ptr<Selector> MakeSelector(const json::Object& properties);

}  // namespace ui
