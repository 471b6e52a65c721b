/*
 * Turns pointer events into widget state, state into drawing, and clicks into callbacks. The base
 * layer keeps the press and hover flags and activates on a release inside; links and buttons keep
 * a drawn state beside them. Selectables change their selection and tell their selector, which may
 * deselect others through the same virtual call. For selectables, UpdateBounds has to make
 * positions absolute before FlipY converts them, and Localize fills the text and face that Draw
 * reads.
 */
#include "ui/Layer.h"

#include <algorithm>

#include "core/net/DownloadURL.h"
#include "ui/Resolvers.h"

namespace ui {
namespace {

const LayoutFlags kButtonLayout = {true, true, true};  // clip, centre, vertical centre

void LocalizeText(const std::string& textKey, std::string& text, const std::string& faceKey,
                  std::string& face) {
    // An empty text key keeps the present text, but the face is set again every time, so a call
    // after a language change picks up the new default face.
    ResolveInto(GetTextResolver(), textKey, text);
    face = faceKey.empty() ? DefaultFace() : faceKey;
}

}  // namespace

bool Layer::HitTest(float px, float py) const {
    // With x = 10 and w = 20, a point at 10 hits and one at 30 does not, so layers that touch
    // share no point and one without size is never hit.
    return px >= x && px < x + w && py >= y && py < y + h;
}

void Layer::MouseDown(float, float) {
    if (IsInteractive())
        pressed = true;
}

void Layer::MouseUp(float px, float py) {
    // Activate runs while pressed is still set, and pressed is written after it, so a click
    // callback must not destroy this layer. A release outside only ends the press.
    if (IsInteractive() && HitTest(px, py) && pressed)
        Activate();
    pressed = false;
}

void Layer::MouseEnter(float, float) {
    if (IsInteractive())
        hover = true;
}

void Layer::MouseExit(float, float) {
    hover = false;
}

void Layer::FlipY(int height) {
    // Subtracting h moves the reference from the top edge to the bottom one: y = 20 and h = 30 in
    // a view 600 high give 550. A second call would undo the first.
    y = static_cast<float>(height) - y - h;
}

void Image::Draw(const DrawContext& context) {
    DrawImage(context, image, x, y, w, h);
}

bool Frame::HitTest(float px, float py) const {
    if (!Layer::HitTest(px, py))
        return false;
    // The box is compared with the view point directly, so it holds view coordinates, not offsets
    // from the frame's corner.
    return px >= box.x && px < box.x + box.w && py >= box.y && py < box.y + box.h;
}

void Frame::MouseDrag(float px, float py) {
    if (dragCallback)
        dragCallback(px, py);
}

void Label::Draw(const DrawContext& context) {
    DrawText(context, text.c_str(), face.c_str(), size, color, bounds(), layout, false);
}

void Label::Localize() {
    LocalizeText(textKey, text, faceKey, face);
}

void Status::Draw(const DrawContext& context) {
    if (!alternate) {
        Label::Draw(context);
        return;
    }
    Box rect = bounds();
    if (image != nullptr) {
        DrawImagePart(context, image, Box{x, y + imageBox.y, imageBox.w, imageBox.h},
                      Box{0, 0, imageBox.w, imageBox.h});
        // An icon 16 wide moves the text right by 20 and narrows it by 20, which keeps its right
        // edge in place.
        rect.x += imageBox.w + 4;
        rect.w -= imageBox.w + 4;
    }
    DrawText(context, text.c_str(), face.c_str(), size, altColor, rect, layout, false);
}

void Link::Draw(const DrawContext& context) {
    // The visited colour shows only in the normal state; highlight and press both win over it.
    const Color& shown = state == kHilighted ? hilightColor
                         : state == kPressed ? downColor
                         : visited           ? visitedColor
                                             : color;
    if (image != nullptr)
        DrawTextWithImage(context, text.c_str(), face.c_str(), size, shown, bounds(), layout, image,
                          imageBox);
    else
        DrawText(context, text.c_str(), face.c_str(), size, shown, bounds(), layout, false);
}

void Link::Localize() {
    Label::Localize();
    ResolveInto(GetTextResolver(), urlKey, url);
}

void Link::Activate() {
    if (clickCallback)
        clickCallback(this);
    else
        Corvanth::URL::OpenInBrowser(url.c_str());  // a browser that fails to start changes nothing here
}

void Link::MouseDown(float px, float py) {
    Layer::MouseDown(px, py);
    state = kPressed;
}

void Link::MouseUp(float px, float py) {
    Layer::MouseUp(px, py);
    state = hover ? kHilighted : kNormal;
}

// The hover flag stays as it is, so a link released under the pointer shows
// its normal colour until the pointer leaves and comes back.
void Link::MouseEnter(float, float) {
    state = kHilighted;
}

void Link::MouseExit(float, float) {
    // A press dragged off the link keeps its pressed colour until the release.
    if (!pressed)
        state = kNormal;
}

void Link::FlipY(int height) {
    Layer::FlipY(height);
    // The box is relative to the link, so it flips within h, not the view: at 4 and 10 high in a
    // link of 30, it moves to 16.
    imageBox.y = h - imageBox.y - imageBox.h;
}

void Button::Draw(const DrawContext& context) {
    cairo_surface_t* image = imageDisabled;
    const Color* textColor = &textColorDisabled;
    switch (state) {
        case kHover:
            image = imageHover;
            textColor = &textColorHover;
            break;
        case kDown:
            image = imageDown;
            textColor = &textColorDown;
            break;
        case kUp:
            image = imageUp;
            textColor = &textColorUp;
            break;
        default:
            break;
    }
    DrawImage(context, image, x, y, w, h);
    if (!text.empty())
        DrawText(context, text.c_str(), face.c_str(), size, *textColor, bounds(), kButtonLayout, false);
}

void Button::Localize() {
    LocalizeText(textKey, text, faceKey, face);
}

void Button::Activate() {
    if (clickCallback)
        clickCallback(this);
}

void Button::MouseDown(float px, float py) {
    if (state == kDisabled)
        return;
    Layer::MouseDown(px, py);
    state = kDown;
}

void Button::MouseUp(float px, float py) {
    if (state == kDisabled)
        return;
    Layer::MouseUp(px, py);
    // The base call leaves hover alone, so a release after the pointer has left ends in kUp, not
    // kHover.
    state = hover ? kHover : kUp;
}

void Button::MouseEnter(float px, float py) {
    if (state == kDisabled)
        return;
    Layer::MouseEnter(px, py);
    state = kHover;
}

void Button::MouseExit(float px, float py) {
    if (state == kDisabled)
        return;
    Layer::MouseExit(px, py);
    if (!pressed)
        state = kUp;
}

void Progress::Draw(const DrawContext& context) {
    DrawImage(context, imageEmpty, x, y, w, h);
    // Written as a negation so that NaN, too, shows only the empty bar.
    if (!(percent > 0))
        return;
    // The fill is measured from the layer's left edge, so it includes the bar's offset: percent
    // 0.5 with barRange.x = 10 and barRange.w = 200 gives 110, capped at w.
    const float fill = std::min(static_cast<float>(percent * barRange.w + barRange.x), w);
    DrawImagePart(context, imageFull, Box{x, y, fill, h}, Box{0, 0, fill, h});
    if (percent >= 1)
        return;
    // The lead follows the fill; near the bar's start its left part is cut.
    const float start = std::max(barRange.x, fill + leadBox.x);
    // With leadBox.x = -8, leadBox.w = 16 and barRange.x = 10, a fill of 110 starts the lead at
    // 102 with its full width 16. A fill of 12 starts it at 10 with width 10, and the source then
    // begins at 6.
    const float width = leadBox.x + leadBox.w + fill - start;
    DrawImagePart(context, imageLead, Box{x + start, y + leadBox.y + barRange.y, width, leadBox.h},
                  Box{leadBox.w - width, 0, width, leadBox.h});
}

void Selectable::Draw(const DrawContext& context) {
    if (imageBg != nullptr)
        DrawImage(context, imageBg, imageBounds.x, imageBounds.y, imageBounds.w, imageBounds.h);
    if (imageSelected != nullptr && selected)
        DrawImage(context, imageSelected, imageBounds.x, imageBounds.y, imageBounds.w, imageBounds.h);
    if (label)
        label->Draw(context);
}

void Selectable::Localize() {
    if (label)
        label->Localize();
}

void Selectable::FlipY(int height) {
    Layer::FlipY(height);
    imageBounds.y = static_cast<float>(height) - imageBounds.y - imageBounds.h;
    if (label)
        label->FlipY(height);
}

void Selectable::SetSelected(bool value) {
    if (selected == value)
        return;
    // Stored before the callbacks run, so one that sets the same value again returns at once
    // instead of recursing.
    selected = value;
    if (changeCallback)
        changeCallback(this);
    if (selector != nullptr)
        selector->OnSelectionChanged(this);
}

void Selectable::SetSelector(Selector* group) {
    if (selector == group)
        return;
    selector = group;
    if (group != nullptr)
        group->Add(this);
}

void Selectable::UpdateBounds() {
    // Call once, before FlipY: a second call would add the position again. With x = 10, an image
    // at 5 and 20 wide moves to 15 and ends at 35, so w becomes at least 25.
    imageBounds.x += x;
    imageBounds.y += y;
    float right = std::max(x + w, imageBounds.x + imageBounds.w);
    float top = std::max(y + h, imageBounds.y + imageBounds.h);
    if (label) {
        label->x += x;
        label->y += y;
        right = std::max(right, label->x + label->w);
        top = std::max(top, label->y + label->h);
    }
    w = right - x;
    h = top - y;
}

void ListItem::Activate() {
    if (!selected)
        SetSelected(true);
}

void ListItem::SetSelected(bool value) {
    if (selected == value)
        return;
    Selectable::SetSelected(value);
    // Reads the member, not the argument, so the colour still fits if a callback changed the
    // selection again meanwhile. Callbacks run before this and see the old colour.
    if (label)
        label->color = selected ? selectedColor : labelColor;
}

void Checkbox::Activate() {
    SetSelected(!selected);
}

void RadioButton::Activate() {
    if (!selected)
        SetSelected(true);
}

void Selector::OnSelectionChanged(Selectable* member) {
    if (member->selected) {
        if (!multiselect) {
            // Each deselection calls back into this function and removes its
            // item from selectedItems, so the list is never iterated: items are
            // taken off its end one at a time.
            while (!selectedItems.empty()) {
                Selectable* earlier = selectedItems.back();
                selectedItems.pop_back();
                // The item is already off the list, so its nested report finds nothing to erase
                // but still reaches changeCallback; listeners hear the deselection before the new
                // selection.
                earlier->SetSelected(false);
            }
        }
        selectedItems.push_back(member);
    } else {
        auto it = std::find(selectedItems.begin(), selectedItems.end(), member);
        if (it != selectedItems.end())
            selectedItems.erase(it);
    }
    if (changeCallback)
        changeCallback(member);
}

void Selector::Add(Selectable* member) {
    if (std::find(members.begin(), members.end(), member) != members.end())
        return;
    members.push_back(member);
    // An unselected member leaves the selection as it was but is still reported to changeCallback;
    // a selected one joining a single-select group deselects the earlier one.
    OnSelectionChanged(member);
}

}  // namespace ui
