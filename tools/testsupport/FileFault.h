// A file-stack fault layer for tests: pushed on top of the global file stack,
// it answers chosen operations with a chosen result, error code and value, as
// a full disk or a refused folder would, and hands every other operation to the
// layer below untouched.
//
// One fault layer at a time: the object pushes its layer when it is made and
// pops it when it goes away (it must still be the top then). Its rules are
// fixed at construction. Any thread may run file operations through it while
// it is pushed; the hit count may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zn::test {

struct FileFault {
    uint32_t op;           // the operation code (Corvanth::File::Op)
    std::string pathPart;  // applies when the operation's path contains this; "" = any path
    bool result = false;   // the answer of the operation
    int code = 0;          // the last error left on the calling thread; 0 leaves it alone
    // The operation's value answer (GetFreeSpace's byte count, for one); none
    // leaves it alone.
    std::optional<uint64_t> value = std::nullopt;
};

class FileFaultLayer {
  public:
    explicit FileFaultLayer(std::vector<FileFault> faults);
    ~FileFaultLayer();
    FileFaultLayer(const FileFaultLayer&) = delete;
    FileFaultLayer& operator=(const FileFaultLayer&) = delete;

    // How many operations a fault answered so far.
    int Hits() const;
};

}  // namespace zn::test
