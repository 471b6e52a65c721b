/*
 * Serializes an Object by recursive descent, appending to one caller-supplied string throughout.
 * WriteObject and WriteElement call each other for nested containers, while names and string
 * values both go through AppendString and AppendEscaped, so they are escaped alike. AppendEscaped
 * copies unchanged stretches in one go and breaks them where a byte needs an escape or a
 * replacement; Utf8Sequence decides which bytes above ASCII are well formed. The recursion has no
 * depth check of its own, so its stack use follows the depth of the model.
 */
#include "json/Writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace json {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `p`, or 0 when there is none; then `*bad` gets the length of its
// longest well-formed start (at least 1), which one U+FFFD replaces.
size_t Utf8Sequence(const unsigned char* p, size_t left, size_t* bad) {
    const unsigned char lead = p[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;  // nothing past U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        // The length test comes first, so a sequence cut off by the end of the text is not read
        // past it. For E2 82 followed by a quote, the byte at k = 2 fails, so *bad is 2 and one
        // U+FFFD stands for both bytes.
        if (k >= left || p[k] < low || p[k] > high) {
            *bad = k;
            return 0;
        }
        // The narrowed range applies to the second byte alone; later ones may be any continuation
        // byte.
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

void AppendControlEscape(unsigned char code, std::string& out) {
    const char escape[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
    out.append(escape, sizeof escape);
}

void AppendEscaped(std::string_view value, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const size_t n = value.size();
    size_t start = 0;  // the bytes from here to i are copied as they are
    size_t i = 0;
    // Captures by reference, so it uses the values of start and i at the time of the call.
    auto flush = [&] { out.append(value.data() + start, i - start); };
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            const size_t length = Utf8Sequence(p + i, n - i, &bad);
            // U+0080 to U+009F are control characters too.
            const bool control = length == 2 && c == 0xC2 && p[i + 1] < 0xA0;
            if (length && !control) {
                i += length;
                continue;
            }
            flush();
            if (control) {
                AppendControlEscape(p[i + 1], out);
                i += 2;
            } else {
                // Leaves out the array's terminating NUL, which sizeof counts.
                out.append(kReplacement, sizeof kReplacement - 1);
                i += bad;
            }
            start = i;
            continue;
        }
        flush();
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                AppendControlEscape(c, out);
        }
        // Steps over the escaped byte and starts the next unchanged stretch behind it.
        start = ++i;
    }
    flush();
}

void AppendNumber(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0 && std::signbit(value)) {
        out += "-0.0";  // "-0" would read back as an integer, without its sign
        return;
    }
    // Shortest round-trip form; integral values come out without a fraction.
    char text[32];
    // A long result such as -2.2250738585072014e-308 takes 24 characters, so 32 are enough.
    // to_chars writes no NUL; result.ptr marks the end.
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void AppendString(std::string_view value, std::string& out) {
    out += '"';
    AppendEscaped(value, out);
    out += '"';
}

void WriteObject(const Object& object, std::string& out);

void WriteElement(const UnknownElement& element, std::string& out) {
    // The kind picks the case, so the As call in it cannot return null.
    switch (element.kind()) {
        case UnknownElement::Kind::kNull:
            out += "null";
            break;
        case UnknownElement::Kind::kBoolean:
            out += element.As<Boolean>()->Value() ? "true" : "false";
            break;
        case UnknownElement::Kind::kNumber:
            AppendNumber(element.As<Number>()->Value(), out);
            break;
        case UnknownElement::Kind::kString:
            AppendString(element.As<String>()->Value(), out);
            break;
        case UnknownElement::Kind::kArray: {
            out += '[';
            bool first = true;
            for (const UnknownElement& item : *element.As<Array>()) {
                if (!first)
                    out += ',';
                first = false;
                WriteElement(item, out);
            }
            out += ']';
            break;
        }
        case UnknownElement::Kind::kObject:
            WriteObject(*element.As<Object>(), out);
            break;
    }
}

void WriteObject(const Object& object, std::string& out) {
    out += '{';
    bool first = true;
    for (const Object::Member& member : object) {
        if (!first)
            out += ',';
        first = false;
        AppendString(member.name, out);
        out += ':';
        WriteElement(member.element, out);
    }
    out += '}';
}

}  // namespace

void Writer::Write(const Object& object, std::string& out) {
    WriteObject(object, out);
}

std::string Writer::EscapeString(std::string_view value) {
    std::string out;
    // Enough when nothing needs escaping; otherwise the string grows.
    out.reserve(value.size());
    AppendEscaped(value, out);
    return out;
}

}  // namespace json
