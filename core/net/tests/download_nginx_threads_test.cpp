// Ranged downloads from nginx, a production server, in both modes.
#include <gtest/gtest.h>

#include <string>

#include "core/net/DownloadURL.h"
#include "core/net/tests/Recorder.h"
#include "tools/http-peer/HttpPeer.h"
#include "tools/nginx-peer/NginxPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::URL::test {
namespace {

TEST(DownloadFromNginx, RangedGetsReturnExactlyTheRequestedSlices) {
    zn::test::NginxPeer nginx;
    const int64_t size = (1 << 20) + 17;
    std::string file;
    for (int64_t i = 0; i < size; ++i)
        file.push_back(static_cast<char>(zn::test::GeneratedByte(static_cast<uint64_t>(i))));
    ASSERT_TRUE(zn::test::WriteFile(nginx.root() + "/data.bin", file));
    // The first byte, the last byte, 65537 bytes from the middle, the whole file, and a range that
    // runs past the end. Both bounds are inclusive.
    const DownloadRange ranges[] = {
        {0, 0}, {size - 1, size - 1}, {100, 65636}, {0, size - 1}, {size - 2, size + 50}};
    for (bool synchronous : {true, false}) {
        for (const DownloadRange& range : ranges) {
            SCOPED_TRACE(std::to_string(range.first) + "-" + std::to_string(range.last) +
                         (synchronous ? " synchronous" : " asynchronous"));
            Recorder rec(synchronous);
            rec.range = range;
            ASSERT_TRUE(DownloadURL(nginx.Url("/data.bin").c_str(), &rec));
            if (!synchronous) {
                // Without this wait an asynchronous request could still be running, and Result()
                // would read -1.
                ASSERT_TRUE(rec.AwaitCompletion());
            }
            EXPECT_EQ(rec.Result(), DOWNLOAD_OK);
            const auto calls = rec.Calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls[0], "Status(206)");
            // The server cuts a range at the end of the file: for the last case 1048643 becomes
            // 1048592, which leaves 2 bytes from offset 1048591.
            const int64_t last = std::min(range.last, size - 1);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte of
            // binary data.
            EXPECT_TRUE(rec.Body() == file.substr(static_cast<size_t>(range.first),
                                                  static_cast<size_t>(last - range.first + 1)));
        }
    }
}

}  // namespace
}  // namespace Corvanth::URL::test
