// IO-stack layers for the archive tests, put on top of a record's real stack
// (or between layers of a chain a test builds): a counting layer that counts
// each operation, a spy layer that records every request it sees, and a
// fault-injecting layer that corrupts or fails chosen reads and writes. All
// implement the eleven operations and forward each to the stack below.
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

// Each armed fault hits the next matching request (reads or writes of at
// least one byte) and then disarms; every request it sees is recorded, so it
// also shows what reaches the layers below it. Its template goes into a chain
// built by TestChain, anywhere between real layers; one fault layer lives at
// a time.
class FaultLayer {
  public:
    enum class Fault { kCorruptRead, kFailRead, kFailWrite };
    FaultLayer();
    ~FaultLayer();
    FaultLayer(const FaultLayer&) = delete;
    FaultLayer& operator=(const FaultLayer&) = delete;

    const System_Dunvex::IOLayer* Template() const;
    void Arm(Fault fault, int times = 1) { armed_[static_cast<int>(fault)] += times; }
    int Hits() const { return hits_.load(); }
    std::vector<SeenRequest> Requests() const;
    // Only the requests of one operation.
    std::vector<SeenRequest> Requests(System_Dunvex::IOOp op) const;
    void Forget();

  private:
    static bool Run(const System_Dunvex::IOLayer* node, System_Dunvex::IOParams* params);
    bool Take(Fault fault);
    std::array<std::atomic<int>, 3> armed_{};
    std::atomic<int> hits_{0};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

// A stack built the way the stack manager builds one, from layer templates
// given bottom first (the first is usually the default layer's); the chain
// owns its nodes.
class TestChain {
  public:
    explicit TestChain(const std::vector<const System_Dunvex::IOLayer*>& bottomUp);
    ~TestChain();
    TestChain(const TestChain&) = delete;
    TestChain& operator=(const TestChain&) = delete;
    const System_Dunvex::IOLayer* top() const { return top_; }

  private:
    System_Dunvex::IOLayer* top_;
};

}  // namespace zn::archive_test
