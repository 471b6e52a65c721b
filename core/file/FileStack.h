// The file-system layer stack: every file operation of the process is one
// `OpParams` record run through a stack of `FileStackLayer`s, each a table of 32
// operation slots. The dispatcher walks from the top and runs the first filled
// slot; a layer that acts only on some calls forwards the rest to the layer below.
// The default global stack is the Posix layer over a layer of defaults; other
// subsystems (content streaming) push their own layer on top while other threads
// keep running operations.
//
// Layout contract (layers of other subsystems rely on it): an operation code is
// its slot index times 4 (0 to 124) and dispatch reads `slots[op / 4]`.
// `FileStackLayer` is a plain standard-layout record allocated with malloc whose
// first member is the counted pointer `next`; a handler takes the address of the
// caller's reference to its own layer and the record, so it passes an operation
// down by dispatching on `&(*self)->next`. Tables are built by name
// (MakeFileStackTable): the compiler refuses a table that leaves a slot unnamed.
//
// Nested operations: a handler that runs further operations for the one it
// serves (Copy reads and writes, Move copies across file systems) runs them on
// the stack that operation came in on, `EntryStack(self, params)`, never on the
// global top: so a copy made on a private stack does all its work there, and
// every layer of that stack sees the nested operations.
//
// Ownership: layers are reference counted; whoever holds a `FileStackLayer*`
// obtained from Acquire/Find/Clone/Make-and-Assign releases it. The global holder
// owns one reference to the global top. Threads: any thread may dispatch at any
// time. Taking a reference from the holder and every replacement of the top
// exclude each other (a small lock), and every replacement bumps a generation.
// Each thread keeps the references to the top it took last and lends them to
// its own operations while the generation is unchanged, so operations on an
// unchanged top take no lock and change no count that other threads change.
// An operation that starts after a push or pop returned runs on the new top. A
// layer popped under a running operation lives until that operation returns,
// and until each thread that held it has dispatched again or ended: a thread
// gives back its references on its first dispatch after a replacement and at
// its exit.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace Corvanth::File {

struct FileHandle;
struct FileStackLayer;
struct OpParams;

// What a path is: FileInfo's `kind` and GetPathType's answer.
namespace PathKind {
inline constexpr uint32_t Absent = 0;
inline constexpr uint32_t File = 1;  // anything that is not a directory
inline constexpr uint32_t Directory = 2;
}  // namespace PathKind

// Bits of FileInfo's `attributes`.
namespace Attribute {
inline constexpr uint32_t ReadOnly = 0x1;    // SetAttributes: take the write permission away
inline constexpr uint32_t Normal = 0x20;     // path queries: not a directory; SetAttributes: writable
inline constexpr uint32_t Directory = 0x40;  // path queries: a directory
}  // namespace Attribute

// Bits of OpParams' `infoMask`: what SetInfo applies.
namespace InfoMask {
inline constexpr uint32_t Attributes = 0x4;
inline constexpr uint32_t ModificationTime = 0x10;
}  // namespace InfoMask

// Values of OpParams' `origin` (Seek, SetFileSize); any other value also counts
// from the end.
namespace Origin {
inline constexpr uint32_t Start = 0;
inline constexpr uint32_t Current = 1;
inline constexpr uint32_t End = 2;
}  // namespace Origin

// Information on a path or an open file. Times are nanoseconds since
// 2000-01-01 00:00:00 UTC.
struct FileInfo {
    const char* name;        // open file: its path (inside the handle); null from path queries
    uint64_t size;           // bytes
    uint64_t allocatedSize;  // bytes occupied; below `size` means unallocated ranges
    uint32_t attributes;     // Attribute bits
    int64_t time;
    int64_t modificationTime;  // SetFileTime applies this field
    int64_t otherTime;
    uint32_t kind;  // a PathKind
    bool isPlainFile;
};

// One entry handed to a ProcessDirFast callback.
struct DirEntry {
    const char* directory;  // the walked directory as given
    const char* name;       // the entry's name
    void* context;          // the walk's context
    bool isDirectory;
};
// Answers false to end the walk.
using DirCallback = bool (*)(const DirEntry* entry);

// Operation codes: slot index times 4.
namespace Op {
inline constexpr uint32_t QueryLayer = 0;
inline constexpr uint32_t SetWorkingDirectory = 4;
inline constexpr uint32_t Close = 8;
inline constexpr uint32_t Unused12 = 12;
inline constexpr uint32_t GetWorkingDirectory = 16;
inline constexpr uint32_t ProcessDirFast = 20;
inline constexpr uint32_t GetPathType = 24;
inline constexpr uint32_t Flush = 28;
inline constexpr uint32_t GetInfo = 32;
inline constexpr uint32_t GetFreeSpace = 36;
inline constexpr uint32_t GetPosition = 40;
inline constexpr uint32_t GetRootLength = 44;
inline constexpr uint32_t IsAbsolutePath = 48;
inline constexpr uint32_t IsFileLocked = 52;
inline constexpr uint32_t GetRealPath = 56;
inline constexpr uint32_t CreateDirectory = 60;
inline constexpr uint32_t Move = 64;
inline constexpr uint32_t Copy = 68;
inline constexpr uint32_t Open = 72;
inline constexpr uint32_t Read = 76;
inline constexpr uint32_t ReadAt = 80;
inline constexpr uint32_t RemoveDirectory = 84;
inline constexpr uint32_t SetHandleFlags = 88;
inline constexpr uint32_t SetFileSize = 92;
inline constexpr uint32_t SetInfo = 96;
inline constexpr uint32_t Seek = 100;
inline constexpr uint32_t Operation104 = 104;
inline constexpr uint32_t Operation108 = 108;
inline constexpr uint32_t Delete = 112;
inline constexpr uint32_t Write = 116;
inline constexpr uint32_t WriteAt = 120;
inline constexpr uint32_t Shutdown = 124;
}  // namespace Op

inline constexpr int kFileStackSlots = 32;
static_assert(Op::Shutdown / 4 + 1 == kFileStackSlots, "one operation code per slot");

// The one parameter record of every operation. The caller fills the fields its
// operation uses; a handler reads those and writes the results back.
struct OpParams {
    uint32_t op;           // operation code (slot index times 4)
    const char* path;      // path operand ('/' or '\\' separators)
    const char* newPath;   // target of Move and Copy
    FileHandle* handle;    // open file; Open stores the new one (non-null on input: reuse it)
    FileInfo* info;        // information record, in or out
    FileInfo infoBuffer;   // storage that path queries and SetInfo point `info` at
    uint32_t infoMask;     // SetInfo: InfoMask bits to apply (handled bits cleared)
    int32_t infoIndex;     // -1 in every information request
    uint32_t flags;        // open-flag word; ProcessDirFast, SetInfo: non-zero = do not follow links
    void* buffer;          // data of Read/ReadAt/Write/WriteAt
    uint32_t count;        // bytes asked for in, bytes transferred out
    uint64_t value;        // offset, size or 64-bit result
    uint64_t length;       // second 64-bit operand of Operation108
    uint32_t origin;       // Seek/SetFileSize: an Origin
    char* outBuffer;       // text result of GetWorkingDirectory and GetRealPath
    uint32_t outSize;      // its size in bytes
    bool recursive;        // CreateDirectory: create missing parents
    bool resolveLinks;     // GetRealPath: resolve symbolic links
    void* context;         // ProcessDirFast: passed to the callback
    DirCallback callback;  // ProcessDirFast: called for each entry
    bool overwrite;        // Copy: replace an existing target
    bool clearUmask;       // CreateDirectory: kept for callers; no layer changes the umask
    bool enable;           // Operation104's operand
    bool answer;           // QueryLayer's answer (cleared by the caller)
    uint32_t ioFlags;      // last argument of ReadAt/WriteAt; layers do not read it
    // The stack the record came in on: set by the dispatch that first runs the
    // record (null before), kept by every dispatch of the same record below it
    // (forwarding), cleared when that first dispatch returns. Read it through
    // EntryStack; callers leave it null.
    FileStackLayer** entryStack;
};

// A handler: true for success, false for failure or not done. `self` is the
// address of the dispatcher's reference to the layer being run.
using FileStackOp = bool (*)(FileStackLayer** self, OpParams* params);

// One layer. Plain record, malloc'ed and freed with free.
struct FileStackLayer {
    FileStackLayer* next;                // counted reference to the layer below; null at the bottom
    FileStackOp slots[kFileStackSlots];  // copy of the table the layer was made from
    const FileStackOp* sourceTable;      // that table: the layer's identity
    int32_t refCount;                    // changed only atomically
};

// An operation table: 32 handlers by slot. It reads as the address of its first
// handler, the table's identity (`sourceTable`) wherever a table is asked for.
struct FileStackTable {
    FileStackOp slots[kFileStackSlots];
    constexpr operator const FileStackOp*() const { return slots; }
};

// One line of a table built by name: an operation code and its handler (null
// leaves the slot empty on purpose, so the dispatcher passes over it).
struct SlotHandler {
    uint32_t op;
    FileStackOp handler;
};

namespace internal {
// Never defined and not constexpr: a table whose build reaches one of these does
// not compile, and the error names the fault.
void FileStackTableNamesASlotTwice();
void FileStackTableLeavesASlotUnnamed();
void FileStackTableNamesNoOperationCode();

// Puts each handler into its operation's slot and marks the slot named.
consteval void NameSlots(FileStackTable& table, bool (&named)[kFileStackSlots],
                         std::initializer_list<SlotHandler> handlers) {
    for (const SlotHandler& h : handlers) {
        if (h.op % 4 != 0 || h.op / 4 >= static_cast<uint32_t>(kFileStackSlots)) {
            FileStackTableNamesNoOperationCode();
        }
        if (named[h.op / 4]) {
            FileStackTableNamesASlotTwice();
        }
        named[h.op / 4] = true;
        table.slots[h.op / 4] = h.handler;
    }
}
}  // namespace internal

// A table from an operation -> handler list that names every slot exactly once.
consteval FileStackTable MakeFileStackTable(std::initializer_list<SlotHandler> handlers) {
    FileStackTable table{};
    bool named[kFileStackSlots] = {};
    internal::NameSlots(table, named, handlers);
    for (bool n : named) {
        if (!n) {
            internal::FileStackTableLeavesASlotUnnamed();
        }
    }
    return table;
}

// A table whose every slot holds `fill` except those the list names (once each).
consteval FileStackTable MakeFilledFileStackTable(FileStackOp fill,
                                                  std::initializer_list<SlotHandler> handlers) {
    FileStackTable table{};
    for (FileStackOp& slot : table.slots) {
        slot = fill;
    }
    bool named[kFileStackSlots] = {};
    internal::NameSlots(table, named, handlers);
    return table;
}

// The tables of the core library.
extern const FileStackTable FileStack_Bootstrap;
extern const FileStackTable FileStack_Default;
extern const FileStackTable FileStack_Posix;
extern const FileStackTable FileStack_Throttle;

// The address of the global holder (a reference slot), created on first use
// holding one bootstrap layer. Read its value only through AcquireFileStack.
FileStackLayer** GetFileStack();
// Stores a new reference to the global top in `*out` (null when there is none);
// whatever `*out` held is overwritten, not released.
void AcquireFileStack(FileStackLayer** out);

// Drops one reference; at 0 the layer releases its `next` and is freed.
// Answers the new count (0 for null).
int32_t ReleaseFileStackLayer(FileStackLayer* layer);
// Adds one reference; answers the layer (null stays null).
FileStackLayer* RetainFileStackLayer(FileStackLayer* layer);
// Stores `layer` into `slot`: the new one gains a reference, then the old one is
// released; nothing when they are the same. Works on the global holder too.
void AssignFileStackLayer(FileStackLayer** slot, FileStackLayer* layer);
// Swaps two references when they differ.
void SwapFileStackLayers(FileStackLayer** a, FileStackLayer** b);
// Releases `*slot` when it is not null and clears it.
void ClearFileStackLayer(FileStackLayer** slot);
// A new layer from `table` with no reference and no next.
FileStackLayer* MakeFileStackLayer(const FileStackOp* table);

// Makes a layer from `table` the new top of `stack` (over the old top).
void PushFileStackLayer(FileStackLayer** stack, const FileStackOp* table);
// When the top layer was made from `table`, its next becomes the top: true.
// Only the top is examined.
bool PopFileStackLayer(FileStackLayer** stack, const FileStackOp* table);
// The first layer from the top made from `table`, with a reference added, or null.
FileStackLayer* FindFileStackLayer(FileStackLayer** stack, const FileStackOp* table);
FileStackLayer* FindGlobalFileStackLayer(const FileStackOp* table);

// Runs one operation on `stack`; false when no layer fills the slot (no thread
// error is set then). The first dispatch of a record makes `stack` its entry
// stack for the time it runs (OpParams::entryStack).
bool DispatchFileStackOp(FileStackLayer** stack, OpParams* params);

// Whether `layer` is the top of `stack` now (the global holder is read under its
// lock).
bool IsTopOfFileStack(FileStackLayer** stack, const FileStackLayer* layer);

// The stack the running record came in on, where a handler runs its nested
// operations: the record's entry stack, or, for a handler called without the
// dispatcher, the running layer and those below it (`self`).
FileStackLayer** EntryStack(FileStackLayer** self, const OpParams* params);

// In every layer of the global stack, slots holding `oldTable`'s handler take
// `newTable`'s, and layers made from `oldTable` now count as made from `newTable`.
void ReplaceFileStackTable(const FileStackOp* oldTable, const FileStackOp* newTable);
// Builds in `*out` (overwritten) a fresh stack made again from each layer's table.
void CloneFileStack(FileStackLayer** stack, FileStackLayer** out);
// Swaps the global top with `*ref`; a null `*ref` makes the global stack a new
// bootstrap layer.
void ExchangeFileStack(FileStackLayer** ref);

// Handlers for tables of other layers.
bool ForwardToLowerLayer(FileStackLayer** self, OpParams* params);
bool UnsupportedOperation(FileStackLayer** self, OpParams* params);

// Throttle settings (the throttle layer is never installed by the application).
void SetThrottleRate(uint32_t bytesPerSecond);
void SetThrottleLatency(uint32_t milliseconds);

// The "Corvanth::File" module's shutdown: Shutdown (code 124) through the global
// stack, then the holder releases its top and goes away; a later operation
// builds a new bootstrap stack. Run at process end, with no operation running.
void ShutdownFileModule();

}  // namespace Corvanth::File
