// The JSON document model: six element kinds held by json::UnknownElement.
//
// An Object is an ordered list of (name, element) members. It keeps the
// document's order and its duplicate names; a lookup returns the first member
// whose name matches byte for byte. An Array keeps its elements in order and
// may mix kinds. Numbers are doubles only.
//
// Everything is a plain value: copies are deep and independent, and each
// element owns what it holds. Copying, comparing and destroying recurse into
// nested containers, so the depth of a document is bounded by whoever builds
// it (the reader caps it). A document may be used from one thread at a time;
// const use from several threads at once is safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class UnknownElement;

class Null {
  public:
    bool operator==(const Null&) const = default;
};

class Boolean {
  public:
    explicit Boolean(bool value = false) : value_(value) {}
    bool Value() const { return value_; }
    bool operator==(const Boolean&) const = default;

  private:
    bool value_;
};

class Number {
  public:
    explicit Number(double value = 0) : value_(value) {}
    double Value() const { return value_; }
    bool operator==(const Number&) const = default;

  private:
    double value_;
};

class String {
  public:
    explicit String(std::string value = {}) : value_(std::move(value)) {}
    const std::string& Value() const { return value_; }
    bool operator==(const String&) const = default;

  private:
    std::string value_;
};

class Array {
  public:
    using Elements = std::vector<UnknownElement>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    size_t size() const { return elements_.size(); }
    bool empty() const { return elements_.empty(); }
    iterator begin() { return elements_.begin(); }
    iterator end() { return elements_.end(); }
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }

    // Adds an element at the end; the reference stays valid until the next Append.
    UnknownElement& Append(UnknownElement element);

    bool operator==(const Array& other) const;

  private:
    Elements elements_;
};

class Object {
  public:
    struct Member;
    using Members = std::vector<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    // Members in document order, duplicates included.
    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }

    // The element of the first member named exactly `name`, or null. Assigning
    // through the result replaces the value in place, keeping its position.
    const UnknownElement* Find(std::string_view name) const;
    UnknownElement* Find(std::string_view name);

    // Adds a member at the end, even when the name is already there; the
    // reference stays valid until the next Append.
    UnknownElement& Append(std::string name, UnknownElement element);

    bool operator==(const Object& other) const;

  private:
    Members members_;
};

class UnknownElement {
  public:
    // In the order of the alternatives of Storage.
    enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

    UnknownElement() = default;  // null
    UnknownElement(Null value) : value_(value) {}
    UnknownElement(Boolean value) : value_(value) {}
    UnknownElement(Number value) : value_(value) {}
    UnknownElement(String value) : value_(std::move(value)) {}
    UnknownElement(Array value) : value_(std::move(value)) {}
    UnknownElement(Object value) : value_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The kind test: the element as T when it is exactly of kind T, else null.
    // Never throws.
    template <class T>
    const T* As() const noexcept {
        return std::get_if<T>(&value_);
    }
    template <class T>
    T* As() noexcept {
        return std::get_if<T>(&value_);
    }

    // Typed access: the element as T; throws json::Exception (kind kCast) when
    // it is of another kind.
    template <class T>
    const T& Get() const {
        if (const T* value = As<T>())
            return *value;
        ThrowWrongKind(KindOf<T>());
    }
    template <class T>
    T& Get() {
        if (T* value = As<T>())
            return *value;
        ThrowWrongKind(KindOf<T>());
    }

    bool operator==(const UnknownElement& other) const { return value_ == other.value_; }

  private:
    using Storage = std::variant<Null, Boolean, Number, String, Array, Object>;

    template <class T, class... Alternatives>
    static constexpr size_t IndexOf(const std::variant<Alternatives...>*) {
        size_t index = 0;
        ((std::is_same_v<T, Alternatives> || (++index, false)) || ...);
        return index;
    }
    template <class T>
    static constexpr Kind KindOf() {
        constexpr size_t index = IndexOf<T>(static_cast<const Storage*>(nullptr));
        static_assert(index < std::variant_size_v<Storage>, "not a JSON element kind");
        return static_cast<Kind>(index);
    }
    [[noreturn]] void ThrowWrongKind(Kind wanted) const;

    Storage value_;
};

struct Object::Member {
    std::string name;
    UnknownElement element;

    bool operator==(const Member& other) const = default;
};

}  // namespace json
