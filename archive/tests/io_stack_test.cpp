// The IO stacks and file records: which layers a mask stacks, the order in
// which operations reach them, the record's one allocation and its reference
// counting, and the local-file, archive-offset and mutex layers over real files.
#include <gtest/gtest.h>

#include <string>

#include "archive/IOLayers.h"
#include "archive/IOStack.h"
#include "archive/tests/support/IOTestLayers.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::archive_test {
namespace {

using namespace Corvanth::Dunvex;
using System_Dunvex::IOLayer;
using System_Dunvex::IOOp;
using System_Dunvex::IOParams;
using System_Dunvex::IOStackManager;

// Counts the nodes along next, the default layer at the bottom included; a null top gives 0.
int Depth(const IOLayer* top) {
    int n = 0;
    for (const IOLayer* node = top; node != nullptr; node = node->next)
        ++n;
    return n;
}

// Calls the top node's slot without a null test. That works from the top of a stack, but a lower
// node may have an empty slot, as the forwarding test below shows.
bool RunOp(const IOLayer* top, IOOp op, ArchiveFileRecord* record = nullptr) {
    IOParams p{};
    p.op = op;
    p.record = record;
    return top->slots[System_Dunvex::IOSlotOf(op)](top, &p);
}

TEST(IOStack, OneStackPerMaskAndTheFirstBuiltIsKept) {
    const IOLayer* a = IOStackManager::GetStack(0x11);
    EXPECT_EQ(IOStackManager::GetStack(0x11), a);
    // The cache goes by the mask as given: 0x91 gets a stack of its own although it ends up with
    // the same layers as 0x11.
    const IOLayer* b = IOStackManager::GetStack(0x91);
    EXPECT_NE(a, b);
    EXPECT_EQ(Depth(a), Depth(b));  // 0x80 pushes nothing by itself
    EXPECT_EQ(a->flag, b->flag);
}

TEST(IOStack, MasksStackTheirLayersOverTheDefault) {
    // The 0x8000 bit works the other way round from the rest: a mask without it gets that layer.
    // So mask 0 is two deep with flag 0x8000, while mask 0x8000 leaves the default alone. Mask
    // 0x41 is one layer deeper than mask 1, yet its flag is the same 0x8001.
    struct Case {
        std::uint32_t mask;
        int depth;  // the default layer included
        std::uint32_t flag;
    };
    // Layers this library does not have yet push nothing.
    for (const Case& c : {Case{0x8000, 1, 0}, Case{0, 2, 0x8000}, Case{1, 3, 0x8001}, Case{0x11, 4, 0x8011},
                          Case{0x41, 4, 0x8001}, Case{0x8001, 2, 1}, Case{0x8010, 2, 0x10}}) {
        SCOPED_TRACE(c.mask);
        const IOLayer* top = IOStackManager::GetStack(c.mask);
        // An assertion rather than an expectation, since the flag is read through this pointer
        // next.
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(Depth(top), c.depth);
        EXPECT_EQ(top->flag, c.flag);
    }
    // Only the default layer: everything fails but the span, which changes nothing.
    const IOLayer* bare = IOStackManager::GetStack(0x8000);
    for (IOOp op : {IOOp::kOpen, IOOp::kClose, IOOp::kRead, IOOp::kWrite, IOOp::kFlush, IOOp::kGetSize,
                    IOOp::kSetSize, IOOp::kSeek, IOOp::kReopen, IOOp::kDiscard})
        EXPECT_FALSE(RunOp(bare, op));
    EXPECT_TRUE(RunOp(bare, IOOp::kGetPhysicalAddressSpan));
    // This record was never opened, so the operations fail even with the 0x8000 layer above the
    // default. It has no stack to close and is freed directly.
    ArchiveFileRecord* record = AllocateBareFileRecord();
    for (IOOp op : {IOOp::kRead, IOOp::kWrite, IOOp::kGetSize, IOOp::kSetSize})
        EXPECT_FALSE(RunOp(IOStackManager::GetStack(0), op, record));
    EXPECT_TRUE(RunOp(IOStackManager::GetStack(0), IOOp::kGetPhysicalAddressSpan, record));
    FreeArchiveFileRecord(record);
}

// A template-free check of the forwarding order: every node's slot holds the
// next lower implementer, so a forward never passes through a layer that
// lacks the operation.
TEST(IOStack, ForwardsReachTheNextLowerImplementer) {
    const IOLayer* top = IOStackManager::GetStack(0x11);  // mutex, offset, local file, default
    const auto read = System_Dunvex::IOSlotOf(IOOp::kRead);
    const auto span = System_Dunvex::IOSlotOf(IOOp::kGetPhysicalAddressSpan);
    const auto discard = System_Dunvex::IOSlotOf(IOOp::kDiscard);
    // Walking down the stack, each node's read slot is the function of its own layer, because all
    // four implement reading.
    EXPECT_EQ(top->slots[read], LayerTemplate(0x10)->slots[read]);
    EXPECT_EQ(top->next->slots[read], LayerTemplate(0x8000)->slots[read]);
    EXPECT_EQ(top->next->next->slots[read], LayerTemplate(1)->slots[read]);
    EXPECT_EQ(top->next->next->next->slots[read], LayerTemplate(0)->slots[read]);
    // Nothing but the default has the span; the mutex layer locks Discard and the default answers it.
    EXPECT_EQ(top->slots[span], LayerTemplate(0)->slots[span]);
    // The mutex layer has no span function, so the top slot already points at the default and
    // nothing forwards through this node; its slot stays empty. Discard differs: the mutex layer
    // handles it and forwards, so this node must hold the default's function.
    EXPECT_EQ(top->next->slots[span], nullptr);
    EXPECT_EQ(top->next->slots[discard], LayerTemplate(0)->slots[discard]);
}

// Checks how large the sector offset area is that comes with a record, and when there is none.
TEST(IOStack, RecordAllocationHoldsNameAndSectorOffsets) {
    DvxArchive* archive = NewArchive(0);
    archive->sectorSize = 4096;
    struct Case {
        std::uint32_t flags;
        std::uint64_t fileSize;
        std::uint32_t openFlags;
        std::uint32_t area;
    };
    // The area takes four bytes for each sector plus eight. With 4096-byte sectors, 100000 bytes
    // need 25 sectors, hence 4 * 27 = 108, written here as 4 * 24 + 12; 4096 bytes give 12 and one
    // byte more gives 16. A single unit counts as one sector. The no-table request drops the area
    // for the large file but not for the one that fits a sector.
    for (const Case& c : {Case{0, 100000, 0, 0}, Case{kBlockEncipheredMask, 100000, 0, 0},
                          Case{kBlockCompressed | kBlockSingleUnit, 100000, 0, 12},
                          Case{kBlockCompressed, 1, 0, 12}, Case{kBlockCompressed, 4096, 0, 12},
                          Case{kBlockCompressed, 4097, 0, 16}, Case{kBlockCompressed, 100000, 0, 4 * 24 + 12},
                          Case{kBlockCompressed, 100000, System_Dunvex::kRequestNoSectorTable, 0},
                          Case{kBlockCompressed, 4096, System_Dunvex::kRequestNoSectorTable, 12}}) {
        FileBlockEntry entry{};
        entry.flags = c.flags;
        entry.fileSize = c.fileSize;
        ArchiveFileRecord* r = AllocateArchiveFileRecord("dir\\file.bin", archive, &entry, c.openFlags);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->sectorOffsetsSize, c.area) << c.flags << " " << c.fileSize;
        EXPECT_EQ(r->sectorOffsets != nullptr, c.area != 0);
        EXPECT_STREQ(r->name, "dir\\file.bin");
        EXPECT_EQ(r->patchChainComplete, 1);
        EXPECT_NE(r->ioHandlerRoom, nullptr);
        FreeArchiveFileRecord(r);
    }
    // Neither a name nor a block entry is required; a missing name becomes an empty string, not a
    // null pointer.
    ArchiveFileRecord* unnamed = AllocateArchiveFileRecord(nullptr, archive, nullptr, 0);
    EXPECT_STREQ(unnamed->name, "");
    FreeArchiveFileRecord(unnamed);
    FreeArchive(archive);
}

TEST(IOStack, LastReleaseClosesOnceAndFrees) {
    zn::test::TempDir dir;
    const std::string path = dir / "file.bin";
    ASSERT_TRUE(zn::test::WriteFile(path, "0123456789"));
    ArchiveFileRecord* record = AllocateBareFileRecord();
    ASSERT_TRUE(OpenFileRecord(record, 1, path.c_str(), nullptr, 0x1005));
    // The counter goes on top after the open, so it sees just what happens from here on.
    CountingLayer counter(record->stack);
    counter.Attach(record);
    // A bare record starts with no references, so the first add returns 1. Both add and release
    // return the count after the change.
    EXPECT_EQ(AddArchiveFileRecordRef(record), 1);
    EXPECT_EQ(AddArchiveFileRecordRef(record), 2);
    EXPECT_EQ(ReleaseArchiveFileRecord(record), 1);
    EXPECT_EQ(counter.Count(IOOp::kClose), 0);
    // This release frees the record, so it must not be touched or freed again; the count is read
    // from the layer, which outlives it.
    EXPECT_EQ(ReleaseArchiveFileRecord(record), 0);
    EXPECT_EQ(counter.Count(IOOp::kClose), 1);
}

TEST(IOStack, FailedOpenLeavesNoStackToClose) {
    ArchiveFileRecord* record = AllocateBareFileRecord();
    EXPECT_FALSE(OpenFileRecord(record, 1, "/nonexistent/zentrove/file", nullptr, 0x1005));
    // The stack pointer tells whether there is something to close. It must be null after a failed
    // open, which lets the record be freed without a close.
    EXPECT_EQ(record->stack, nullptr);
    FreeArchiveFileRecord(record);
}

TEST(IOStack, LocalFileLayerReadsThroughTheArchiveOffset) {
    zn::test::TempDir dir;
    const std::string path = dir / "file.bin";
    ASSERT_TRUE(zn::test::WriteFile(path, "stub-headerDATA"));
    ArchiveFileRecord* record = AllocateBareFileRecord();
    // The alternative name is what is opened; the record keeps a copy of it.
    ASSERT_TRUE(OpenFileRecord(record, 0x11, "shown name", path.c_str(), 0x1005));
    EXPECT_STREQ(record->name, path.c_str());
    // Unary plus yields a temporary, so the macro binds its reference to a copy and not to the
    // field itself.
    EXPECT_EQ(+record->entry.fileSize, 15u);
    EXPECT_EQ(+record->entry.storedSize, 15u);
    EXPECT_NE(record->mutexState, nullptr);
    HSFILE file = NewHSFile(record);
    EXPECT_EQ(GetHSFileSize(file), 15);
    // "stub-header" is 11 bytes long, so the archive now starts at "DATA". The offset layer takes
    // it off the size, 15 - 11 = 4, and adds it to read positions.
    record->startOffset = 11;
    EXPECT_EQ(GetHSFileSize(file), 4);
    char buffer[8] = {};
    std::uint32_t read = 0;
    ASSERT_TRUE(ReadFileRecordAt(record, buffer, 0, 4, &read));
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, 4), "DATA");
    // Position 2 leaves two of the four bytes. A read cut off by the end of the file still
    // succeeds, so a caller has to look at the count.
    ASSERT_TRUE(ReadFileRecordAt(record, buffer, 2, 8, &read));
    EXPECT_EQ(read, 2u);  // the file ends
    std::uint64_t offset = 5;
    std::uint64_t length = 7;
    EXPECT_TRUE(SFileGetPhysicalAddressSpan(file, &offset, &length, 0));
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(length, 7u);
    // The spy is attached after the reads, so its list holds just the requests of the two closes
    // below.
    SpyLayer spy(record->stack);
    spy.Attach(record);
    // Both handles share one record. Closing the first merely drops a reference; the second close
    // drops the last one and sends the single kClose.
    HSFILE copy = CopyFileRecordRef(file);
    CloseHSFile(file);
    CloseHSFile(copy);
    const std::vector<SeenRequest> seen = spy.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].op, IOOp::kClose);
}

// Follows the counts while a slot changes from one record to another and is then released twice.
TEST(IOStack, AssignMovesReferences) {
    ArchiveFileRecord* a = AllocateBareFileRecord();
    ArchiveFileRecord* b = AllocateBareFileRecord();
    ArchiveFileRecord* slot = nullptr;
    CopyArchiveFileRecord(&slot, a);
    EXPECT_EQ(a->references.load(), 1);
    AddArchiveFileRecordRef(b);
    // Assigning drops the slot's reference to a and adds one to b, which makes two with the one
    // added above. The slot held the only counted reference to a, so a is not read after this.
    AssignArchiveFileRecord(&slot, &b);
    EXPECT_EQ(slot, b);
    EXPECT_EQ(b->references.load(), 2);
    // The pointer is cleared just when the count reaches zero. With two references the first call
    // leaves the slot set, and the second one empties it.
    ReleaseAndClearArchiveFileRecord(&slot);
    EXPECT_EQ(slot, b);  // one reference remains
    ReleaseAndClearArchiveFileRecord(&slot);
    EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace zn::archive_test
