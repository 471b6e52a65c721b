// Writes the document model (json/Elements.h) as compact JSON text.
//
// The output is always valid JSON that json::Reader accepts: members come in
// their order, duplicates included; quotes, backslashes and control characters
// in strings are escaped, and bytes that are not well-formed UTF-8 are written
// as U+FFFD. Integral numbers are written without a fraction (1008), others in
// the shortest form that reads back to the same double; a number that is not
// finite has no JSON form and is written as null.
//
// Stateless; any thread may write at any time. The caller owns the output.
#pragma once

#include <string>
#include <string_view>

#include "json/Elements.h"

namespace json {

class Writer {
  public:
    // Appends the text of `object` to `out`.
    static void Write(const Object& object, std::string& out);

    // The escaped content of a string value, without the quotes around it,
    // exactly as Write writes it: for callers that format JSON text themselves.
    static std::string EscapeString(std::string_view value);
};

}  // namespace json
