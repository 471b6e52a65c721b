/*
 * Turns JSON text into an Object by letting nlohmann's SAX parser drive a Builder, which makes
 * elements of the events as they come. The Builder keeps a stack of open containers and a pending
 * member name; a start event pushes, an end event pops, and a value goes to the container on top.
 * Rejected text leaves by exception: from parse_error, from the Builder's own checks or from the
 * translation in Read.
 */
#include "json/Reader.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/Exception.h"

namespace json {

namespace {

// Builds the document from the parser's events. Each open container is the
// last element of its parent, and only the innermost one grows, so the
// pointers on the stack stay valid while it is open.
class Builder {
  public:
    explicit Builder(Object& root) : root_(root) {}

    bool null() {
        Place(Null());
        return true;
    }
    bool boolean(bool value) {
        Place(Boolean(value));
        return true;
    }
    bool number_integer(std::int64_t value) {
        // Rounds to the nearest double: 9007199254740993 is stored as 9007199254740992.
        Place(Number(static_cast<double>(value)));
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        Place(Number(static_cast<double>(value)));
        return true;
    }
    bool number_float(double value, const std::string&) {
        Place(Number(value));
        return true;
    }
    bool string(std::string& value) {
        Place(String(value));
        return true;
    }
    bool binary(nlohmann::json::binary_t&) {  // never sent for JSON text
        Place(Null());
        return true;
    }

    bool start_object(std::size_t) {
        if (!started_) {
            started_ = true;
            open_.push_back({&root_, nullptr});
            return true;
        }
        // Enter must run before Place, so that a container over the cap is refused before it is
        // added.
        Enter();
        open_.push_back({&Place(Object()).Get<Object>(), nullptr});
        return true;
    }
    bool start_array(std::size_t) {
        Enter();
        open_.push_back({nullptr, &Place(Array()).Get<Array>()});
        return true;
    }
    bool end_object() { return Leave(); }
    bool end_array() { return Leave(); }
    bool key(std::string& name) {
        key_ = name;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
        // The parser reports token errors with the text it last read; the
        // number overflow is a token error too.
        const std::string message = error.what();
        const bool scan = message.find("; last read: '") != std::string::npos ||
                          dynamic_cast<const nlohmann::json::out_of_range*>(&error) != nullptr;
        throw Exception(scan ? Exception::Kind::kScan : Exception::Kind::kParse, message);
    }

  private:
    // Exactly one of the two pointers is set; Place picks the append by testing object.
    struct Open {
        Object* object;
        Array* array;
    };

    void Enter() {
        if (!started_)
            throw Exception(Exception::Kind::kParse, "JSON document's root is not an object");
        // open_ counts the containers around the new one: with 128 open, a further one would be
        // level 129 and is refused.
        if (open_.size() >= static_cast<std::size_t>(Reader::kMaxDepth))
            throw Exception(Exception::Kind::kParse, "JSON document nests deeper than " +
                                                         std::to_string(Reader::kMaxDepth) + " levels");
    }

    template <class T>
    UnknownElement& Place(T&& value) {
        if (!started_)
            throw Exception(Exception::Kind::kParse, "JSON document's root is not an object");
        const Open& top = open_.back();
        // The name is moved out before a nested container is entered, so the nested key events
        // cannot overwrite it.
        if (top.object)
            return top.object->Append(std::move(key_), std::forward<T>(value));
        return top.array->Append(std::forward<T>(value));
    }
    bool Leave() {
        open_.pop_back();
        return true;
    }

    Object& root_;
    bool started_ = false;
    std::vector<Open> open_;
    std::string key_;
};

}  // namespace

void Reader::Read(Object& object, std::string_view text) {
    // Builds aside and moves at the end, so an exception midway leaves the caller's object
    // untouched.
    Object document;
    Builder builder(document);
    bool complete = false;
    try {
        complete = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                             nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const nlohmann::json::exception& error) {
        // Translates what the parser throws itself; a json::Exception from the Builder is no
        // nlohmann exception and passes through.
        throw Exception(Exception::Kind::kParse, error.what());
    }
    if (!complete)
        throw Exception(Exception::Kind::kParse, "JSON document is incomplete");
    object = std::move(document);
}

}  // namespace json
