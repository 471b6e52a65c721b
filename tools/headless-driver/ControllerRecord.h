// The headless controller's record: one JSON line per controller call, each
// with the process id, appended to a file that several processes (a run and
// the copies it starts) may share; the last line of a process is its exit
// status. tools/headless-driver/README.md gives the format.
//
// Any thread may append; each line goes out in one write. A record without a
// path writes nothing.
#pragma once

#include <mutex>
#include <string>

#include "json/Elements.h"

namespace zn::headless {

class ControllerRecord {
  public:
    // Appends to `path` (created 0666 as the umask leaves it); "" records nothing.
    explicit ControllerRecord(const std::string& path);
    ~ControllerRecord();
    ControllerRecord(const ControllerRecord&) = delete;
    ControllerRecord& operator=(const ControllerRecord&) = delete;

    // {"pid":<pid>,"call":<call>, ...fields}
    void Call(const char* call, json::Object fields = {});
    // {"pid":<pid>,"exit":<status>}
    void Exit(int status);

  private:
    void Append(const json::Object& line);

    std::mutex mutex_;
    int fd_ = -1;
};

}  // namespace zn::headless
