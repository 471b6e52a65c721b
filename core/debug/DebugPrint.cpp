#include "core/debug/DebugPrint.h"

#include <cstdarg>
#include <cstdio>

#include "core/util/Printf.h"

namespace Corvanth::Debug {

namespace {

// Off, and nothing turns it on; a plain byte so that it is constant-initialised.
constinit bool gDebugPrint = false;

void VPrintfTo(void (*function)(const char* text), const char* format, va_list args) {
    char text[4096];
    Util::StrVPrintf(text, sizeof text, format, args);
    if (function != nullptr)
        function(text);
}

}  // namespace

void PrintfTo(void (*function)(const char* text), const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintfTo(function, format, args);
    va_end(args);
}

void Print(const char* text) {
    if (gDebugPrint && text != nullptr) {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
    }
}

}  // namespace Corvanth::Debug
