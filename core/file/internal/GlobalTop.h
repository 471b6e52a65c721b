// For the file API's flat functions (File.cpp) only: a counted reference to the
// global top for one call, lent from the references the calling thread keeps
// (FileStack.cpp), so that a call on an unchanged top takes no lock and changes
// no count shared with other threads. Dispatch on `get()`: the slot is the
// call's entry stack. One thread, one scope: made and ended on the same thread.
#pragma once

#include "core/file/FileStack.h"

namespace Corvanth::File {

class GlobalTopReference {
  public:
    GlobalTopReference();
    ~GlobalTopReference();
    GlobalTopReference(const GlobalTopReference&) = delete;
    GlobalTopReference& operator=(const GlobalTopReference&) = delete;
    FileStackLayer** get() { return &layer_; }

  private:
    FileStackLayer* layer_;  // the slot the call runs on
    FileStackLayer* taken_;  // what it was given
    bool lent_;              // taken from the thread's own references
};

}  // namespace Corvanth::File
