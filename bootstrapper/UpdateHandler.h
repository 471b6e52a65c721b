// Downloads and extracts the Agent. Empty until the Agent steps land: the
// Bootstrap owns one so that its construction and destruction order holds.
// Made and destroyed on the main thread.
#pragma once

#include <memory>

namespace Bootstrapper {

class GuiController;
class Locator;

class UpdateHandler {
  public:
    UpdateHandler(GuiController* gui, std::shared_ptr<Locator> locator)
        : gui_(gui), locator_(std::move(locator)) {}

  private:
    GuiController* gui_;
    std::shared_ptr<Locator> locator_;
};

}  // namespace Bootstrapper
