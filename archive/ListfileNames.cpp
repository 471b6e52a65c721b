/*
 * Turns an archive's listfile text into names and joins them with the hash or HET tables to form
 * the archive's file list. Loading copies the text into a pool block and cuts it into lines in
 * place, so the names and the list entries built from them are pointers into the store's blocks.
 * AcquireFileList builds the list for its first user and ReleaseFileList empties it after the
 * last, so the calls must be paired. The name store stays between uses.
 */
#include "archive/ListfileNames.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "archive/HetBet.h"
#include "archive/NameHash.h"
#include "archive/TableLoading.h"

namespace Corvanth::Dunvex {
namespace {

ListfileNameStore::PoolBlock* NewBlock(std::uint32_t capacity) {
    auto* block = new ListfileNameStore::PoolBlock{};
    // At least one byte is requested, so an empty listfile still gets a real buffer. The zero fill
    // matters: AddListfileName relies on it for its terminators.
    block->buffer = static_cast<char*>(std::calloc(capacity == 0 ? 1 : capacity, 1));
    block->capacity = capacity;
    block->remaining = capacity;
    return block;
}

struct HashRecord {
    std::uint32_t slot;
    std::uint32_t a;
    std::uint32_t b;
    bool matched;
};

// Orders by the second hash first. Any order would do, provided the sort and FindPair's binary
// search share it and equal pairs end up adjacent.
bool RecordBefore(const HashRecord& x, const HashRecord& y) {
    return std::tie(x.b, x.a) < std::tie(y.b, y.a);
}

// The first record of the name's hash pair, or end.
std::vector<HashRecord>::iterator FindPair(std::vector<HashRecord>& records, const char* name) {
    const HashRecord probe{0, HashString(name, HashType::kNameA), HashString(name, HashType::kNameB), false};
    auto it = std::lower_bound(records.begin(), records.end(), probe, RecordBefore);
    if (it == records.end() || it->a != probe.a || it->b != probe.b)
        return records.end();
    return it;
}

// Several hash slots can carry the same pair, so one name accounts for the whole run. `first` must
// be a found record, not end.
void MarkPair(std::vector<HashRecord>& records, std::vector<HashRecord>::iterator first) {
    for (auto it = first; it != records.end() && it->a == first->a && it->b == first->b; ++it)
        it->matched = true;
}

}  // namespace

void ListfileNameStore::Clear() {
    names.clear();
    while (blocks != nullptr) {
        PoolBlock* next = blocks->next;
        std::free(blocks->buffer);
        delete blocks;
        blocks = next;
    }
}

void WriteStderr(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Ends each line by overwriting its line break, so `text` must be writable and outlive the names.
// For "a\r\nb\n" the \r at 1 and the \n at 2 both become zero, the next line starts at 3, and the
// names are "a" and "b".
void SplitListfileLines(char* text, ListfileNameStore* store, std::uint32_t length) {
    std::uint32_t lineStart = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        const bool crlf = text[i] == '\r' && i + 1 < length && text[i + 1] == '\n';
        text[i] = '\0';
        if (crlf)
            text[++i] = '\0';
        store->names.push_back(text + lineStart);
        lineStart = i + 1;
    }
}

const char* AddListfileName(ListfileNameStore* store, const char* name) {
    const std::size_t need = std::strlen(name) + 1;
    // `link` trails the search, so that a new block is hung on the end of the chain.
    ListfileNameStore::PoolBlock** link = &store->blocks;
    ListfileNameStore::PoolBlock* block = store->blocks;
    for (; block != nullptr; link = &block->next, block = block->next) {
        // The comparison is strict: a 9-character name needs 10 bytes, so a block with 10 left is
        // passed over and one with 11 keeps 1 spare.
        if (block->remaining > need)
            break;
    }
    if (block == nullptr) {
        // A name longer than a pool block gets a block of its own size.
        const std::size_t size = std::max<std::size_t>(kNamePoolBlockSize, need + 1);
        block = NewBlock(static_cast<std::uint32_t>(size));
        *link = block;
    }
    char* copy = block->buffer + (block->capacity - block->remaining);
    // The terminator is not copied; the byte after the name is still zero from allocation.
    std::memcpy(copy, name, need - 1);
    block->remaining -= static_cast<std::uint32_t>(need);
    store->names.push_back(copy);
    return copy;
}

void SetListfileNames(DvxArchive* archive, const char* text, std::uint32_t length) {
    if (archive->names == nullptr)
        archive->names = std::make_unique<ListfileNameStore>();
    ListfileNameStore* store = archive->names.get();
    store->Clear();
    ListfileNameStore::PoolBlock* block = NewBlock(length);
    if (length != 0)
        std::memcpy(block->buffer, text, length);
    // Marks the block as full, so AddListfileName never writes over the listfile text and starts
    // another block instead.
    block->remaining = 0;
    store->blocks = block;
    SplitListfileLines(block->buffer, store, length);
}

// The store is created before the load, so a failure leaves an empty store behind and
// AcquireFileList does not try again. The loaded text can be unloaded at once because
// SetListfileNames copies it.
bool LoadListfileNames(DvxArchive* archive) {
    if (archive->names == nullptr)
        archive->names = std::make_unique<ListfileNameStore>();
    void* text = nullptr;
    std::uint32_t length = 0;
    if (!LoadSpecialFile(archive->handle, kListfileName, &text, &length, 0, kLookupIgnoreCounts,
                         kMaxTableBytes))
        return false;
    SetListfileNames(archive, static_cast<const char*>(text), length);
    SFileUnloadFile(text);
    return true;
}

// Null names come first, then names without regard to case. Equal names fall back to the block
// index, so a special entry with -1 precedes the same name with a real index.
bool CompareFileListEntries(const FileListEntry& a, const FileListEntry& b) {
    if (a.name != b.name) {
        if (a.name == nullptr)
            return true;
        if (b.name == nullptr)
            return false;
        const int order = strcasecmp(a.name, b.name);
        if (order != 0)
            return order < 0;
    }
    return a.blockIndex < b.blockIndex;
}

// Sorts the used hash slots by pair, then looks up the special names and the listfile names,
// marking what they account for. The list is complete only when no slot stays unmarked; an unknown
// name is reported and left out but does not affect that result.
void VerifyListfile(DvxArchive* archive) {
    std::vector<HashRecord> records;
    for (std::uint32_t i = 0; i < archive->hashes.size(); ++i) {
        const DvxHashEntry& e = archive->hashes[i];
        if (e.blockIndex != kHashSlotEmpty && e.blockIndex != kHashSlotDeleted)
            records.push_back({i, e.nameA, e.nameB, false});
    }
    std::sort(records.begin(), records.end(), RecordBefore);
    archive->fileList.clear();
    for (const char* special : kClassicSpecialNames) {
        auto it = FindPair(records, special);
        if (it == records.end())
            continue;
        archive->fileList.push_back({special, -1});
        MarkPair(records, it);
    }
    if (archive->names != nullptr) {
        for (const char* name : archive->names->names) {
            auto it = FindPair(records, name);
            if (it == records.end()) {
                char line[1024];
                std::snprintf(line, sizeof line, "Listfile references unknown file \"%s\"!\n", name);
                WriteStderr(line);
                continue;
            }
            archive->fileList.push_back(
                {name, static_cast<std::int32_t>(archive->hashes[it->slot].blockIndex)});
            MarkPair(records, it);
        }
    }
    std::sort(archive->fileList.begin(), archive->fileList.end(), CompareFileListEntries);
    const bool complete =
        std::all_of(records.begin(), records.end(), [](const HashRecord& r) { return r.matched; });
    if (!complete) {
        char line[1200];
        std::snprintf(line, sizeof line, "Archive \"%s\" has an incomplete listfile!\n", archive->name);
        WriteStderr(line);
    }
    archive->fileListComplete = complete;
}

// Unlike VerifyListfile, keeps names the lookup does not find, with whatever index it returned,
// and calls the list complete without checking.
void BuildFileListFromHET(DvxArchive* archive) {
    archive->fileList.clear();
    if (archive->names != nullptr) {
        for (const char* name : archive->names->names) {
            const bool special =
                std::any_of(std::begin(kExtendedSpecialNames), std::end(kExtendedSpecialNames),
                            [name](const char* s) { return std::strcmp(name, s) == 0; });
            if (special)
                continue;
            const std::int64_t index =
                archive->het != nullptr ? archive->het->FindName(name, archive->bet.get()) : -1;
            archive->fileList.push_back({name, static_cast<std::int32_t>(index)});
        }
    }
    archive->fileListComplete = true;
}

bool AcquireFileList(DvxArchive* archive) {
    // Only the call that raises the count from 0 builds the list; later ones return the stored
    // result.
    if (archive->fileListUses++ > 0)
        return archive->fileListComplete;
    InitializeTables(archive);
    if (archive->names == nullptr)
        LoadListfileNames(archive);
    // The hash table takes precedence when an archive has both kinds of table.
    if (!archive->hashes.empty())
        VerifyListfile(archive);
    else if (archive->het != nullptr)
        BuildFileListFromHET(archive);
    else
        archive->fileListComplete = false;
    return archive->fileListComplete;
}

void ReleaseFileList(DvxArchive* archive) {
    if (--archive->fileListUses > 0)
        return;
    archive->fileListUses = 0;
    archive->fileList.clear();
    archive->fileListComplete = false;
}

}  // namespace Corvanth::Dunvex
