// A recording "xdg-open" put first on PATH for the life of the object: each
// run appends its argument count and then its arguments, one per line, to a
// file of its folder, and exits with the code set by ExitWith (0 at first).
// The folder belongs to the unprivileged user, so that a child dropped to
// 65534 can run the stand-in (root opens no browser).
//
// For tests only; PATH changes for the whole process, so threads that start
// programs must not run while the object is made or goes away.
#pragma once

#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

class BrowserStandIn {
  public:
    BrowserStandIn();
    ~BrowserStandIn();
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    void ExitWith(int code);
    // One entry per run, with the arguments it was given.
    std::vector<std::vector<std::string>> Calls() const;

  private:
    TempDir dir_;
    std::string oldPath_;
};

}  // namespace zn::test
