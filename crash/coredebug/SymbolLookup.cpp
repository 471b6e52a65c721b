/*
 * Turns a code address into a readable symbol name and an offset. LookupSymbol finds the image
 * that holds the address and asks the cache; on a miss it loads the segment's symbols and asks
 * once more. It then cuts the offset off the cache's text and demangles what is left, in process
 * for root and otherwise through a c++filt child on a pseudo terminal. That child is started at
 * the first need and its channel is kept for later names. A name that cannot be demangled is
 * returned as it stands.
 */
#include "crash/coredebug/SymbolLookup.h"

#include <cxxabi.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file/File.h"
#include "core/file/FileStack.h"
#include "core/file/Folders.h"
#include "core/thread/Lock.h"
#include "core/util/StringUtil.h"
#include "crash/coredebug/SymbolCache.h"
#include "platform/Environment.h"
#include "platform/LoadedImages.h"
#include "platform/PseudoTerminal.h"

namespace System_StackCrawl {

namespace {

constexpr char kDemangler[] = "/usr/bin/c++filt";
constexpr size_t kAnswerSize = 8192;

Corvanth::Lock::LazyMutex g_lookupMutex;
// The cache's text before it is cut to the caller's size, so that a short
// name buffer still gets the offset and a readable name; under the mutex.
char g_cacheText[Corvanth::Debug::kSymbolBlockSize + 32];
// The demangler's master side; -1 while closed.
int g_channel = -1;

// StrCopy takes an int; a larger size_t is capped so that it cannot turn negative.
int SizeOf(size_t size) {
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

// Cuts " + <offset>" (or "+<offset>") off the cache's text.
void SplitOffset(char* text, uint32_t* offset) {
    // Searches from the end, so a plus sign inside the name is not taken for the separator:
    // "operator+ + 12" gives "operator+" and 12. Stopping at index 2 still finds the plus in "f +
    // 8".
    for (size_t i = std::strlen(text); i-- > 2;) {
        if (text[i] != '+')
            continue;
        if (offset != nullptr)
            *offset = static_cast<uint32_t>(std::atoi(text + i + 1));
        text[text[i - 1] == ' ' ? i - 1 : i] = '\0';
        return;
    }
}

void DemangleInProcess(char* name, size_t size) {
    int status = -1;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that is not mangled gives a nonzero status and is left alone. The result is malloc'd,
    // and freeing a null one is harmless.
    if (status == 0 && readable != nullptr)
        Corvanth::Util::StrCopy(name, readable, SizeOf(size));
    std::free(readable);
}

void DemangleThroughChild(char* name, size_t size) {
    if (g_channel < 0)
        g_channel = CreatePseudoTTY(kDemangler, nullptr, nullptr, nullptr, nullptr);
    if (g_channel < 0)
        return;
    char answer[kAnswerSize];
    // WriteLine adds no line end, so it is sent separately; the child's answer is then read as one
    // line.
    if (WriteLine(g_channel, name) && WriteLine(g_channel, "\n") &&
        ReadLine(g_channel, answer, sizeof answer)) {
        char cleaned[kAnswerSize];
        ReplaceText(answer, cleaned, sizeof cleaned, "\n", "");
        Corvanth::Util::StrCopy(name, cleaned, SizeOf(size));
        return;
    }
    ::close(g_channel);
    // After a failure the answer may still arrive and would be read as that of the next name.
    // Closing the channel prevents this, and the next call starts a new child.
    g_channel = -1;
}

}  // namespace

void ReplaceText(const char* source, char* destination, int size, const char* find, const char* replacement) {
    const char* result =
        Corvanth::Util::StrReplace(source, destination, size, find, replacement, true, false);
    // When StrReplace returns something other than the destination, the source is copied over
    // unchanged.
    if (result != destination)
        Corvanth::Util::StrCopy(destination, source, size);
}

int CreatePseudoTTY(const char* path, const char* a, const char* b, const char* c, const char* d) {
    if (path == nullptr || Corvanth::File::GetPathType(path) != Corvanth::File::PathKind::File)
        return -1;
    // The argument list ends at its first null, so `b` to `d` count only when those before them
    // are given.
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(a), const_cast<char*>(b),
                    const_cast<char*>(c),    const_cast<char*>(d), nullptr};
    int master = -1;
    pid_t child = 0;
    if (zn::platform::StartOnPseudoTerminal(path, argv, &master, &child) != 0) {
        std::fprintf(stderr, "System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", path);
        return -1;
    }
    return master;
}

bool WriteLine(int descriptor, const char* text) {
    if (text == nullptr)
        text = "";
    const size_t length = std::strlen(text);
    ssize_t wrote = ::write(descriptor, text, length);
    // A short write is a failure too; the rest is not sent.
    if (wrote >= 0 && static_cast<size_t>(wrote) == length)
        return true;
    std::fprintf(stderr, "System_StackCrawl::WriteLine: *** unable to write to file descriptor\n");
    return false;
}

bool ReadLine(int descriptor, char* buffer, size_t size) {
    if (buffer == nullptr || size < 2)
        return false;
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole line, so a child that sends single bytes slowly cannot extend
    // the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(zn::platform::GetMillisecondsSetting(
                                             zn::platform::Setting::kCxxfiltTimeoutMs));
    size_t stored = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wanted{descriptor, POLLIN, 0};
        int ready = left > 0 ? ::poll(&wanted, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        char c = 0;
        // Reading byte by byte takes nothing beyond the line end from the channel.
        ssize_t got = ready > 0 ? ::read(descriptor, &c, 1) : -1;
        if (got == 1 && c != '\0') {
            // At most size - 2 characters are stored, which leaves room for these two: with a size
            // of 8, six characters, the line end at index 6 and the NUL at 7.
            if (c == '\n') {
                buffer[stored] = '\n';
                buffer[stored + 1] = '\0';
                return true;
            }
            // Past the room the line is read to its end and dropped, so that
            // the next answer starts at the next line.
            if (stored < size - 2)
                buffer[stored++] = c;
            continue;
        }
        // Without the test of `ready`, an old errno could turn a timeout into another round.
        if (got < 0 && ready > 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        std::fprintf(stderr, "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n");
        buffer[stored] = '\n';
        buffer[stored + 1] = '\0';
        return false;
    }
}

void LookupSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* module,
                  size_t moduleSize, uint32_t* value) {
    if (name == nullptr || nameSize == 0)
        return;
    name[0] = '\0';
    if (module != nullptr && moduleSize > 0)
        module[0] = '\0';
    // Held to the end, since the cache, g_cacheText and the demangler's channel are all shared.
    // Other lookups therefore wait while the child answers.
    Corvanth::Lock::ScopedLock lock(Corvanth::Lock::GetLazyMutex(&g_lookupMutex));
    char path[zn::platform::kImagePathSize];
    Corvanth::Debug::ImageSegmentId segment{};
    uint64_t start = 0;
    const void* header = Corvanth::Debug::FindImageForAddress(address, path, sizeof path, &segment, &start);
    if (header == nullptr)
        return;
    char* text = g_cacheText;
    if (!Corvanth::Debug::LookupCachedSymbol(address, text, sizeof g_cacheText)) {
        // The result is not needed: the second lookup decides, whether the load failed or found no
        // symbol below the address.
        Corvanth::Debug::LoadSymbolsFromFile(start, path, segment, header);
        if (!Corvanth::Debug::LookupCachedSymbol(address, text, sizeof g_cacheText)) {
            if (offset != nullptr)
                *offset = 0;
            if (value != nullptr)
                *value = 0;
            return;
        }
    }
    // The offset must go before demangling, which expects the bare name.
    SplitOffset(text, offset);
    if (Corvanth::Process::IsRoot())
        DemangleInProcess(text, sizeof g_cacheText);
    else
        DemangleThroughChild(text, sizeof g_cacheText);
    Corvanth::Util::StrCopy(name, text, SizeOf(nameSize));
}

}  // namespace System_StackCrawl
