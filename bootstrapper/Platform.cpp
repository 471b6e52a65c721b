#include "bootstrapper/Platform.h"

#include <uuid.h>

#include <cstdio>
#include <cstdlib>

#include "core/file/File.h"
#include "core/file/Folders.h"
#include "core/system/Process.h"
#include "core/util/Hash.h"

namespace Bootstrapper {
namespace {

constexpr int kBundlePathBuffer = 1025;
constexpr char kEmbeddedDataResource[] = "embeddeddata";

}  // namespace

bool IsAdministrator() {
    return Corvanth::Process::IsRoot();
}

bool NeedsElevation() {
    return !IsAdministrator();
}

uint64_t NewRandomId64() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return Corvanth::Util::HashFnv1a64(text);
}

void NewRandomIdText(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(NewRandomId64()));
}

std::string ReadEmbeddedData() {
    char bundle[kBundlePathBuffer];
    if (!Corvanth::Process::GetBundlePath(bundle, sizeof bundle))
        return "";
    const std::string path = std::string(bundle) + "/Contents/Resources/" + kEmbeddedDataResource;
    if (Corvanth::File::GetPathType(path.c_str()) != 1)
        return "";  // most bundles carry none: no error to post
    Corvanth::File::FileHandle* handle = nullptr;
    if (!Corvanth::File::Open(
            path.c_str(), Corvanth::File::OpenFlag::Read | Corvanth::File::OpenFlag::ExistingOnly, &handle))
        return "";
    char* data = nullptr;
    uint32_t length = 0;
    std::string text;
    if (Corvanth::File::ReadWholeFile(handle, &data, &length))
        text.assign(data, length);
    std::free(data);
    Corvanth::File::Close(handle);
    return text;
}

}  // namespace Bootstrapper
