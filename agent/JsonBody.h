// Request bodies the client formats itself, such as {"uid":"%s"}: every value
// goes in as the content of a JSON string, escaped exactly as json::Writer
// escapes strings, so a quote, a backslash or a control character cannot break
// or change the body, and nothing is cut at any length. Bytes that are not
// well-formed UTF-8 become U+FFFD, as in every body the client writes.
//
// A plain function; any thread may call it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace Agent {

// `format` holds one "%s" per value, each inside the quotes of a JSON string;
// the values fill them in order. The format is the client's own text, never
// outside input.
std::string FormatJsonBody(const char* format, std::initializer_list<std::string_view> values);

}  // namespace Agent
