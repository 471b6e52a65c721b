/*
 * Fills the "%s" places of a format in order, escaping each value as JSON string content before
 * boost::format inserts it.
 */
#include "agent/JsonBody.h"

#include <boost/format.hpp>

#include "json/Writer.h"

namespace Agent {

std::string FormatJsonBody(const char* format, std::initializer_list<std::string_view> values) {
    boost::format body(format);
    for (std::string_view value : values)
        body % json::Writer::EscapeString(value);
    return body.str();
}

}  // namespace Agent
