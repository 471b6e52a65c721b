// What the resource compilers (make-strings, make-error-catalogue) share in
// reading their JSON sources: the failure they report, reading a source whole
// and refusing an object that names a member twice.
//
// Header-only and single-threaded, like the compilers themselves.
#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "json/Elements.h"

namespace zn::tools {

// A fault in a compiler's input; its text is what the compiler prints.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every name of an object once: a compiler that took one member of a
// duplicated name would silently lose the other's text.
inline void RequireUniqueNames(const json::Object& object, const std::string& where) {
    std::set<std::string> seen;
    for (const json::Object::Member& member : object) {
        if (!seen.insert(member.name).second)
            throw Failure(where + ": \"" + member.name + "\" appears twice");
    }
}

}  // namespace zn::tools
