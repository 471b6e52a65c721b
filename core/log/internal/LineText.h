// The text form of a record, built into a caller's string so that a thread can
// reuse one buffer for all its lines. Used by the dispatcher and the sinks of
// this folder only. A pure function of its arguments; any thread.
#pragma once

#include <string>

namespace zntv::log {
struct Entry;
}

namespace zntv::log::internal {

// Appends "L <time> [<source>] {<thread>} <message>[ (<file>:<line>)]" to `out`
// (no line end).
void AppendTextForm(std::string& out, const Entry& entry);

}  // namespace zntv::log::internal
