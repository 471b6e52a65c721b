// The manifest reader on any text, followed by the cross references and the
// writer. Checks: every file item lies below the root; a manifest that read
// and resolved is written so that it reads and resolves again into the same
// items, unless an item's text reached the writer's 1023-character cut.
//
// Input: the manifest text. Texts that name "manifest" anywhere are passed
// over: an include would read whatever file or URL the fuzzer spelled.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "streaming/ManifestInfo.h"
#include "streaming/StorageId.h"
#include "streaming/StreamingContext.h"

namespace {

using namespace Corvanth::Streaming;

// One folder for the whole run: the root, and the home of the written copy.
const std::string& Folder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zn-manifest-fuzz-XXXXXX";
        if (!mkdtemp(path.data()))
            std::abort();
        return path;
    }();
    return folder;
}

bool Read(StreamingContext* context, const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return ManifestInfo::ReadDirectFileFromBuffer(context, copy.data(), static_cast<int>(text.size()));
}

template <typename Table>
bool AnyCut(const Table& table) {
    for (const auto& [key, item] : table) {
        char text[1024];
        text[0] = '\0';
        item.Write(text, sizeof text);
        if (std::strlen(text) >= 1023)
            return true;
    }
    return false;
}

// The names and the writer's numbers of every written item, as one text.
std::string Written(StreamingContext* c) {
    std::string out = std::to_string(c->manifestVersion) + "\n";
    for (const auto& [name, t] : c->transportItems)
        out += "t " + name + " " + std::to_string(t.md5Size) + " " + std::to_string(t.splitSize) + "\n";
    for (const auto& [name, s] : c->serverItems)
        out += "s " + name + " " + s.location + "\n";
    for (const auto& [name, p] : c->serverPathItems)
        out += "p " + name + " " + p.path + "\n";
    for (const auto& [id, f] : c->fileItems) {
        if (f.size > 0)
            out += "f " + std::to_string(id) + " " + f.localPath + " " + f.name + " " + f.path + " " +
                   std::to_string(f.size) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("manifest") != std::string::npos)
        return 0;

    DestroyStreamingContext();
    Corvanth::Storage::ClearStorageIds();  // the ids of earlier inputs
    StreamingContext* context = GetStreamingContext();
    context->rootPath = Folder();
    const bool read = Read(context, text);
    const bool resolved = ResolveManifest(context);
    const std::string below = Folder() + "/";
    for (const auto& [id, file] : context->fileItems) {
        if (file.localPath.compare(0, below.size(), below) != 0 || file.localPath.size() <= below.size())
            __builtin_trap();
    }
    if (!read || !resolved || context->manifestVersion == 1 || AnyCut(context->transportItems) ||
        AnyCut(context->serverItems) || AnyCut(context->serverPathItems) || AnyCut(context->fileItems))
        return 0;

    const std::string copy = Folder() + "/written.txt";
    if (!WriteManifest(context, copy.c_str()))
        __builtin_trap();
    const std::string first = Written(context);
    DestroyStreamingContext();
    context = GetStreamingContext();
    context->rootPath = Folder();
    FILE* file = std::fopen(copy.c_str(), "rb");
    std::string back;
    char buffer[4096];
    for (size_t n; file && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        back.append(buffer, n);
    if (file)
        std::fclose(file);
    if (!Read(context, back) || !ResolveManifest(context) || Written(context) != first)
        __builtin_trap();
    return 0;
}
