// The archive check from several threads at once: checks of one archive share
// its file record and hold its guard for their whole run, signing parameters
// set meanwhile do not disturb them, and a close racing the checks leaves each
// either authentic (it held the archive) or refused as a stale handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/ArchiveSignature.h"
#include "archive/tests/SignatureFixtures.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Dunvex;
using namespace zn::signature_test;

constexpr int kCheckers = 4;
constexpr int kChecksEach = 3;

// Each test gets its own temporary directory and a freshly signed archive, so closing the archive
// or changing its parameters in one test cannot reach the other.
class ArchiveSignatureThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        // The key has to exist before the archive is signed with it, and CheckOnce later presents
        // the same key's public half.
        key_ = MakeKey("signer", 256);
        SignedArchives archives(dir_.path(), R"({"version": 3, "files": [
            {"name": "data.bin", "content": {"random": 150000, "seed": "threads"}, "codec": null}]})");
        path_ = dir_ / "signed.dvx";
        ASSERT_TRUE(zn::test::WriteFile(path_, archives.Signed(key_).bytes));
    }

    // Only reads key_, so several threads may call it at once. The 256 passed as the modulus
    // length must stay equal to the size given to MakeKey in SetUp.
    bool CheckOnce(ArchiveHandle handle, std::uint32_t* result) {
        return SFileAuthenticateArchiveEx(handle, result, key_.modulus.data(), 256, key_.exponent.data(),
                                          static_cast<std::uint32_t>(key_.exponent.size()), nullptr);
    }

    zn::test::TempDir dir_;
    Key key_;
    std::string path_;
};

TEST_F(ArchiveSignatureThreads, ConcurrentChecksAndParameterUpdatesAllAuthenticate) {
    ArchiveHandle handle = 0;
    ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &handle));
    std::atomic<int> authentic{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCheckers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kChecksEach; ++i) {
                std::uint32_t result = 0;
                if (CheckOnce(handle, &result) && result == kSignatureAuthentic)
                    authentic.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        // One 256-byte buffer serves for all three secrets. The second length runs from 1 to 20,
        // so each round sets different parameters without reading past the buffer.
        const Bytes secret(256, 0x5C);
        for (int i = 0; i < 20; ++i)
            SetArchiveSigningParameters(handle, secret.data(), 4, secret.data(), 1 + i, secret.data(), 256,
                                        "signer");
    });
    // All threads are joined before the close, so no check here can meet a closed handle and all 4
    // x 3 = 12 must succeed.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(authentic.load(), kCheckers * kChecksEach);
    EXPECT_FALSE(SFileCloseArchive(handle));
}

TEST_F(ArchiveSignatureThreads, CloseRacingChecksLeavesEachAuthenticOrStale) {
    ArchiveHandle handle = 0;
    ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &handle));
    std::atomic<int> wrong{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCheckers; ++t) {
        threads.emplace_back([&] {
            started.fetch_add(1);
            for (int i = 0; i < kChecksEach; ++i) {
                // Preset to 99 so that a call that leaves its result unwritten shows up, as both
                // outcomes below compare it.
                std::uint32_t result = 99;
                const bool ok = CheckOnce(handle, &result);
                if (ok ? result != kSignatureAuthentic : result != kSignatureUnreadable)
                    wrong.fetch_add(1);
            }
        });
    }
    // Waits until every checker is running, so the close does not simply come before them all. A
    // thread counts itself before its first check, so that check may still find the archive
    // closed.
    while (started.load() < kCheckers)
        std::this_thread::yield();
    EXPECT_TRUE(SFileCloseArchive(handle));
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // With the close done and the threads joined there is no race left, so this check must be
    // refused.
    std::uint32_t result = 99;
    EXPECT_FALSE(CheckOnce(handle, &result));
    EXPECT_EQ(result, kSignatureUnreadable);
}

}  // namespace
