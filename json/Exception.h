// The one exception of the JSON library. The reader throws it for any text it
// does not accept; typed access to an element throws it when the element is of
// another kind. Callers catch json::Exception; the kind only tells what went
// wrong for a message. A plain value, safe to copy between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace json {

class Exception : public std::runtime_error {
  public:
    enum class Kind {
        kScan,   // a bad token: literal, number, string or escape
        kParse,  // a bad structure: a misplaced token, the root, the nesting
        kCast,   // typed access to an element of another kind
    };

    Exception(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

}  // namespace json
