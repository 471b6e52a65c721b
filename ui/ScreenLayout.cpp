/*
 * Builds a screen's widgets from parsed JSON. The first member of each array element picks a
 * factory by name, the factory reads properties over the widget's defaults, and the screen takes
 * the result; references to selectors are joined in a second pass. Radio button panels keep their
 * template and are filled later by a separate call. That call computes top-left positions, so the
 * flip to view coordinates has to come after it.
 */
#include "ui/ScreenLayout.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "agent/JsonGetters.h"
#include "core/log/Log.h"
#include "core/util/Hash.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "ui/Images.h"

namespace ui {
namespace {

struct NamedFloat {
    const char* name;
    float* target;
};
struct NamedColor {
    const char* name;
    Color* target;
};

// A missing or mistyped name leaves its float.
void ReadFloats(const json::Object& properties, std::initializer_list<NamedFloat> fields) {
    for (const NamedFloat& field : fields)
        JsonGetFloat(properties, field.name, *field.target);
}

// The array's numbers into the targets in order, as far as both go; with
// fewer than `minimum` numbers nothing changes.
void ReadNumberList(const json::Object& properties, const char* name, std::initializer_list<float*> targets,
                    size_t minimum = 0) {
    // With the default minimum a short list is still used: "bounds": [5, 6] sets x and y and keeps
    // the w and h already there. Surplus numbers are ignored.
    std::vector<float> numbers;
    if (!JsonGetFloatArray(properties, name, numbers) || numbers.size() < minimum)
        return;
    size_t i = 0;
    for (float* target : targets) {
        if (i == numbers.size())
            break;
        *target = numbers[i++];
    }
}

void ReadBox(const json::Object& properties, const char* name, Box& box, size_t minimum = 0) {
    ReadNumberList(properties, name, {&box.x, &box.y, &box.w, &box.h}, minimum);
}

void ReadColors(const json::Object& properties, std::initializer_list<NamedColor> fields) {
    for (const NamedColor& field : fields) {
        Color& c = *field.target;
        // All four components are required, so a three-number colour is ignored whole instead of
        // being mixed with the old alpha.
        ReadNumberList(properties, field.name, {&c.r, &c.g, &c.b, &c.a}, 4);
    }
}

// The named member when it is an object.
bool CopyObject(const json::Object& properties, const char* name, json::Object& out) {
    const json::UnknownElement* member = properties.Find(name);
    const json::Object* object = member != nullptr ? member->As<json::Object>() : nullptr;
    if (object == nullptr)
        return false;
    // Assigned only on success, so a missing or mistyped member leaves `out` as the caller had it.
    out = *object;
    return true;
}

void ReadState(const json::Object& properties, int& state) {
    int32_t value = 0;
    if (GetJsonInt(properties, "state", value))
        state = value;
}

void ReadAsset(const json::Object& properties, const char* name, cairo_surface_t*& image) {
    // A null result keeps the image the widget already has.
    if (cairo_surface_t* loaded = LoadImage(properties, name))
        image = loaded;
}

void ReadLayerProperties(Layer& layer, const json::Object& properties) {
    ReadNumberList(properties, "bounds", {&layer.x, &layer.y, &layer.w, &layer.h});
    JsonGetString(properties, "id", layer.id);
    JsonGetString(properties, "action", layer.action);
    GetJsonBool(properties, "visible", layer.visible);
}

void ReadLabelProperties(Label& label, const json::Object& properties) {
    ReadLayerProperties(label, properties);
    // Text and face go into the key fields; the label's own text and face are not set here.
    JsonGetString(properties, "text", label.textKey);
    ReadColors(properties, {{"color", &label.color}});
    JsonGetString(properties, "face", label.faceKey);
    ReadFloats(properties, {{"size", &label.size}});
    JsonGetBoolArray(properties, "layout", label.layout);
}

// The selectable's own reading up to, but not including, its initial
// selection, which the caller applies once its class has read what must come
// before it. Returns the "selected" value.
bool ReadSelectableProperties(Selectable& item, const json::Object& properties) {
    ReadLayerProperties(item, properties);
    json::Object labelProperties;
    // The label belongs to the item and is not added to the screen, so it is neither in the layer
    // list nor registered by id.
    if (CopyObject(properties, "label", labelProperties))
        item.label = MakeLabel(labelProperties);
    ReadBox(properties, "image_bounds", item.imageBounds);
    // Runs once the bounds, label and image box are in. Code that moves the item later must call
    // it again, as FillRadioButtonPanel does.
    item.UpdateBounds();
    ReadAsset(properties, "image_bg", item.imageBg);
    ReadAsset(properties, "image_selected", item.imageSelected);
    bool selected = false;
    GetJsonBool(properties, "selected", selected);
    // Only the selector's name is stored here. ParseScreenLayout resolves it for checkboxes and
    // radio buttons when all layers exist.
    JsonGetString(properties, "selector", item.selectorId);
    JsonGetString(properties, "value", item.value);
    return selected;
}

// A panel's columns: a divisor that is not positive, or a quotient that is
// not a finite number an int holds, gives no whole column, so that every
// button starts a row of its own.
int ColumnCount(float panelWidth, float buttonWidth, float padding) {
    const double divisor = static_cast<double>(buttonWidth) + padding;
    // Written as a negation so that NaN is turned away along with zero and negative divisors.
    if (!(divisor > 0))
        return 0;
    // A row of n buttons has n - 1 gaps, so one extra padding is added to the width before
    // dividing. A panel 320 wide with buttons of 100 and padding 10 gives 330 / 110 = 3 columns,
    // whereas 320 / 110 would lose the third.
    const double quotient = (static_cast<double>(padding) + panelWidth) / divisor;
    if (!(quotient >= 1))
        return 0;
    // Converting a double beyond the range of int is undefined, so a larger quotient, infinity
    // included, is capped, which keeps the buttons in one row.
    if (quotient >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(quotient);
}

// The view height a first layer gives: its height truncated, kept to what an
// int holds.
int ViewHeight(float h) {
    const double truncated = std::trunc(static_cast<double>(h));
    // The negated test also catches NaN, which gives the lowest int. An ordinary height just loses
    // its fraction: 480.9 becomes 480.
    if (!(truncated > std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (truncated >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(truncated);
}

// Each entry must begin with the prefix, because the lookup hashes from a fixed offset into the
// string: "screen.splash" is compared as "splash".
constexpr const char* kScreenResources[] = {"screen.bootstrap", "screen.install", "screen.splash",
                                            "screen.interstitial", "screen.options"};
constexpr const char* kFallbackScreenResource = "screen.error";
constexpr size_t kScreenPrefixLength = 7;  // "screen."

}  // namespace

std::unique_ptr<Layer> MakeLayer(const json::Object& properties) {
    auto layer = std::make_unique<Layer>();
    ReadLayerProperties(*layer, properties);
    return layer;
}

std::unique_ptr<Image> MakeImage(const json::Object& properties) {
    auto image = std::make_unique<Image>();
    ReadLayerProperties(*image, properties);
    ReadAsset(properties, "asset", image->image);
    return image;
}

std::unique_ptr<Frame> MakeFrame(const json::Object& properties) {
    auto frame = std::make_unique<Frame>();
    ReadLayerProperties(*frame, properties);
    ReadAsset(properties, "asset", frame->image);
    ReadBox(properties, "box", frame->box);
    return frame;
}

std::unique_ptr<Label> MakeLabel(const json::Object& properties) {
    auto label = std::make_unique<Label>();
    ReadLabelProperties(*label, properties);
    return label;
}

std::unique_ptr<Status> MakeStatus(const json::Object& properties) {
    auto status = std::make_unique<Status>();
    ReadLabelProperties(*status, properties);
    ReadColors(properties, {{"alt_color", &status->altColor}});
    ReadAsset(properties, "image", status->image);
    ReadBox(properties, "image_box", status->imageBox);
    return status;
}

std::unique_ptr<Link> MakeLink(const json::Object& properties) {
    auto link = std::make_unique<Link>();
    ReadLabelProperties(*link, properties);
    ReadColors(properties, {{"hilight_color", &link->hilightColor},
                            {"down_color", &link->downColor},
                            {"visited_color", &link->visitedColor}});
    ReadState(properties, link->state);
    GetJsonBool(properties, "visited", link->visited);
    ReadAsset(properties, "image", link->image);
    ReadBox(properties, "image_box", link->imageBox);
    JsonGetString(properties, "url", link->urlKey);
    return link;
}

std::unique_ptr<Button> MakeButton(const json::Object& properties) {
    auto button = std::make_unique<Button>();
    ReadLayerProperties(*button, properties);
    ReadAsset(properties, "image_disabled", button->imageDisabled);
    ReadAsset(properties, "image_up", button->imageUp);
    ReadAsset(properties, "image_down", button->imageDown);
    ReadAsset(properties, "image_hover", button->imageHover);
    ReadState(properties, button->state);
    // A button reads its text, face and size itself and not through the label reader, so "color"
    // and "layout" have no effect on it.
    JsonGetString(properties, "text", button->textKey);
    JsonGetString(properties, "face", button->faceKey);
    ReadFloats(properties, {{"size", &button->size}});
    ReadColors(properties, {{"text_color_disabled", &button->textColorDisabled},
                            {"text_color_up", &button->textColorUp},
                            {"text_color_down", &button->textColorDown},
                            {"text_color_hover", &button->textColorHover}});
    return button;
}

std::unique_ptr<Progress> MakeProgress(const json::Object& properties) {
    auto progress = std::make_unique<Progress>();
    ReadLayerProperties(*progress, properties);
    ReadAsset(properties, "image_progress_empty", progress->imageEmpty);
    ReadAsset(properties, "image_progress_full", progress->imageFull);
    ReadAsset(properties, "image_progress_lead", progress->imageLead);
    GetJsonDouble(properties, "percent", progress->percent);
    // Both boxes need all four numbers; a shorter list leaves the whole box at its default, unlike
    // "bounds", which may be partial.
    ReadBox(properties, "lead_box", progress->leadBox, 4);
    ReadBox(properties, "bar_range", progress->barRange, 4);
    return progress;
}

std::unique_ptr<ListItem> MakeListItem(const json::Object& properties) {
    auto item = std::make_unique<ListItem>();
    const bool selected = ReadSelectableProperties(*item, properties);
    // The label's normal colour is remembered, and the selected colour read, before SetSelected
    // applies the initial selection. An item without a label keeps the default labelColor.
    if (item->label)
        item->labelColor = item->label->color;
    ReadColors(properties, {{"selected_color", &item->selectedColor}});
    item->SetSelected(selected);
    return item;
}

std::unique_ptr<Checkbox> MakeCheckbox(const json::Object& properties) {
    auto checkbox = std::make_unique<Checkbox>();
    checkbox->SetSelected(ReadSelectableProperties(*checkbox, properties));
    bool checked = false;
    GetJsonBool(properties, "checked", checked);
    // This second call has the last word: "selected": true without "checked" ends in
    // SetSelected(false).
    checkbox->SetSelected(checked);
    return checkbox;
}

std::unique_ptr<RadioButton> MakeRadioButton(const json::Object& properties) {
    auto button = std::make_unique<RadioButton>();
    // The initial selection is applied before a selector is attached, since both ParseScreenLayout
    // and FillRadioButtonPanel attach theirs after this function returns.
    button->SetSelected(ReadSelectableProperties(*button, properties));
    return button;
}

std::unique_ptr<RadioButtonPanel> MakeRadioButtonPanel(const json::Object& properties) {
    auto panel = std::make_unique<RadioButtonPanel>();
    ReadLayerProperties(*panel, properties);
    // The first number is the gap between columns, the second the gap between rows. A single
    // number is ignored.
    ReadNumberList(properties, "padding", {&panel->padding[0], &panel->padding[1]}, 2);
    // Kept as JSON, because the number of buttons is known only when FillRadioButtonPanel gets its
    // codes and runs MakeRadioButton on it for each.
    CopyObject(properties, "radiobutton", panel->buttonTemplate);
    return panel;
}

std::unique_ptr<Selector> MakeSelector(const json::Object& properties) {
    auto selector = std::make_unique<Selector>();
    ReadLayerProperties(*selector, properties);
    GetJsonBool(properties, "multiselect", selector->multiselect);
    return selector;
}

namespace {

// The kinds a layout names, each with its factory.
struct Factory {
    const char* kind;
    std::unique_ptr<Layer> (*make)(const json::Object&);
};

// A pointer to a function returning unique_ptr<Label> does not convert to one returning
// unique_ptr<Layer>, so each factory gets a wrapper with the common signature, and the return
// statement converts the pointer. T must derive from Layer.
template <typename T, std::unique_ptr<T> (*Make)(const json::Object&)>
std::unique_ptr<Layer> Made(const json::Object& properties) {
    return Make(properties);
}

constexpr Factory kFactories[] = {
    {"layer", Made<Layer, MakeLayer>},
    {"image", Made<Image, MakeImage>},
    {"frame", Made<Frame, MakeFrame>},
    {"label", Made<Label, MakeLabel>},
    {"status", Made<Status, MakeStatus>},
    {"link", Made<Link, MakeLink>},
    {"button", Made<Button, MakeButton>},
    {"progress", Made<Progress, MakeProgress>},
    {"listitem", Made<ListItem, MakeListItem>},
    {"checkbox", Made<Checkbox, MakeCheckbox>},
    {"radiobutton", Made<RadioButton, MakeRadioButton>},
    {"radiobuttonpanel", Made<RadioButtonPanel, MakeRadioButtonPanel>},
    {"selector", Made<Selector, MakeSelector>},
};

// The match is exact and case-sensitive. A new kind becomes usable in layouts only once it has an
// entry in the table.
const Factory* FindFactory(const std::string& kind) {
    for (const Factory& factory : kFactories) {
        if (kind == factory.kind)
            return &factory;
    }
    return nullptr;
}

}  // namespace

void ParseScreenLayout(Screen& screen, const std::string& text) {
    json::Object root;
    try {
        // Nothing has been added to the screen yet, so a parse failure leaves it as it was.
        json::Reader::Read(root, text);
    } catch (const json::Exception&) {
        return;
    }
    const json::UnknownElement* member = root.Find("screen");
    const json::Array* elements = member != nullptr ? member->As<json::Array>() : nullptr;
    if (elements == nullptr)
        return;

    // Lives for this call only, so an item can join selectors from the same text but not ones the
    // screen already held. Of two selectors with the same id, the later one wins.
    std::map<std::string, Selector*> selectors;
    std::vector<Selectable*> grouped;  // checkboxes and radio buttons, in layout order
    for (const json::UnknownElement& element : *elements) {
        const json::Object* object = element.As<json::Object>();
        if (object == nullptr || object->empty())
            continue;
        // Only the first member counts. In {"label": {"id": "title"}} its name, "label", picks the
        // factory and its value holds the properties; further members are ignored.
        const json::Object::Member& first = *object->begin();
        const json::Object* properties = first.element.As<json::Object>();
        if (properties == nullptr)
            continue;
        const Factory* factory = FindFactory(first.name);
        if (factory == nullptr)
            continue;
        // The factory has already read the id, which Add needs to register the layer. Add returns
        // a plain Layer pointer here, hence the casts that follow.
        Layer* layer = screen.Add(factory->make(*properties));
        if (auto* selector = dynamic_cast<Selector*>(layer))
            selectors[selector->id] = selector;
        else if (dynamic_cast<Checkbox*>(layer) != nullptr || dynamic_cast<RadioButton*>(layer) != nullptr)
            grouped.push_back(static_cast<Selectable*>(layer));
    }

    // A separate pass lets an item stand before its selector in the layout. Items join in layout
    // order, after their own initial selection was applied.
    for (Selectable* item : grouped) {
        if (item->selectorId.empty())
            continue;
        auto it = selectors.find(item->selectorId);
        if (it == selectors.end()) {
            ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelError)
                << "Reference to undefined selector id: " << item->selectorId;
            continue;
        }
        item->SetSelector(it->second);
    }
}

void FillRadioButtonPanel(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& codes,
                          const std::map<std::string, std::string>& names) {
    // The grid below takes its measurements from the first button, so there must be at least one.
    if (codes.empty())
        return;
    std::vector<RadioButton*> buttons;
    buttons.reserve(codes.size());
    for (const std::string& code : codes) {
        std::unique_ptr<RadioButton> made = MakeRadioButton(panel.buttonTemplate);
        // The button keeps the address of a member of the panel, so the panel must stay in place
        // for as long as the button uses it.
        made->selector = &panel.panelSelector;
        made->value = code;
        if (made->label) {
            auto name = names.find(code);
            made->label->textKey = name != names.end() ? name->second : code;
        }
        // Registered under the code alone, whatever id the template gives.
        std::string templateId = std::move(made->id);
        // Add registers any id it finds, and all these buttons share the template's, so it is
        // blanked during the call and given back afterwards. The explicit clear is needed because
        // a moved-from string has unspecified contents.
        made->id.clear();
        RadioButton* button = screen.Add(std::move(made));
        button->id = std::move(templateId);
        // Replaces whatever was registered under this code. With a repeated code both buttons stay
        // on the screen, but Find reaches only the later one.
        screen.ids[code] = button;
        buttons.push_back(button);
    }

    // The buttons share one template, so the first one's size serves for the whole grid.
    const float bw = buttons.front()->w;
    const float bh = buttons.front()->h;
    const int columns = ColumnCount(panel.w, bw, panel.padding[0]);
    float x = panel.x;
    float y = panel.y;
    int inRow = 0;
    for (RadioButton* button : buttons) {
        button->x = x;
        button->y = y;
        button->UpdateBounds();
        ++inRow;
        // With three columns, panel.x 20, buttons of 100 by 30 and padding 10 and 5, the buttons
        // stand at x 20, 130 and 240; the third wraps, and the next starts at x 20, 35 lower. With
        // 0 or 1 columns each button wraps.
        if (inRow < columns) {
            x += panel.padding[0] + bw;
        } else {
            x = panel.x;
            y += panel.padding[1] + bh;
            inRow = 0;
        }
    }
}

void ConvertToViewCoordinates(Screen& screen) {
    if (screen.layers.empty())
        return;
    Layer* first = screen.layers.front();
    const int height = ViewHeight(first->h);
    // The box is flipped inside the frame using its untruncated height: in a frame 400 high, a box
    // at y 0 and 30 high moves to 370. Repeating the step would undo it, so convert a screen only
    // once.
    if (auto* frame = dynamic_cast<Frame*>(first))
        frame->box.y = frame->h - frame->box.y - frame->box.h;
    // Starts at 1 because the first layer stands for the view itself and its own bounds stay
    // unflipped.
    for (size_t i = 1; i < screen.layers.size(); ++i)
        screen.layers[i]->FlipY(height);
}

const char* GetScreenResourceName(const std::string& name) {
    // The name is hashed whole, without stripping a prefix, so callers pass "options" and not
    // "screen.options".
    const uint32_t hash = Corvanth::Util::HashFnv1a32(static_cast<const void*>(name.data()), name.size());
    for (const char* resource : kScreenResources) {
        // The table's own string is returned, so the result does not depend on the lifetime of
        // `name`.
        if (Corvanth::Util::HashFnv1a32(resource + kScreenPrefixLength) == hash)
            return resource;
    }
    return kFallbackScreenResource;
}

}  // namespace ui
