// The window layer tests' view: writes down what it is told, in view
// coordinates, and paints opaque rectangles given in bottom-left view
// coordinates (one red box unless the test sets others); the rest of the view
// stays transparent.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

#include "platform/WindowLayer.h"

namespace zn::platform::test {

class RecordingView : public ViewDelegate {
  public:
    struct Box {
        Rect rect;
        double r, g, b;
    };
    std::vector<Box> boxes{{{10, 20, 30, 40}, 1, 0, 0}};
    std::vector<std::string> events;
    int draws = 0;

    void Draw(cairo_t* cr, double viewHeight) override {
        ++draws;
        for (const Box& box : boxes) {
            cairo_set_source_rgb(cr, box.r, box.g, box.b);
            cairo_rectangle(cr, box.rect.x, viewHeight - box.rect.y - box.rect.height, box.rect.width,
                            box.rect.height);
            cairo_fill(cr);
        }
    }
    void MouseDown(Point p) override { Add("down", p); }
    void MouseDragged(Point p) override { Add("drag", p); }
    void MouseUp(Point p) override { Add("up", p); }
    void MouseEntered(int id) override { events.push_back("enter " + std::to_string(id)); }
    void MouseExited(int id) override { events.push_back("exit " + std::to_string(id)); }
    bool KeyDown(Key key) override {
        events.push_back(key == Key::kReturn ? "return" : "enter");
        return true;
    }
    void CloseRequested() override { events.push_back("close"); }

  private:
    void Add(const char* what, Point p) {
        events.push_back(std::string(what) + " " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    }
};

}  // namespace zn::platform::test
