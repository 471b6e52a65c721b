// Archive files for the open and table tests: archives written by the
// independent archive tool (tools/dunvex_tool.py) from small JSON manifests,
// byte patches of them, and what an open left in the thread's error trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/Archive.h"
#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/HashTable.h"
#include "archive/ListfileNames.h"
#include "core/debug/ThreadErrorState.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::archive_test {

using namespace Corvanth::Dunvex;
using Bytes = std::string;

inline const std::string kDunvexTool = ZN_TOOLS_DIR "/dunvex_tool.py";

// Writes `manifest` beside `out` and builds the archive file; false (with the
// tool's output reported) when the tool refuses.
inline bool BuildArchive(const std::string& manifest, const std::string& out) {
    const std::string manifestPath = out + ".json";
    if (!zn::test::WriteFile(manifestPath, manifest))
        return false;
    std::string output;
    const zn::test::ChildStatus status =
        zn::test::RunCommand({"python3", kDunvexTool, "build", manifestPath, out}, false, &output);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << manifest << "\n" << output;
    return status.ExitedWith(0);
}

// The archive files of the manifests, built once per build tree and tool
// version (keyed by both) and shared by the test processes; missing ones are
// built side by side, each through a temporary name so that a reader never
// sees half a file. Empty on failure.
inline std::vector<std::string> CachedArchives(const std::vector<std::string>& manifests) {
    const std::string folder = std::string(ZN_TEST_BINARY_DIR) + "/archive-fixtures";
    const std::string tool = zn::test::ReadFile(kDunvexTool);
    std::vector<std::string> paths;
    std::string script = "mkdir -p '" + folder + "' || exit 1\n";
    for (const std::string& manifest : manifests) {
        const std::size_t key = std::hash<std::string>{}(tool + "\n" + manifest);
        const std::string out = folder + "/" + std::to_string(key) + ".dvx";
        paths.push_back(out);
        if (zn::test::Exists(out))
            continue;
        const std::string json = out + ".json." + std::to_string(getpid());
        if (!zn::test::WriteFile(json, manifest) &&
            !(std::system(("mkdir -p '" + folder + "'").c_str()) == 0 && zn::test::WriteFile(json, manifest)))
            return {};
        // $$ stays outside the quotes: each test process builds under a name of its own.
        script += "(python3 '" + kDunvexTool + "' build '" + json + "' '" + out + ".tmp.'$$ && mv '" + out +
                  ".tmp.'$$ '" + out + "' || echo FAILED '" + out + "'; rm -f '" + json + "') &\n";
    }
    script += "wait\n";
    std::string output;
    const zn::test::ChildStatus status = zn::test::RunCommand({"sh", "-c", script}, false, &output);
    const bool ok = status.ExitedWith(0) && output.find("FAILED") == std::string::npos;
    EXPECT_TRUE(ok) << status.Describe() << output;
    return ok ? paths : std::vector<std::string>{};
}

// A manifest's "files" list of small text files with the given names.
inline std::string JsonText(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

inline std::string FilesJson(const std::vector<std::string>& names, const char* codec = "\"zlib\"") {
    std::string json = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = JsonText(names[i]);
        json += (i ? "," : "") + std::string("{\"name\":\"") + name +
                "\",\"content\":{\"words\":" + std::to_string(200 + 50 * i) + ",\"seed\":\"" + name +
                "\"},\"codec\":" + codec + "}";
    }
    return json + "]";
}

inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

inline void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// The messages posted on this thread since the trace had `depth` entries, newest first.
inline std::vector<std::string> PostedSince(std::int32_t depth) {
    std::vector<std::string> out;
    for (const Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace();
         e != nullptr && e->depth >= depth; e = e->next)
        out.push_back(std::to_string(e->code) + " " + e->message);
    return out;
}

inline std::int32_t TraceDepth() {
    const Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace();
    return e != nullptr ? e->depth + 1 : 0;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Restores the base path a test changed.
class BasePathGuard {
  public:
    BasePathGuard() { SFileGetBasePath(saved_, sizeof saved_); }
    ~BasePathGuard() { SFileSetBasePath(saved_); }
    BasePathGuard(const BasePathGuard&) = delete;
    BasePathGuard& operator=(const BasePathGuard&) = delete;

  private:
    char saved_[kPathSize] = {};
};

// An open archive, closed when it goes away.
class ScopedArchive {
  public:
    ScopedArchive() = default;
    explicit ScopedArchive(ArchiveHandle h) : handle_(h) {}
    ~ScopedArchive() { Close(); }
    ScopedArchive(const ScopedArchive&) = delete;
    ScopedArchive& operator=(const ScopedArchive&) = delete;

    ArchiveHandle* out() { return &handle_; }
    ArchiveHandle handle() const { return handle_; }
    DvxArchive* get() const { return GetArchivePtr(handle_, false); }
    void Close() {
        if (handle_ != 0)
            SFileCloseArchive(handle_);
        handle_ = 0;
    }

  private:
    ArchiveHandle handle_ = 0;
};

// Whether the name is found in the archive's tables (classic or HET).
inline bool Finds(ArchiveHandle handle, const std::string& name) {
    ArchiveLock lock(handle);
    return lock.archive() != nullptr &&
           GetFilePositionByName(lock.archive(), name.c_str()) != kPositionNotFound;
}

}  // namespace zn::archive_test
