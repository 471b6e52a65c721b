/*
 * Looks up headers in a logged request without regard to case, and turns a Range header into
 * inclusive byte positions within a body of known size. The parser's return value says whether the
 * header applies at all, while range.satisfiable separates a 206 from a 416.
 */
#include "tools/http-peer/HttpRequest.h"

#include <strings.h>

#include <cstdlib>

namespace zn::test {

std::string LoggedRequest::Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    }
    return "";
}

bool LoggedRequest::HasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

// The satisfiable flag is cleared here but never set, so callers pass a fresh ByteRange.
bool ParseByteRange(const std::string& header, uint64_t size, ByteRange& range) {
    if (header.rfind("bytes=", 0) != 0)
        return false;
    const std::string rangeText = header.substr(6);
    const size_t dash = rangeText.find('-');
    if (dash == std::string::npos || rangeText.find(',') != std::string::npos)
        return false;
    const std::string a = rangeText.substr(0, dash), b = rangeText.substr(dash + 1);
    if (a.empty() && b.empty())
        return false;
    if (a.empty()) {  // the last n bytes
        const uint64_t n = std::strtoull(b.c_str(), nullptr, 10);
        if (n == 0 || size == 0) {
            range.satisfiable = false;
            return true;
        }
        // For size 1000, n = 3 gives 997 to 999, and n = 5000 gives the whole body.
        range.first = n >= size ? 0 : size - n;
        range.last = size - 1;
        return true;
    }
    range.first = std::strtoull(a.c_str(), nullptr, 10);
    // For size 0, size - 1 wraps around, but first >= size then holds and marks the range
    // unsatisfiable.
    range.last = b.empty() ? size - 1 : std::strtoull(b.c_str(), nullptr, 10);
    if (range.last >= size)
        range.last = size - 1;
    if (range.first >= size || range.first > range.last)
        range.satisfiable = false;
    return true;
}

}  // namespace zn::test
