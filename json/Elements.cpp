/*
 * Holds the bodies behind the document model: appending, comparing, lookup by name and the error
 * of a failed typed access. Lookup scans the members from the front, so its cost grows with their
 * number and it stops at the first match. A failed Get ends in ThrowWrongKind, which turns both
 * kinds into words through KindName.
 */
#include "json/Elements.h"

#include <utility>

#include "json/Exception.h"

namespace json {

namespace {

const char* KindName(UnknownElement::Kind kind) {
    switch (kind) {
        case UnknownElement::Kind::kNull:
            return "null";
        case UnknownElement::Kind::kBoolean:
            return "a boolean";
        case UnknownElement::Kind::kNumber:
            return "a number";
        case UnknownElement::Kind::kString:
            return "a string";
        case UnknownElement::Kind::kArray:
            return "an array";
        case UnknownElement::Kind::kObject:
            return "an object";
    }
    return "an unknown element";
}

}  // namespace

UnknownElement& Array::Append(UnknownElement element) {
    return elements_.emplace_back(std::move(element));
}

bool Array::operator==(const Array& other) const {
    return elements_ == other.elements_;
}

UnknownElement& Object::Append(std::string name, UnknownElement element) {
    return members_.emplace_back(Member{std::move(name), std::move(element)}).element;
}

bool Object::operator==(const Object& other) const {
    return members_ == other.members_;
}

const UnknownElement* Object::Find(std::string_view name) const {
    for (const Member& member : members_) {
        if (member.name == name)
            return &member.element;
    }
    return nullptr;
}

UnknownElement* Object::Find(std::string_view name) {
    // The const overload does the search; the cast gives back the write access this non-const
    // object already has.
    return const_cast<UnknownElement*>(static_cast<const Object*>(this)->Find(name));
}

void UnknownElement::ThrowWrongKind(Kind wanted) const {
    // Get<Number>() on a string gives "JSON element is a string, not a number".
    throw Exception(Exception::Kind::kCast,
                    std::string("JSON element is ") + KindName(kind()) + ", not " + KindName(wanted));
}

}  // namespace json
