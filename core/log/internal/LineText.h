// The text form of a record, built into a caller's string so that a thread can
// reuse one buffer for all its lines. Used by the dispatcher and the sinks of
// this folder only. A pure function of its arguments; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zntv::log {
struct Entry;
}

namespace zntv::log::internal {

// Appends "L <time> [<source>] {<thread>} <message>[ (<file>:<line>)]" to `out`
// (no line end).
void AppendTextForm(std::string& out, const Entry& entry);

// Writes the text form and "\n" at the start of `storage` and returns them.
// `storage` is a reusable buffer: its size only grows, and what lies beyond
// the line is left over from earlier ones.
std::string_view PutLine(std::string& storage, const Entry& entry);

}  // namespace zntv::log::internal
