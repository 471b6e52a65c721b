/*
 * Drawing walks the layer list forwards and hit testing walks it backwards, so the layer painted
 * last is offered an event first. A press or an entry stores the layer it finds. The matching
 * drag, release or exit then goes to the stored layer without a new hit test, and a release with
 * nothing stored looks under the pointer instead.
 */
#include "ui/Screen.h"

namespace ui {

void Screen::Localize() {
    for (Layer* layer : layers)
        layer->Localize();
}

void Screen::Draw(const DrawContext& context) const {
    for (Layer* layer : layers) {
        if (layer->visible)
            layer->Draw(context);
    }
}

Layer* Screen::Eligible(float x, float y) const {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        Layer* layer = *it;
        if (layer->visible && layer->IsInteractive() && layer->HitTest(x, y))
            return layer;
    }
    return nullptr;
}

void Screen::MouseDown(float x, float y) {
    Layer* layer = Eligible(x, y);
    if (layer == nullptr)
        return;
    captured = layer;
    layer->MouseDown(x, y);
}

void Screen::MouseUp(float x, float y) {
    if (captured != nullptr) {
        Layer* layer = captured;
        // Cleared before the call, so the layer's handler already sees a screen without a capture.
        captured = nullptr;
        layer->MouseUp(x, y);
    } else if (Layer* layer = Eligible(x, y)) {
        layer->MouseUp(x, y);
    }
}

void Screen::MouseEntered(float x, float y) {
    Layer* layer = Eligible(x, y);
    if (layer == nullptr)
        return;
    hovered = layer;
    layer->MouseEnter(x, y);
}

void Screen::MouseExited(float x, float y) {
    if (hovered == nullptr)
        return;
    Layer* layer = hovered;
    hovered = nullptr;
    layer->MouseExit(x, y);
}

void Screen::MouseDragged(float x, float y) {
    if (captured != nullptr)
        captured->MouseDrag(x, y);
}

}  // namespace ui
