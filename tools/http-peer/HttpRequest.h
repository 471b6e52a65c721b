// What the loopback HTTP peers share about requests: the logged-request record
// and the parsing of one byte range ("bytes=a-b", "bytes=a-", "bytes=-n").
//
// Plain values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zn::test {

// One request as a peer received it.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (compared without case), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// One range of a body of `size` bytes: bytes first..last, both included.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool satisfiable = true;  // false: answer 416
};

// Reads a Range header. False when it asks for no single range the peers
// serve (no "bytes=", several ranges, no numbers): the whole body is answered.
// A range that starts beyond the body, is inverted or asks for the last 0
// bytes is read but not satisfiable; an end beyond the body is cut to it.
bool ParseByteRange(const std::string& header, uint64_t size, ByteRange& range);

}  // namespace zn::test
