// The widget kit: a small retained-mode widget set. A layer has bounds, a
// visibility, an id the screen finds it by and an action name the controller
// binds; each kind draws itself through ui/Drawing.h, localises its texts
// through the resolvers (ui/Resolvers.h), tracks press and hover, and reports
// clicks and selection changes through the callbacks the controller sets.
//
// Coordinates are the view's, origin bottom-left, once a screen is loaded;
// FlipY turns layout (top-left) positions into them. Fields are public: the
// layout loader fills them and the controller updates them.
//
// Ownership: a screen owns its layers (ui/Screen.h); a selectable owns its
// label; images belong to the image cache; a selector only points at its
// members. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/Elements.h"
#include "ui/Drawing.h"

namespace ui {

class Layer {
  public:
    Layer() = default;
    explicit Layer(std::string layerId) : id(std::move(layerId)) {}
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Half-open: [x, x + w) by [y, y + h).
    virtual bool HitTest(float px, float py) const;
    virtual void Draw(const DrawContext& context) {}
    virtual void Localize() {}
    virtual bool IsInteractive() const { return true; }
    virtual void Activate() {}
    // Press, release, drag, enter and exit at a view point. A release on the
    // layer that was pressed activates it.
    virtual void MouseDown(float px, float py);
    virtual void MouseUp(float px, float py);
    virtual void MouseDrag(float px, float py) {}
    virtual void MouseEnter(float px, float py);
    virtual void MouseExit(float px, float py);
    // Whether the window tracks the pointer's entering and leaving the layer.
    virtual bool WantsTrackingArea() const { return false; }
    // From layout coordinates (y down) in a view `height` high.
    virtual void FlipY(int height);

    Box bounds() const { return Box{x, y, w, h}; }

    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool visible = true;
    std::string id;
    std::string action;
    bool pressed = false;
    bool hover = false;
};

class Image : public Layer {
  public:
    using Layer::Layer;
    // The whole image scaled into the bounds.
    void Draw(const DrawContext& context) override;
    bool IsInteractive() const override { return false; }

    cairo_surface_t* image = nullptr;
};

// An image with a drag area, such as a window's title strip.
class Frame : public Image {
  public:
    using Image::Image;
    // Inside the bounds and inside `box`.
    bool HitTest(float px, float py) const override;
    bool IsInteractive() const override { return true; }
    void MouseDrag(float px, float py) override;

    Box box;
    std::function<void(float, float)> dragCallback;
};

class Label : public Layer {
  public:
    using Layer::Layer;
    void Draw(const DrawContext& context) override;
    // The text from `textKey` when it is not empty; the face from `faceKey`,
    // else the current default face.
    void Localize() override;
    bool IsInteractive() const override { return false; }

    std::string textKey;
    std::string text;  // what is shown
    Color color;
    std::string faceKey;
    std::string face;  // what is drawn with
    float size = 0;
    LayoutFlags layout;
};

// A label that can switch to an alternate look: its own colour, and an icon
// before the text.
class Status : public Label {
  public:
    using Label::Label;
    void Draw(const DrawContext& context) override;

    bool alternate = false;
    cairo_surface_t* image = nullptr;
    Color altColor;
    Box imageBox;
};

class Link : public Label {
  public:
    enum State : int { kNormal = 1, kPressed = 2, kHilighted = 4 };
    using Label::Label;
    // Coloured by state; with an image, the image follows the text.
    void Draw(const DrawContext& context) override;
    // As a label, and the url from `urlKey` when it is not empty.
    void Localize() override;
    bool IsInteractive() const override { return true; }
    // The click callback when set, else the url opens in the browser.
    void Activate() override;
    void MouseDown(float px, float py) override;
    void MouseUp(float px, float py) override;
    void MouseEnter(float px, float py) override;
    void MouseExit(float px, float py) override;
    bool WantsTrackingArea() const override { return true; }
    // Also flips the image box within the link's own height.
    void FlipY(int height) override;

    Color hilightColor;
    Color downColor;
    Color visitedColor;
    int state = kNormal;
    bool visited = false;
    std::function<void(Link*)> clickCallback;
    cairo_surface_t* image = nullptr;
    Box imageBox;
    std::string urlKey;
    std::string url;  // what opens
};

class Button : public Layer {
  public:
    enum State : int { kDisabled = 1, kUp = 2, kDown = 4, kHover = 8 };
    using Layer::Layer;
    // The state's image in the bounds, the text over it clipped and centred
    // both ways.
    void Draw(const DrawContext& context) override;
    void Localize() override;
    bool IsInteractive() const override { return true; }
    void Activate() override;
    // A disabled button ignores all four.
    void MouseDown(float px, float py) override;
    void MouseUp(float px, float py) override;
    void MouseEnter(float px, float py) override;
    void MouseExit(float px, float py) override;
    bool WantsTrackingArea() const override { return true; }

    int state = kDisabled;
    std::function<void(Button*)> clickCallback;
    std::string textKey;
    std::string text;
    std::string faceKey;
    std::string face;
    float size = 0;
    Color textColorUp;
    Color textColorDown;
    Color textColorHover;
    Color textColorDisabled;
    cairo_surface_t* imageUp = nullptr;
    cairo_surface_t* imageHover = nullptr;
    cairo_surface_t* imageDown = nullptr;
    cairo_surface_t* imageDisabled = nullptr;
};

// A bar that reveals its full image from the left as `percent` grows, with a
// lead piece at the fill's end.
class Progress : public Layer {
  public:
    using Layer::Layer;
    void Draw(const DrawContext& context) override;

    double percent = 0;  // 0 to 1
    Box leadBox;
    Box barRange;
    cairo_surface_t* imageEmpty = nullptr;
    cairo_surface_t* imageFull = nullptr;
    cairo_surface_t* imageLead = nullptr;
};

class Selector;

// A widget that can be selected, alone or in a selector's group.
class Selectable : public Layer {
  public:
    using Layer::Layer;
    // The background image, the selected image when selected, then the label.
    void Draw(const DrawContext& context) override;
    void Localize() override;
    // Also flips the image bounds and the label, which UpdateBounds made
    // absolute.
    void FlipY(int height) override;
    // Nothing when unchanged; else the change callback, then the selector.
    virtual void SetSelected(bool value);
    // Joins the selector's group (nothing when it is the same one).
    void SetSelector(Selector* group);
    // Moves the image bounds and the label by the position, then grows the
    // bounds to cover both.
    void UpdateBounds();

    std::string value;
    std::string selectorId;
    Box imageBounds;
    std::function<void(Selectable*)> changeCallback;
    Selector* selector = nullptr;
    cairo_surface_t* imageBg = nullptr;
    cairo_surface_t* imageSelected = nullptr;
    std::unique_ptr<Label> label;
    bool selected = false;
};

// A line of a list: selects itself, and shows its label in another colour
// while selected.
class ListItem : public Selectable {
  public:
    using Selectable::Selectable;
    void Activate() override;
    void SetSelected(bool value) override;

    Color labelColor;  // the label's colour as loaded
    Color selectedColor;
};

class Checkbox : public Selectable {
  public:
    using Selectable::Selectable;
    // Toggles.
    void Activate() override;
};

class RadioButton : public Selectable {
  public:
    using Selectable::Selectable;
    // Selects itself; a selected one stays selected.
    void Activate() override;
};

// A group of selectables: single-select unless `multiselect`. It has no size,
// so it is never hit.
class Selector : public Layer {
  public:
    using Layer::Layer;
    // Keeps `selectedItems` in selection order; a single-select group
    // deselects the earlier items before it reports the new one.
    void OnSelectionChanged(Selectable* member);
    // Adds a member once; one loaded as selected joins the selection.
    void Add(Selectable* member);

    std::function<void(Selectable*)> changeCallback;
    bool multiselect = false;
    std::vector<Selectable*> members;
    std::vector<Selectable*> selectedItems;
};

// The place and template of radio buttons made at load time.
class RadioButtonPanel : public Layer {
  public:
    using Layer::Layer;
    bool IsInteractive() const override { return false; }

    json::Object buttonTemplate;  // the layout object of the buttons it makes
    Selector panelSelector;
    float padding[2] = {0, 0};  // horizontal, vertical
};

}  // namespace ui
