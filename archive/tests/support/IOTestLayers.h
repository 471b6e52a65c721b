// IO-stack layers for the archive tests, put on top of a record's real stack:
// a counting layer that counts each operation, and a spy layer that records
// every request it sees. Both implement all eleven operations and forward
// each to the stack below unchanged.
//
// A layer object must outlive every record that runs on it. Counts and the
// request log may be read from any thread while others dispatch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "archive/IOStack.h"

namespace zn::archive_test {

// One node above `below`; `Attach` makes it a record's stack.
class TestLayerBase {
  public:
    explicit TestLayerBase(const System_Dunvex::IOLayer* below);
    virtual ~TestLayerBase() = default;
    TestLayerBase(const TestLayerBase&) = delete;
    TestLayerBase& operator=(const TestLayerBase&) = delete;

    const System_Dunvex::IOLayer* top() const { return &node_.layer; }
    void Attach(Corvanth::Dunvex::ArchiveFileRecord* record) const { record->stack = top(); }

  protected:
    virtual void Saw(const System_Dunvex::IOParams& params) = 0;

  private:
    static bool Run(const System_Dunvex::IOLayer* node, System_Dunvex::IOParams* params);
    struct Node {
        System_Dunvex::IOLayer layer;
        TestLayerBase* owner;
    };
    Node node_;
};

class CountingLayer : public TestLayerBase {
  public:
    using TestLayerBase::TestLayerBase;
    int Count(System_Dunvex::IOOp op) const { return counts_[System_Dunvex::IOSlotOf(op)].load(); }

  protected:
    void Saw(const System_Dunvex::IOParams& params) override {
        counts_[System_Dunvex::IOSlotOf(params.op)]++;
    }

  private:
    std::array<std::atomic<int>, System_Dunvex::kIOSlotCount> counts_{};
};

struct SeenRequest {
    System_Dunvex::IOOp op;
    std::int64_t offset;
    std::uint32_t count;
    std::uint32_t openFlags;
    std::string name;
};

class SpyLayer : public TestLayerBase {
  public:
    using TestLayerBase::TestLayerBase;
    std::vector<SeenRequest> Requests() const;

  protected:
    void Saw(const System_Dunvex::IOParams& params) override;

  private:
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

}  // namespace zn::archive_test
