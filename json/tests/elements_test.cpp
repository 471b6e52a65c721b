/*
 * Pins down the document model without the reader or the writer: documents are built with Append
 * and checked through Find, As, Get and iteration. The cases cover duplicate names, exact name
 * matching, replacement in place, kind tests against typed access, deep copies and equality. Names
 * and NumberAt shorten the checks, the first giving the member order and the second a value by
 * name.
 */
#include "json/Elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/Exception.h"

namespace json {
namespace {

std::vector<std::string> Names(const Object& object) {
    std::vector<std::string> names;
    for (const Object::Member& member : object)
        names.push_back(member.name);
    return names;
}

// Returns -1 both for a missing name and for an element that is not a number, so a stored -1 could
// not be told apart; the tests store none.
double NumberAt(const Object& object, std::string_view name) {
    const UnknownElement* element = object.Find(name);
    return element && element->As<Number>() ? element->As<Number>()->Value() : -1;
}

TEST(JsonObject, DuplicateNamesAreKeptInOrderAndLookupFindsTheFirst) {
    Object object;
    object.Append("b", Number(1));
    object.Append("a", Number(2));
    object.Append("b", Number(3));
    EXPECT_EQ(Names(object), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(NumberAt(object, "b"), 1);
    EXPECT_EQ(NumberAt(object, "a"), 2);
}

TEST(JsonObject, LookupMatchesNamesByteForByte) {
    Object object;
    object.Append("key", Number(1));
    object.Append("Key", Number(2));
    // The explicit length keeps the NUL and the x behind it; built from the bare literal, the name
    // would end at "key" and repeat the first one.
    object.Append(std::string("key\0x", 5), Number(3));
    object.Append("", Number(4));
    struct Case {
        std::string name;
        double expected;  // -1: not found
    };
    // The misses sit next to stored names: other case, a shorter and a longer name, a leading
    // space, and "key" plus NUL, which is a prefix of the five-byte name. A lookup that stopped at
    // the NUL would find "key" and return 1.
    const Case cases[] = {
        {"key", 1}, {"Key", 2},   {std::string("key\0x", 5), 3}, {"", 4},      {"KEY", -1},
        {"ke", -1}, {"keys", -1}, {std::string("key\0", 4), -1}, {" key", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NumberAt(object, c.name), c.expected)
            << "name of " << c.name.size() << " bytes: " << c.name;
}

TEST(JsonObject, ReplacingAValueThroughLookupKeepsItsPosition) {
    Object object;
    object.Append("a", Number(1));
    object.Append("b", Number(2));
    // A second "a" behind the one to be replaced shows that the later duplicate keeps its value.
    object.Append("a", Number(3));
    *object.Find("a") = String("first");
    EXPECT_EQ(Names(object), (std::vector<std::string>{"a", "b", "a"}));
    ASSERT_NE(object.begin()->element.As<String>(), nullptr);
    EXPECT_EQ(object.begin()->element.As<String>()->Value(), "first");
    EXPECT_EQ(NumberAt(object, "b"), 2);
    EXPECT_EQ((object.begin() + 2)->element, UnknownElement(Number(3)));
}

TEST(JsonElement, KindTestNeverThrowsAndTypedAccessThrowsOnAnyOtherKind) {
    Object inner;
    inner.Append("x", Null());
    Array list;
    list.Append(Number(1));
    list.Append(String("mixed"));
    // One element of each kind, in the order of Kind; the number 0 and the string "0" look alike
    // to check that no conversion takes place.
    const UnknownElement elements[] = {Null(), Boolean(true), Number(0), String("0"), list, inner};
    for (const UnknownElement& e : elements) {
        const auto kind = e.kind();
        EXPECT_EQ(e.As<Null>() != nullptr, kind == UnknownElement::Kind::kNull);
        EXPECT_EQ(e.As<Boolean>() != nullptr, kind == UnknownElement::Kind::kBoolean);
        EXPECT_EQ(e.As<Number>() != nullptr, kind == UnknownElement::Kind::kNumber);
        EXPECT_EQ(e.As<String>() != nullptr, kind == UnknownElement::Kind::kString);
        EXPECT_EQ(e.As<Array>() != nullptr, kind == UnknownElement::Kind::kArray);
        EXPECT_EQ(e.As<Object>() != nullptr, kind == UnknownElement::Kind::kObject);

        // A json::Exception of another kind counts as false, like no exception.
        auto throwsCast = [](auto access) {
            try {
                access();
            } catch (const Exception& error) {
                return error.kind() == Exception::Kind::kCast;
            }
            return false;
        };
        EXPECT_EQ(throwsCast([&] { e.Get<Null>(); }), kind != UnknownElement::Kind::kNull);
        EXPECT_EQ(throwsCast([&] { e.Get<Boolean>(); }), kind != UnknownElement::Kind::kBoolean);
        EXPECT_EQ(throwsCast([&] { e.Get<Number>(); }), kind != UnknownElement::Kind::kNumber);
        EXPECT_EQ(throwsCast([&] { e.Get<String>(); }), kind != UnknownElement::Kind::kString);
        EXPECT_EQ(throwsCast([&] { e.Get<Array>(); }), kind != UnknownElement::Kind::kArray);
        EXPECT_EQ(throwsCast([&] { e.Get<Object>(); }), kind != UnknownElement::Kind::kObject);
    }
    // A number 1 is no boolean, a text "0" no number.
    EXPECT_EQ(UnknownElement(Number(1)).As<Boolean>(), nullptr);
    EXPECT_EQ(UnknownElement(String("5")).As<Number>(), nullptr);
}

TEST(JsonElement, CopiesAreDeepAndIndependent) {
    Object original;
    Array list;
    list.Append(String("kept"));
    original.Append("list", list);
    Object child;
    child.Append("n", Number(1));
    original.Append("child", child);

    Object copy = original;
    EXPECT_EQ(copy, original);
    // Get returns a reference into copy, so these writes change it in place; a shared child would
    // change original as well.
    copy.Find("list")->Get<Array>().Append(Null());
    copy.Find("child")->Get<Object>().Find("n")->Get<Number>() = Number(2);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.Find("list")->Get<Array>().size(), 1u);
    EXPECT_EQ(NumberAt(original.Find("child")->Get<Object>(), "n"), 1);
    EXPECT_EQ(NumberAt(copy.Find("child")->Get<Object>(), "n"), 2);
}

TEST(JsonElement, EqualityFollowsKindValueAndOrder) {
    Object ab, ba;
    ab.Append("a", Number(1));
    ab.Append("b", Number(2));
    ba.Append("b", Number(2));
    ba.Append("a", Number(1));
    EXPECT_NE(ab, ba);  // order is part of the document
    // Both values are zero-like, but elements of different kinds are unequal before any value is
    // compared.
    EXPECT_NE(UnknownElement(Number(0)), UnknownElement(Boolean(false)));
    EXPECT_NE(UnknownElement(String("")), UnknownElement(Null()));
    EXPECT_EQ(UnknownElement(), UnknownElement(Null()));
}

}  // namespace
}  // namespace json
