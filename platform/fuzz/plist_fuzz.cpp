// The property-list reader on any document (nesting, entities, encodings,
// malformed XML). Check: whatever it reads, the writer's text of it reads back
// to an equal value.
#include <string>
#include <string_view>

#include "platform/PropertyList.h"

using namespace zn::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    PlistValue value;
    if (!ParsePlist(document, &value))
        return 0;
    const std::string text = WritePlist(value);
    PlistValue back;
    // A failed check traps: the fuzzer reports it as a crash and saves the input.
    if (!ParsePlist(text, &back) || !(back == value))
        __builtin_trap();
    return 0;
}
