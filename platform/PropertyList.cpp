/*
 * Converts between XML text and a tree of PlistValue. Expat drives the Reader: Start pushes an
 * open element, Text collects characters, and End pops the element and passes its finished value
 * through Deliver to the one below, until the closing plist tag leaves the tree in `result`.
 * Writing goes the other way, with an explicit stack of half-written containers in place of
 * recursion. The file helpers wrap both directions, and the target is replaced only after the
 * whole document has been written and flushed.
 */
#include "platform/PropertyList.h"

#include "platform/FileSystem.h"
#include "platform/SmallFile.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

namespace zn::platform {

// For [[[1]]] the outer array first gives up [[1]]. The loop takes that out, moves [1] from it to
// `pending`, and destroys it with only an emptied array inside; [1] then goes the same way. The
// depth of the tree thus costs entries in `pending`, not stack frames.
PlistValue::~PlistValue() {
    std::vector<PlistValue> pending;
    TakeNestedContainers(pending);
    // Each value taken out hands its own nested containers on before it goes,
    // so every destructor meets children without children of their own.
    while (!pending.empty()) {
        // Moved to a local first, because the call below appends to `pending` and may reallocate
        // it under a reference to its last element.
        PlistValue v = std::move(pending.back());
        pending.pop_back();
        v.TakeNestedContainers(pending);
    }
}

void PlistValue::TakeNestedContainers(std::vector<PlistValue>& into) {
    auto take = [&into](PlistValue& child) {
        // Scalars and empty containers stay behind, since destroying them goes no deeper. A child
        // moved out leaves an empty container of the same type in its place, so the loops below
        // can go on over an unchanged number of children.
        if ((child.type() == Type::kArray && !child.array().empty()) ||
            (child.type() == Type::kDict && !child.dict().empty()))
            into.push_back(std::move(child));
    };
    if (type() == Type::kArray) {
        for (PlistValue& child : array())
            take(child);
    } else if (type() == Type::kDict) {
        for (auto& [key, child] : dict())
            take(child);
    }
}

// A linear search in document order. Parsing keeps entries with equal keys, and the first one wins
// here, as it does in Set and Erase. The pointer refers into this dictionary, so adding or erasing
// entries may invalidate it.
const PlistValue* PlistValue::Find(std::string_view key) const {
    if (!IsDict())
        return nullptr;
    for (const auto& [k, v] : dict()) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

std::string PlistValue::FindString(std::string_view key, std::string fallback) const {
    const PlistValue* v = Find(key);
    return v && v->IsString() ? v->string() : fallback;
}

void PlistValue::Set(std::string key, PlistValue value) {
    // Whatever the value held before is dropped here, and dict() below would throw without the
    // change of type.
    if (!IsDict())
        value_ = Dict();
    for (auto& [k, v] : dict()) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    dict().emplace_back(std::move(key), std::move(value));
}

bool PlistValue::Erase(std::string_view key) {
    if (!IsDict())
        return false;
    Dict& d = dict();
    for (auto it = d.begin(); it != d.end(); ++it) {
        if (it->first == key) {
            d.erase(it);
            return true;
        }
    }
    return false;
}

namespace {

// Parser state: a stack of open containers; scalars collect their text until
// their end tag.
struct Reader {
    enum class Elem { kPlist, kDict, kArray, kKey, kString, kInteger, kTrue, kFalse };
    struct Open {
        Elem elem = Elem::kPlist;
        PlistValue value;      // the container being filled (dict / array)
        std::string key;       // dict: the key waiting for its value
        bool haveKey = false;  // dict: a key was read and awaits its value
        bool haveValue = false;
    };

    XML_Parser parser = nullptr;
    std::vector<Open> stack;
    std::string text;
    bool failed = false;
    bool done = false;
    PlistValue result;

    void Fail() {
        // Stopping makes XML_Parse report an error. Expat may still deliver a callback after the
        // stop, such as the end of an empty element, so the handlers can run once more on a failed
        // reader; the flag keeps the parser from being stopped twice.
        if (!failed) {
            failed = true;
            XML_StopParser(parser, XML_FALSE);
        }
    }

    // Hands a finished value to the container on top of the stack.
    void Deliver(PlistValue v) {
        // End pops an element before delivering its value, so the top here is the parent.
        if (stack.empty()) {
            Fail();
            return;
        }
        Open& top = stack.back();
        switch (top.elem) {
            case Elem::kPlist:
                // The plist element holds exactly one value; a second one fails the document.
                if (top.haveValue)
                    return Fail();
                top.value = std::move(v);
                top.haveValue = true;
                break;
            case Elem::kArray:
                top.value.array().push_back(std::move(v));
                break;
            case Elem::kDict:
                if (!top.haveKey)
                    return Fail();
                top.value.dict().emplace_back(std::move(top.key), std::move(v));
                // The moved-from string has an unspecified content, so it is cleared before the
                // next key.
                top.key.clear();
                top.haveKey = false;
                break;
            // Key, string, integer and boolean elements take no child values.
            default:
                Fail();
        }
    }

    void Start(std::string_view name) {
        static constexpr std::pair<std::string_view, Elem> kNames[] = {
            {"plist", Elem::kPlist}, {"dict", Elem::kDict},     {"array", Elem::kArray},
            {"key", Elem::kKey},     {"string", Elem::kString}, {"integer", Elem::kInteger},
            {"true", Elem::kTrue},   {"false", Elem::kFalse},
        };
        const Elem* elem = nullptr;
        for (const auto& [n, e] : kNames) {
            if (n == name)
                elem = &e;
        }
        if (!elem)
            return Fail();
        // Only containers may hold elements; the root must be <plist>, once.
        if (stack.empty() ? (*elem != Elem::kPlist || done)
                          : (stack.back().elem != Elem::kDict && stack.back().elem != Elem::kArray &&
                             stack.back().elem != Elem::kPlist))
            return Fail();
        if (*elem == Elem::kPlist && !stack.empty())
            return Fail();
        // Equal sides mean a wrong turn: a key while another key still waits (true and true), or a
        // value with no key before it (false and false).
        if (!stack.empty() && stack.back().elem == Elem::kDict &&
            (*elem == Elem::kKey) == stack.back().haveKey)
            return Fail();  // keys and values must alternate
        // Below <plist> the stack holds only containers, so its size is their
        // number once this one is on it.
        if ((*elem == Elem::kDict || *elem == Elem::kArray) &&
            stack.size() > static_cast<size_t>(kMaxPlistNesting))
            return Fail();
        // With a limit of 256, the 256th container meets a stack of 256 entries (the plist element
        // and 255 containers) and passes the check above. The 257th meets 257 and fails.
        Open o;
        o.elem = *elem;
        if (*elem == Elem::kDict)
            o.value = PlistValue::MakeDict();
        else if (*elem == Elem::kArray)
            o.value = PlistValue::MakeArray();
        // Scalars go on the stack too: Text looks at the top to decide whether characters are
        // content, and a child element inside a scalar is refused by the parent check above.
        stack.push_back(std::move(o));
        text.clear();
    }

    void End() {
        if (stack.empty())
            return Fail();
        // Popped before the switch, so that Deliver and the key case find the enclosing container
        // on top.
        Open o = std::move(stack.back());
        stack.pop_back();
        switch (o.elem) {
            case Elem::kPlist:
                if (!o.haveValue)
                    return Fail();
                result = std::move(o.value);
                done = true;
                break;
            case Elem::kDict:
                // A key still waiting at the end tag has no value.
                if (o.haveKey)
                    return Fail();
                Deliver(std::move(o.value));
                break;
            case Elem::kArray:
                Deliver(std::move(o.value));
                break;
            case Elem::kKey:
                if (stack.empty() || stack.back().elem != Elem::kDict)
                    return Fail();
                // The key only waits in its dictionary; the entry is made when Deliver gets the
                // value.
                stack.back().key = std::move(text);
                stack.back().haveKey = true;
                break;
            case Elem::kString:
                Deliver(PlistValue::String(std::move(text)));
                break;
            case Elem::kInteger: {
                std::string_view t = text;
                while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t'))
                    t.remove_prefix(1);
                while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t'))
                    t.remove_suffix(1);
                // from_chars accepts a minus sign but no plus. The text " +42 " is trimmed to
                // "+42", loses the sign here and converts to 42.
                if (!t.empty() && t.front() == '+')
                    t.remove_prefix(1);
                int64_t v = 0;
                auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                // The whole text must be used up: "12x" stops at the x, and a number beyond 64
                // bits sets `ec`.
                if (t.empty() || ec != std::errc() || end != t.data() + t.size())
                    return Fail();
                Deliver(PlistValue::Integer(v));
                break;
            }
            case Elem::kTrue:
            case Elem::kFalse:
                Deliver(PlistValue::Boolean(o.elem == Elem::kTrue));
                break;
        }
        // The string may have been moved from above, and white space between the following
        // elements must not meet old content.
        text.clear();
    }

    void Text(std::string_view s) {
        if (stack.empty())
            return;
        Elem e = stack.back().elem;
        // Expat may split one run of characters over several calls, for instance around an entity,
        // so the pieces are appended.
        if (e == Elem::kKey || e == Elem::kString || e == Elem::kInteger) {
            text.append(s);
            return;
        }
        // Between elements only white space may stand.
        for (char c : s) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return Fail();
        }
    }
};

// Quotes pass unchanged because the text stands only between tags, not in attributes. Bytes of
// multi-byte UTF-8 characters never equal the characters replaced here.
void AppendEscaped(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";  // a bare CR would be read back as LF
                break;
            default:
                out += c;
        }
    }
}

void Indent(std::string& out, size_t depth) {
    out.append(std::min<size_t>(depth, kMaxPlistNesting), '\t');
}

// A container whose start tag is written and whose children are not all yet.
struct OpenContainer {
    // Points into the tree being written, which must stay unchanged until the writing ends.
    const PlistValue* value;
    size_t next;  // the index of the next child to write
    size_t depth;
};

// Writes `v` at `depth`: a scalar or an empty container whole; of any other
// container only the start tag, and it goes on `open` for its contents.
void WriteStart(std::string& out, const PlistValue& v, size_t depth, std::vector<OpenContainer>& open) {
    Indent(out, depth);
    switch (v.type()) {
        case PlistValue::Type::kString:
            out += "<string>";
            AppendEscaped(out, v.string());
            out += "</string>\n";
            break;
        case PlistValue::Type::kInteger:
            out += "<integer>" + std::to_string(v.integer()) + "</integer>\n";
            break;
        case PlistValue::Type::kBoolean:
            out += v.boolean() ? "<true/>\n" : "<false/>\n";
            break;
        case PlistValue::Type::kArray:
            if (v.array().empty()) {
                out += "<array/>\n";
                break;
            }
            out += "<array>\n";
            open.push_back({&v, 0, depth});
            break;
        case PlistValue::Type::kDict:
            if (v.dict().empty()) {
                out += "<dict/>\n";
                break;
            }
            out += "<dict>\n";
            open.push_back({&v, 0, depth});
            break;
    }
}

// Depth first with a stack of its own, so that any depth writes.
void WriteValue(std::string& out, const PlistValue& root) {
    std::vector<OpenContainer> open;
    WriteStart(out, root, 0, open);
    while (!open.empty()) {
        // A copy, because WriteStart may push onto `open` and move its entries; a reference would
        // then dangle.
        const OpenContainer top = open.back();
        const PlistValue& v = *top.value;
        const bool isArray = v.type() == PlistValue::Type::kArray;
        const size_t count = isArray ? v.array().size() : v.dict().size();
        if (top.next == count) {
            Indent(out, top.depth);
            out += isArray ? "</array>\n" : "</dict>\n";
            open.pop_back();
            continue;
        }
        // Advanced before WriteStart, which may put the child on top of the stack. `top.next`
        // still holds the index of the child to write now.
        ++open.back().next;
        if (isArray) {
            WriteStart(out, v.array()[top.next], top.depth + 1, open);
        } else {
            const auto& [key, item] = v.dict()[top.next];
            Indent(out, top.depth + 1);
            out += "<key>";
            AppendEscaped(out, key);
            out += "</key>\n";
            WriteStart(out, item, top.depth + 1, open);
        }
    }
}

}  // namespace

bool ParsePlist(std::string_view xml, PlistValue* out) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        &XML_ParserFree);
    if (!parser)
        return false;
    // The handlers get this reader as user data, so it has to live until XML_Parse returns.
    Reader r;
    r.parser = parser.get();
    XML_SetUserData(parser.get(), &r);
    XML_SetElementHandler(
        parser.get(),
        [](void* ud, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(ud)->Start(name); },
        [](void* ud, const XML_Char*) { static_cast<Reader*>(ud)->End(); });
    XML_SetCharacterDataHandler(parser.get(), [](void* ud, const XML_Char* s, int len) {
        static_cast<Reader*>(ud)->Text(std::string_view(s, static_cast<size_t>(len)));
    });
    // XML_Parse takes its length as an int, so a longer text must be refused before the cast.
    if (xml.size() > static_cast<size_t>(INT32_MAX))
        return false;
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK ||
        r.failed || !r.done)
        return false;
    *out = std::move(r.result);
    return true;
}

std::string WritePlist(const PlistValue& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    WriteValue(out, value);
    out += "</plist>\n";
    return out;
}

bool ReadPlistFile(const std::string& path, PlistValue* out) {
    std::string data;
    return ReadSmallFile(path, &data) == 0 && ParsePlist(data, out);
}

bool WritePlistFileAtomic(const std::string& path, const PlistValue& value) {
    // Lying in the same folder keeps the rename within one file system. mkostemp replaces the X's
    // in place, so `tmp` afterwards holds the real name.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string doc = WritePlist(value);
    size_t done = 0;
    bool ok = true;
    // write may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated, while any other error or a result of 0 ends it.
    while (ok && done < doc.size()) {
        ssize_t n = write(fd, doc.data() + done, doc.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // mkstemp makes the file 0600; the document is as readable as any other file we make.
    ok = ok && fchmod(fd, 0666 & ~GetUmask()) == 0 && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure; its own error also counts.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    // Reached when any step failed, including the rename, so no temporary file is left beside the
    // target.
    unlink(tmp.c_str());
    return false;
}

}  // namespace zn::platform
