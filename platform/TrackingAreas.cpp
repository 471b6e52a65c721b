#include "platform/TrackingAreas.h"

namespace zn::platform {

int TrackingAreas::Add(Rect rect) {
    areas_.push_back({nextId_, rect, false});
    return nextId_++;
}

void TrackingAreas::Clear() {
    areas_.clear();
}

void TrackingAreas::PointerAt(Point p, ViewDelegate& view) {
    Update(&p, view);
}

void TrackingAreas::PointerLeft(ViewDelegate& view) {
    Update(nullptr, view);
}

void TrackingAreas::Update(const Point* p, ViewDelegate& view) {
    // The delegate may add or clear rectangles from its callbacks: work on the
    // ids decided before any callback runs.
    std::vector<int> exits, enters;
    for (Area& area : areas_) {
        const bool inside = p && area.rect.Contains(*p);
        if (inside == area.inside)
            continue;
        area.inside = inside;
        (inside ? enters : exits).push_back(area.id);
    }
    for (int id : exits)
        view.MouseExited(id);
    for (int id : enters)
        view.MouseEntered(id);
}

}  // namespace zn::platform
