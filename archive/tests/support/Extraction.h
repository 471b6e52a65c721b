// Extracting a whole archive onto disk the way the setup program's extractor
// does: enumerate with flags 7, load each file whole, create it as a loose
// file with flags 3 (its missing folders made), write it. For the archive's
// tests and benchmarks; plain code without test-framework calls, one thread.
#pragma once

#include <string>

#include "archive/Enumerator.h"
#include "archive/FileAccess.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"

namespace zn::archive_test {

// Writes every file of `archive` below `out` (names' '\\' become '/'); false
// at the first failure. `*files` counts the files written.
inline bool ExtractAll(Corvanth::Dunvex::ArchiveHandle archive, const std::string& out, int* files) {
    using namespace Corvanth::Dunvex;
    *files = 0;
    Enumerator* e = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, nullptr, 7, &e))
        return false;
    char name[1025];
    int code = kEnumEnd;
    bool ok = true;
    while (ok &&
           ((code = SFileEnumeratorNext(e, name, sizeof name)) == kEnumFile || code == kEnumDirectory)) {
        if (code != kEnumFile)
            continue;
        std::string path = out + "/" + name;
        for (char& c : path)
            if (c == '\\')
                c = '/';
        void* data = nullptr;
        std::uint32_t size = 0;
        HSFILE file = nullptr;
        ok = SFileLoadFile(archive, name, &data, &size, 0, 0) &&
             SFileCreateFile(0, path.c_str(), size, 3, &file) && SFileWriteFile(file, data, size);
        SFileCloseFile(file);
        SFileUnloadFile(data);
        *files += ok ? 1 : 0;
    }
    SFileCloseEnumerator(e);
    return ok && code == kEnumEnd;
}

}  // namespace zn::archive_test
