// A small XML property list: a value model (dictionaries, strings, integers,
// booleans, arrays) with a reader on expat and a writer.
//
// Used for a bundle's Contents/Info.plist, for the launch-arguments file and for
// preferences. Dictionaries keep their keys in document order; Set replaces an
// existing key in place. Values are plain data owned by whoever holds them; a
// value may be used from one thread at a time. The file helpers may be called
// from any thread.
//
// Files come from places other users may write (the temporary folder), so the
// reader refuses documents nested deeper than kMaxPlistNesting; destroying and
// writing a value take a bounded stack however deep it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zn::platform {

// The most dictionaries and arrays a document read may have inside one another;
// far above what the system writes.
inline constexpr int kMaxPlistNesting = 256;

class PlistValue {
  public:
    enum class Type { kString, kInteger, kBoolean, kArray, kDict };
    using Array = std::vector<PlistValue>;
    using Dict = std::vector<std::pair<std::string, PlistValue>>;

    PlistValue() : value_(std::string()) {}  // the empty string
    // Takes nested containers apart one by one rather than one stack frame per level.
    ~PlistValue();
    PlistValue(const PlistValue&) = default;
    PlistValue(PlistValue&&) noexcept = default;
    PlistValue& operator=(const PlistValue&) = default;
    PlistValue& operator=(PlistValue&&) noexcept = default;
    static PlistValue String(std::string s) { return PlistValue(std::move(s)); }
    static PlistValue Integer(int64_t v) { return PlistValue(v); }
    static PlistValue Boolean(bool v) { return PlistValue(v); }
    static PlistValue MakeArray(Array items = {}) { return PlistValue(std::move(items)); }
    static PlistValue MakeDict(Dict entries = {}) { return PlistValue(std::move(entries)); }

    Type type() const { return static_cast<Type>(value_.index()); }
    bool IsString() const { return type() == Type::kString; }
    bool IsDict() const { return type() == Type::kDict; }

    // Typed access; asking for the wrong type throws std::bad_variant_access.
    const std::string& string() const { return std::get<std::string>(value_); }
    int64_t integer() const { return std::get<int64_t>(value_); }
    bool boolean() const { return std::get<bool>(value_); }
    const Array& array() const { return std::get<Array>(value_); }
    Array& array() { return std::get<Array>(value_); }
    const Dict& dict() const { return std::get<Dict>(value_); }
    Dict& dict() { return std::get<Dict>(value_); }

    // Dictionary helpers: null / false when this is no dictionary or has no such key.
    const PlistValue* Find(std::string_view key) const;
    // The string stored under `key`, or `fallback` when absent or not a string.
    std::string FindString(std::string_view key, std::string fallback = {}) const;
    void Set(std::string key, PlistValue value);  // turns a non-dictionary into one
    bool Erase(std::string_view key);

    bool operator==(const PlistValue& other) const { return value_ == other.value_; }

  private:
    // Order matches Type.
    using Storage = std::variant<std::string, int64_t, bool, Array, Dict>;
    explicit PlistValue(std::string s) : value_(std::move(s)) {}
    explicit PlistValue(int64_t v) : value_(v) {}
    explicit PlistValue(bool v) : value_(v) {}
    explicit PlistValue(Array a) : value_(std::move(a)) {}
    explicit PlistValue(Dict d) : value_(std::move(d)) {}

    // Moves the children that are non-empty containers to the end of `into`.
    void TakeNestedContainers(std::vector<PlistValue>& into);

    Storage value_;
};

// Parses a property-list document (<plist> with one value inside). False on
// malformed XML, unknown element kinds, a dictionary key without a value, an
// integer that does not fit 64 bits, or dictionaries and arrays nested deeper
// than kMaxPlistNesting; `out` is then left unchanged.
bool ParsePlist(std::string_view xml, PlistValue* out);

// The document text of `value` (UTF-8, indented with tabs; lines nested deeper
// than kMaxPlistNesting get no more tabs, so the text stays linear in the value).
std::string WritePlist(const PlistValue& value);

// Reads and parses a file; false when it cannot be read or parsed.
bool ReadPlistFile(const std::string& path, PlistValue* out);

// Writes a file atomically: a temporary file beside it, flushed, then renamed
// over `path`, so that a reader sees the old or the new document, never a part.
bool WritePlistFileAtomic(const std::string& path, const PlistValue& value);

}  // namespace zn::platform
