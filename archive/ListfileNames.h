// The listfile name store and the file list of an archive, and the special
// names the library itself writes.
//
// The store owns the names of an archive's listfile (the text itself is its
// first pool block, split in place) and names added later (in zero-filled
// 260000-byte blocks). The file list pairs names with block indexes; it lives
// from an acquisition to the release of the last one. Both belong to their
// archive record and are changed under its mutex; readers rely on their
// acquisition. Problems with a listfile are reported on standard error.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/Archive.h"

namespace Corvanth::Dunvex {

inline constexpr char kListfileName[] = "(listfile)";
inline constexpr char kAttributesName[] = "(attributes)";
inline constexpr char kSignatureName[] = "(signature)";
inline constexpr char kPatchMetadataName[] = "(patch_metadata)";

// The special names of a classic file list, in the order they enter it.
inline constexpr const char* kClassicSpecialNames[] = {kListfileName, kAttributesName, kSignatureName,
                                                       kPatchMetadataName};
// The special names of an archive with only extended tables.
inline constexpr const char* kExtendedSpecialNames[] = {kSignatureName, kListfileName, kAttributesName};

inline constexpr std::uint32_t kNamePoolBlockSize = 260000;

struct ListfileNameStore {
    struct PoolBlock {
        char* buffer;
        std::uint32_t capacity;
        std::uint32_t remaining;
        PoolBlock* next;
    };

    ListfileNameStore() = default;
    ~ListfileNameStore() { Clear(); }
    ListfileNameStore(const ListfileNameStore&) = delete;
    ListfileNameStore& operator=(const ListfileNameStore&) = delete;

    void Clear();

    std::vector<char*> names;
    PoolBlock* blocks = nullptr;
};

// Turns `length` bytes of listfile text into names in place: CR, LF or CR LF
// end a line; a last line without its end is dropped; an empty line is an
// empty name.
void SplitListfileLines(char* text, ListfileNameStore* store, std::uint32_t length);
// Copies a name into the store and lists it.
const char* AddListfileName(ListfileNameStore* store, const char* name);
// Replaces the archive's names (the store made when missing) by those of the text.
void SetListfileNames(DvxArchive* archive, const char* text, std::uint32_t length);

// Replaces the archive's names (the store made when missing) by those of its
// own "(listfile)"; false, leaving the store as it was, when that cannot be
// opened or read.
bool LoadListfileNames(DvxArchive* archive);

// True when `a` sorts before `b`.
bool CompareFileListEntries(const FileListEntry& a, const FileListEntry& b);

// The file list of an archive with a classic hash table, checked against it.
void VerifyListfile(DvxArchive* archive);
// The file list of an archive with only extended tables.
void BuildFileListFromHET(DvxArchive* archive);

// Takes one acquisition of the file list, building it on the first; returns
// whether the list names every file.
bool AcquireFileList(DvxArchive* archive);
// Gives one back; the last empties the list.
void ReleaseFileList(DvxArchive* archive);

// Writes a line to the standard error stream.
void WriteStderr(const char* text);

}  // namespace Corvanth::Dunvex
