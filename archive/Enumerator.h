// Enumerators: one name per call of the files and folders below a prefix of
// an archive, a view or a directory archive.
//
// Names are data. An archive enumerator hands every name out exactly as its
// "(listfile)" stores it, ".." parts, leading separators and all; it neither
// refuses nor rewrites a name. A caller that turns a name into a path must
// refuse unsafe names itself. A directory-archive enumerator lists real
// folders, whose walk never yields "." or "..".
//
// An enumerator made by SFileOpenArchiveEnumerator keeps its archive
// referenced, and an archive enumerator also keeps the archive's file list
// acquired, until SFileCloseEnumerator deletes it. One thread at a time uses
// an enumerator; Begin and the destructors take the archive's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/Archive.h"

namespace Corvanth::Dunvex {

enum EnumeratorFlag : std::uint32_t {
    kEnumRecursive = 0x1,
    kEnumFiles = 0x2,
    kEnumDirectories = 0x4,
    kEnumDeleteMarkers = 0x8,
    kEnumBlockOrder = 0x10,
};

enum EnumeratorResult : int {
    kEnumEnd = 0,
    kEnumEndIncomplete = 1,
    kEnumFile = 2,
    kEnumDirectory = 3,
    kEnumDeleteMarker = 4,
    kEnumNameTooLong = 6,
};

inline constexpr int kEnumPrefixSize = 1024;

class Enumerator {
  public:
    // References the archive of `handle` for the enumerator's life.
    Enumerator(ArchiveHandle handle, std::uint32_t flags, const char* prefix);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Begin() = 0;
    // Writes the next name (without the prefix, NUL-terminated) and gives its
    // kind; a null buffer with a positive size advances without writing.
    virtual int Next(char* buffer, int size) = 0;
    virtual bool RestartDirectories(const char* directory);
    // '/' becomes '\\'; a non-empty prefix ends with '\\'.
    void SetPrefix(const char* text);

    DvxArchive* archive() const { return archive_; }
    const std::string& prefix() const { return prefix_; }
    std::uint32_t flags() const { return flags_; }

  protected:
    std::string prefix_;
    std::uint32_t flags_;
    DvxArchive* archive_;
};

// A directory archive's folders on disk; links are not followed.
class OnDiskEnumerator : public Enumerator {
  public:
    using Enumerator::Enumerator;
    bool Begin() override;
    int Next(char* buffer, int size) override;

  private:
    bool Scan(const std::string& directory);
    void Clear();

    std::deque<std::string> files_;
    std::deque<std::string> directories_;
};

// An archive's file list, in its sorted order.
class DVXEnumerator : public Enumerator {
  public:
    DVXEnumerator(ArchiveHandle handle, std::uint32_t flags, const char* prefix);
    ~DVXEnumerator() override;
    bool Begin() override;
    int Next(char* buffer, int size) override;
    bool RestartDirectories(const char* directory) override;

  protected:
    // The entry at the cursor, or false at the end.
    virtual bool Current(FileListEntry* entry) const;
    virtual void Advance();
    virtual void ToEnd();
    virtual std::uint32_t DeleteMarkerLookupFlags() const;
    bool AcquireList();
    // GetFileBlockEntry's kind for `name` in this enumerator's own archive.
    int FindFileEntryKind(const char* name, const std::uint8_t* zeroMd5) const;

    bool complete_ = false;
    std::size_t cursor_ = 0;
    std::unordered_set<std::string> reported_;

  private:
    // The folder below an already reported one that holds `name`; false when none is new.
    bool NewDirectory(const char* name, std::string* directory);
    int acquisitions_ = 0;
};

// The same names in the order of their block indexes.
class DVXEnumeratorBlockOrder : public DVXEnumerator {
  public:
    using DVXEnumerator::DVXEnumerator;
    bool Begin() override;

  protected:
    bool Current(FileListEntry* entry) const override;
    void Advance() override;
    void ToEnd() override;
    std::uint32_t DeleteMarkerLookupFlags() const override;

  private:
    std::vector<std::pair<std::uint32_t, const char*>> byBlock_;
    std::size_t blockCursor_ = 0;
};

// `pattern` (null = none) below the archive's own prefix; false (out null)
// for an invalid handle, flags without 2 and 4 (error 87), or a Begin that
// fails (an incomplete file list in name order, a prefix that is no folder).
bool SFileOpenArchiveEnumerator(ArchiveHandle handle, const char* pattern, std::uint32_t flags,
                                Enumerator** out);
int SFileEnumeratorNext(Enumerator* enumerator, char* buffer, int size);
bool SFileEnumeratorChangeDirectory(Enumerator* enumerator, const char* directory);
bool SFileCloseEnumerator(Enumerator* enumerator);

}  // namespace Corvanth::Dunvex
