// Loose files written through the align-unit and chunk-verify layers: reads
// and writes in whole 1 MiB units through four cached units, every written
// chunk read back and compared, against a real file with a recording
// (and, on demand, fault-injecting) layer just above the disk.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/AlignUnit.h"
#include "archive/ArchiveOpen.h"
#include "archive/IOLayers.h"
#include "archive/IOStack.h"
#include "archive/tests/support/IOTestLayers.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/Hash.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::archive_test {
namespace {

using namespace Corvanth::Dunvex;
using System_Dunvex::IOOp;
using System_Dunvex::IOParams;

constexpr std::uint32_t kUnit = 0x100000;
constexpr std::uint32_t kReadWrite = 0x207;

struct Seen {
    std::int64_t offset;
    std::uint32_t count;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "(" << s.offset << ", " << s.count << ")";
}

std::vector<Seen> Of(const std::vector<SeenRequest>& requests) {
    std::vector<Seen> out;
    for (const SeenRequest& r : requests)
        out.push_back({r.offset, r.count});
    return out;
}

// A loose file opened on [disk, offset, fault, chunk-verify (, align-unit)].
class LooseFile {
  public:
    LooseFile(const std::string& path, bool withUnits)
        : chain_(Layers(fault_, withUnits)), record_(AllocateBareFileRecord()) {
        record_->stack = chain_.top();
        IOParams open = MakeIORequest(IOOp::kOpen, record_);
        open.name = path.c_str();
        open.openFlags = kReadWrite;
        opened_ = RunIO(record_, &open);
        if (!opened_) {
            record_->stack = nullptr;
            FreeArchiveFileRecord(record_);
            record_ = nullptr;
        } else {
            AddArchiveFileRecordRef(record_);
        }
        fault_.Forget();
    }
    ~LooseFile() { Close(); }

    bool ok() const { return opened_; }
    FaultLayer& disk() { return fault_; }
    ArchiveFileRecord* record() const { return record_; }
    AlignUnitState* units() const { return static_cast<AlignUnitState*>(record_->alignUnitState); }
    ChunkVerifyState* chunks() const { return static_cast<ChunkVerifyState*>(record_->chunkVerifyState); }

    bool Run(IOOp op, void* buffer, std::uint64_t offset, std::uint32_t count,
             std::uint32_t* done = nullptr) {
        IOParams p = MakeIORequest(op, record_);
        p.buffer = buffer;
        p.offset = static_cast<std::int64_t>(offset);
        p.count = count;
        const bool ok = RunIO(record_, &p);
        if (done != nullptr)
            *done = p.count;
        return ok;
    }
    bool Read(std::string* out, std::uint64_t offset, std::uint32_t count) {
        out->assign(count, '\0');
        std::uint32_t got = 0;
        const bool ok = Run(IOOp::kRead, out->data(), offset, count, &got);
        out->resize(ok ? got : 0);
        return ok;
    }
    bool Write(const std::string& data, std::uint64_t offset) {
        return Run(IOOp::kWrite, const_cast<char*>(data.data()), offset,
                   static_cast<std::uint32_t>(data.size()));
    }
    bool SetSize(std::uint64_t size) {
        IOParams p = MakeIORequest(IOOp::kSetSize, record_);
        p.offset = static_cast<std::int64_t>(size);
        return RunIO(record_, &p);
    }
    bool Flush() { return Run(IOOp::kFlush, nullptr, 0, 0); }
    std::int64_t Size() {
        IOParams p = MakeIORequest(IOOp::kGetSize, record_);
        return RunIO(record_, &p) ? p.offset : -1;
    }
    void Close() {
        if (record_ != nullptr)
            ReleaseArchiveFileRecord(record_);
        record_ = nullptr;
    }

  private:
    static std::vector<const System_Dunvex::IOLayer*> Layers(const FaultLayer& fault, bool withUnits) {
        std::vector<const System_Dunvex::IOLayer*> layers = {
            LayerTemplate(0), LayerTemplate(System_Dunvex::kLayerLocalFile),
            LayerTemplate(System_Dunvex::kLayerNoArchiveOffset), fault.Template(),
            ChunkVerifyLayerTemplate()};
        if (withUnits)
            layers.push_back(AlignUnitLayerTemplate());
        return layers;
    }

    FaultLayer fault_;
    TestChain chain_;
    ArchiveFileRecord* record_;
    bool opened_ = false;
};

class AlignUnit : public ::testing::Test {
  protected:
    std::string Make(const std::string& content) {
        const std::string path = dir_ / ("f" + std::to_string(files_++));
        EXPECT_TRUE(zn::test::WriteFile(path, content));
        return path;
    }
    zn::test::TempDir dir_;
    int files_ = 0;
};

TEST_F(AlignUnit, ReadsGoThroughUnitsOrStraightThrough) {
    const std::string content = zn::test::RandomBytes(3 * kUnit, 7);
    const std::string path = Make(content);
    LooseFile file(path, true);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.Size(), 3 * kUnit);

    std::string got;
    ASSERT_TRUE(file.Read(&got, 1048570, 10));
    EXPECT_EQ(got, content.substr(1048570, 10));
    EXPECT_EQ(Of(file.disk().Requests(IOOp::kRead)), (std::vector<Seen>{{0, kUnit}, {kUnit, kUnit}}));
    ASSERT_NE(file.units()->memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(file.units()->memory) % 0x10000, 0u);
    EXPECT_EQ(file.units()->slots[0].unit, kUnit);  // most recent first
    EXPECT_EQ(file.units()->slots[1].unit, 0u);

    file.disk().Forget();
    ASSERT_TRUE(file.Read(&got, 0, 2 * kUnit));
    EXPECT_EQ(got, content.substr(0, 2 * kUnit));
    EXPECT_EQ(Of(file.disk().Requests()), (std::vector<Seen>{{0, 2 * kUnit}}));

    // Cached units serve again without the disk; a read up to the end takes its tail straight.
    file.disk().Forget();
    ASSERT_TRUE(file.Read(&got, kUnit - 3, 6));
    EXPECT_EQ(got, content.substr(kUnit - 3, 6));
    ASSERT_TRUE(file.Read(&got, 2 * kUnit + 5, kUnit));
    EXPECT_EQ(got, content.substr(2 * kUnit + 5));
    EXPECT_EQ(Of(file.disk().Requests()), (std::vector<Seen>{{2 * kUnit, kUnit}}));
}

TEST_F(AlignUnit, ReadRangeEdges) {
    LooseFile file(Make(std::string(5000, 'x')), true);
    ASSERT_TRUE(file.ok());
    std::string got;
    EXPECT_TRUE(file.Read(&got, 5000, 10));
    EXPECT_EQ(got.size(), 0u);
    EXPECT_TRUE(file.Read(&got, 4990, 100));  // cut to the end
    EXPECT_EQ(got, std::string(10, 'x'));
    const Corvanth::Debug::ErrorTraceEntry* before = Corvanth::Debug::GetErrorTrace();
    const std::int32_t depth = before != nullptr ? before->depth + 1 : 0;
    EXPECT_FALSE(file.Read(&got, 5001, 1));
    EXPECT_EQ(Corvanth::Debug::GetLastError(), 10);
    const Corvanth::Debug::ErrorTraceEntry* top = Corvanth::Debug::GetErrorTrace();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->depth, depth);
    EXPECT_EQ(top->severity, 1);
    EXPECT_EQ(top->code, 10);
    EXPECT_STREQ(top->message, "IOAlignUnit::Read - Range Error");
}

TEST_F(AlignUnit, SmallWriteReachesTheDiskOnlyAtFlush) {
    const std::string path = Make("");
    LooseFile file(path, true);
    ASSERT_TRUE(file.ok());
    const std::string data = zn::test::RandomBytes(100, 3);
    ASSERT_TRUE(file.Write(data, 0));
    EXPECT_TRUE(file.disk().Requests(IOOp::kWrite).empty());
    EXPECT_EQ(file.Size(), 100);
    ASSERT_TRUE(file.Flush());
    EXPECT_EQ(Of(file.disk().Requests(IOOp::kWrite)), (std::vector<Seen>{{0, 100}}));
    EXPECT_EQ(zn::test::ReadFile(path), data);
    file.disk().Forget();
    ASSERT_TRUE(file.Flush());
    EXPECT_TRUE(file.disk().Requests(IOOp::kWrite).empty());

    // A failed write-back keeps the unit dirty for the next one.
    ASSERT_TRUE(file.Write("xy", 50));
    file.disk().Arm(FaultLayer::Fault::kFailWrite);
    file.disk().Forget();
    EXPECT_FALSE(file.Flush());
    EXPECT_TRUE(file.units()->slots[0].dirty);
    EXPECT_TRUE(file.Flush());
    EXPECT_FALSE(file.units()->slots[0].dirty);
    EXPECT_EQ(Of(file.disk().Requests(IOOp::kWrite)), (std::vector<Seen>{{0, 100}, {0, 100}}));
    std::string expected = data;
    expected.replace(50, 2, "xy");
    EXPECT_EQ(zn::test::ReadFile(path), expected);
    file.disk().Forget();

    // A read straight from the disk first writes back a dirty unit it covers.
    ASSERT_TRUE(file.Write("abc", 10));
    std::string got;
    ASSERT_TRUE(file.Read(&got, 0, 100));
    expected.replace(10, 3, "abc");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Of(file.disk().Requests(IOOp::kWrite)), (std::vector<Seen>{{0, 100}}));
}

TEST_F(AlignUnit, RandomWritesGiveTheSameFileAsDirectWrites) {
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        std::string model = zn::test::RandomBytes(random() % (3 * kUnit), round);
        const std::string path = Make(model);
        LooseFile file(path, true);
        ASSERT_TRUE(file.ok());
        for (int i = 0; i < 25; ++i) {
            const std::uint64_t at = random() % (6 * kUnit);
            const std::uint32_t size = random() % 4 == 0 ? random() % (3 * kUnit) : random() % 5000;
            const std::string data = zn::test::RandomBytes(size, round * 100 + i);
            ASSERT_TRUE(file.Write(data, at)) << round << " " << i;
            if (model.size() < at + size)
                model.resize(at + size, '\0');
            model.replace(at, size, data);
            if (i % 5 == 4) {  // reads in between see the writes
                const std::uint64_t from = random() % model.size();
                const std::uint32_t n = random() % (2 * kUnit);
                std::string got;
                ASSERT_TRUE(file.Read(&got, from, n));
                EXPECT_EQ(got, model.substr(from, n)) << round << " " << i;
            }
        }
        EXPECT_EQ(file.Size(), static_cast<std::int64_t>(model.size()));
        file.Close();
        EXPECT_EQ(zn::test::ReadFile(path), model) << round;
    }
}

TEST_F(AlignUnit, SetSizeCutsTheCachedUnits) {
    const std::string content = zn::test::RandomBytes(2 * kUnit, 5);
    const std::string path = Make(content);
    LooseFile file(path, true);
    ASSERT_TRUE(file.ok());
    std::string got;
    ASSERT_TRUE(file.Read(&got, 10, 2 * kUnit - 20));  // loads units 0 and 1
    ASSERT_TRUE(file.SetSize(1000));
    EXPECT_EQ(file.Size(), 1000);
    ASSERT_TRUE(file.SetSize(3000));  // the cut part reads as zeros
    ASSERT_TRUE(file.Read(&got, 0, 3000));
    EXPECT_EQ(got, content.substr(0, 1000) + std::string(2000, '\0'));
    // Unit 1 was cut away: writing into it starts from zeros, not from a read past the end.
    ASSERT_TRUE(file.Write("x", kUnit + 5));
    file.Close();
    std::string expected = content.substr(0, 1000) + std::string(kUnit + 6 - 1000, '\0');
    expected[kUnit + 5] = 'x';
    EXPECT_EQ(zn::test::ReadFile(path), expected);
}

TEST_F(AlignUnit, ChunkVerifyWritesWholeChunksAndReadsThemBack) {
    struct Case {
        std::uint64_t fileSize;
        std::uint64_t offset;
        std::uint32_t count;
        bool ok;
        std::uint64_t end;
    } cases[] = {
        {0, 1000, 10, false, 0},                      // not on a chunk
        {4 * kUnit, 0, kUnit + kUnit / 2, false, 0},  // inside the file, not whole chunks
        {kUnit, 0, kUnit + kUnit / 2, true, kUnit + kUnit / 2},
        {4 * kUnit, kUnit, 2 * kUnit, true, 4 * kUnit},
        {100, kUnit, 10, true, kUnit + 10},  // past the end, any count
    };
    for (const Case& c : cases) {
        LooseFile file(Make(std::string(c.fileSize, 'a')), false);
        ASSERT_TRUE(file.ok());
        const std::string data = zn::test::RandomBytes(c.count, 1);
        EXPECT_EQ(file.Write(data, c.offset), c.ok) << c.offset << " " << c.count;
        if (!c.ok) {
            EXPECT_TRUE(file.disk().Requests().empty());
            continue;
        }
        EXPECT_EQ(file.Size(), static_cast<std::int64_t>(c.end));
        // One read-back a chunk, each as long as what the file holds there.
        std::vector<Seen> expected;
        for (std::uint64_t at = c.offset; at < c.offset + c.count; at += kUnit)
            expected.push_back({static_cast<std::int64_t>(at),
                                static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnit, c.end - at))});
        EXPECT_EQ(Of(file.disk().Requests(IOOp::kRead)), expected);
        EXPECT_EQ(NextUnconfirmedChunk(file.chunks(), 0), -1);
    }
}

TEST_F(AlignUnit, CorruptedReadBackFailsTheWrite) {
    const std::string path = Make("");
    LooseFile file(path, true);
    ASSERT_TRUE(file.ok());
    const std::string data = zn::test::RandomBytes(kUnit + 10, 9);
    file.disk().Arm(FaultLayer::Fault::kCorruptRead);
    EXPECT_FALSE(file.Write(data, 0));  // the whole unit goes straight down and is read back
    EXPECT_EQ(file.disk().Hits(), 1);
    EXPECT_EQ(NextUnconfirmedChunk(file.chunks(), 0), 0);
    EXPECT_EQ(StoredChunkAdler(file.chunks(), 0), Corvanth::Util::Adler32(data.data(), kUnit, 0));

    // A failed read-back fails the write-back at Flush the same way.
    ASSERT_TRUE(file.Write("tail", 2 * kUnit));
    file.disk().Arm(FaultLayer::Fault::kFailRead);
    EXPECT_FALSE(file.Flush());
    EXPECT_EQ(NextUnconfirmedChunk(file.chunks(), 1), 2);
    EXPECT_TRUE(file.Flush());  // still dirty: written again, and confirmed
    EXPECT_EQ(NextUnconfirmedChunk(file.chunks(), 1), -1);
}

TEST_F(AlignUnit, SetSizeToTheEndStaysInTheChunkLayer) {
    LooseFile file(Make(std::string(5000, 'z')), false);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(file.SetSize(5000));
    EXPECT_TRUE(file.disk().Requests().empty());
    EXPECT_TRUE(file.SetSize(100));
    EXPECT_EQ(Of(file.disk().Requests(IOOp::kSetSize)), (std::vector<Seen>{{100, 0}}));
    EXPECT_EQ(file.Size(), 100);
}

TEST_F(AlignUnit, LooseFilesOpenedVerifiedGetBothLayers) {
    for (std::uint32_t mask : {0x101u, 0x1C1u}) {
        const System_Dunvex::IOLayer* stack = System_Dunvex::IOStackManager::GetStack(mask);
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->flag & 0x180u, 0x180u) << mask;
    }
    // Through the loose-file opener: written in units, every chunk read back.
    const std::string path = Make("");
    HSFILE file = OpenArchiveFile(path.c_str(), kArchiveFileWritable | kArchiveFileVerified, path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->record->alignUnitState, nullptr);
    ASSERT_NE(file->record->chunkVerifyState, nullptr);
    const std::string data = zn::test::RandomBytes(2 * kUnit + kUnit / 2, 4);
    for (std::uint64_t at = 0; at < data.size(); at += 300000) {
        const std::string piece = data.substr(at, 300000);
        IOParams write = MakeIORequest(IOOp::kWrite, file->record);
        write.buffer = const_cast<char*>(piece.data());
        write.offset = static_cast<std::int64_t>(at);
        write.count = static_cast<std::uint32_t>(piece.size());
        ASSERT_TRUE(RunIO(file->record, &write)) << at;
    }
    CloseHSFile(file);
    EXPECT_EQ(zn::test::ReadFile(path), data);
}

}  // namespace
}  // namespace zn::archive_test
