// Tracking rectangles for a window system that has none: the list of a
// window's rectangles and which of them hold the pointer. Each pointer report
// compares inside and outside for every rectangle, sends all exits before any
// enter (the interface keeps a single hovered element), and leaving the window
// exits every rectangle the pointer was in. Both window backends use it.
//
// Owned by its window; main thread only.
#pragma once

#include <vector>

#include "platform/WindowLayer.h"

namespace zn::platform {

class TrackingAreas {
  public:
    int Add(Rect rect);
    void Clear();
    // The pointer is at `p` inside the window.
    void PointerAt(Point p, ViewDelegate& view);
    // The pointer left the window.
    void PointerLeft(ViewDelegate& view);
    size_t size() const { return areas_.size(); }

  private:
    struct Area {
        int id;
        Rect rect;
        bool inside;
    };
    void Update(const Point* p, ViewDelegate& view);

    std::vector<Area> areas_;
    int nextId_ = 1;
};

}  // namespace zn::platform
