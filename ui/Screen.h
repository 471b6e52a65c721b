// A screen: the layers of one layout in drawing order (the first at the
// bottom), found by id, localised together, and the target of the view's
// mouse events, which go to the topmost visible interactive layer under the
// pointer. A press captures its layer until the release, so a click
// activates a layer only when both land on it.
//
// A screen owns its layers for its whole life. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/Layer.h"
#include "ui/Resolvers.h"

namespace ui {

class Screen {
  public:
    explicit Screen(std::string screenName) : name(std::move(screenName)) {}
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Takes the layer, puts it on top and, when it has an id, registers it
    // under that id (replacing an earlier layer of the same id); returns it
    // for the caller to fill in.
    template <typename T>
    T* Add(std::unique_ptr<T> layer) {
        T* raw = layer.get();
        owned_.push_back(std::move(layer));
        layers.push_back(raw);
        if (!raw->id.empty())
            ids[raw->id] = raw;
        return raw;
    }
    // The layer registered under `id` when it is of kind T; null for a
    // missing id or another kind.
    template <typename T>
    T* Find(const std::string& layerId) const {
        auto it = ids.find(layerId);
        return it == ids.end() ? nullptr : dynamic_cast<T*>(it->second);
    }
    // Localises every layer, in list order.
    void Localize();
    // Draws the visible layers, bottom first.
    void Draw(const DrawContext& context) const;

    // The view's mouse events, at view points.
    void MouseDown(float x, float y);
    void MouseUp(float x, float y);
    void MouseEntered(float x, float y);
    void MouseExited(float x, float y);
    void MouseDragged(float x, float y);

    Layer* captured = nullptr;  // pressed, until the release
    Layer* hovered = nullptr;   // entered, until the exit
    std::vector<Layer*> layers;
    std::map<std::string, Layer*> ids;
    std::string name;  // "screen." and the screen's name

  private:
    // The topmost visible, interactive layer hit at the point; null when none.
    Layer* Eligible(float x, float y) const;

    std::vector<std::unique_ptr<Layer>> owned_;
};

}  // namespace ui
