// Reads JSON text into the document model (json/Elements.h).
//
// The text is exactly the bytes given: it need not be NUL-terminated, and
// nothing past its end is read. It must be one JSON value, an object, with
// nothing but white space after it. Any text that is not accepted throws
// json::Exception, and the output is then left as it was; nothing else leaves
// the reader but std::bad_alloc. Strings are UTF-8; escapes (surrogate pairs
// included) are decoded to UTF-8, and ill-formed UTF-8 or a lone surrogate is
// an error. Numbers become doubles; a number beyond the range of a double is an
// error.
//
// Stateless; any thread may read at any time.
#pragma once

#include <string_view>

#include "json/Elements.h"

namespace json {

class Reader {
  public:
    // Containers nested deeper than this (the root object is level 1) are an
    // error: the model copies, compares and destroys by recursion, so a deeper
    // document could overflow a thread's stack.
    static constexpr int kMaxDepth = 128;

    // Replaces `object` with the document in `text`, whose root must be an object.
    static void Read(Object& object, std::string_view text);
};

}  // namespace json
