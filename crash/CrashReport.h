// The crash report: one file of records beside the application bundle
// ("Errors/YYYY-MM-DD HH.MM.SS Crash.txt"), written once per process from the
// crash-handling thread while the other threads are parked, and the text
// writers that turn threads, frames, modules and registers into its lines.
//
// A record is "<" name ":>\r\n" value "\r\n" "<:" name ">\r\n\r\n", written in
// one piece; the file is the owner's alone from the moment it exists. Lines are
// built in fixed buffers and cut, never overrun. Nothing here locks: it runs
// alone (see CrashCapture.h), and the time stamp is made once and kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/file/FileHandle.h"
#include "crash/StackCrawl.h"
#include "platform/ThreadStop.h"

// What one report says about the program (filled by the report-info callback).
struct CrashReportInfo {
    int32_t projectId = -1;
    std::string application;
    std::string build;
    std::string module;
    std::string language;
    std::string reportPath;
    int32_t issueType = 0;  // 0: an "Exception" report
    int32_t priority = -1;
    int32_t platform = 2;
};

// The open report file.
class CrashReportFile {
  public:
    CrashReportFile() = default;
    ~CrashReportFile();
    CrashReportFile(const CrashReportFile&) = delete;
    CrashReportFile& operator=(const CrashReportFile&) = delete;

    // Makes "Errors" beside the bundle when missing and creates the time-stamped
    // file in it (replacing one of the same name). False when either fails.
    bool Create();
    bool WriteRecord(const char* name, const std::string& value);
    bool WriteText(const std::string& text);
    void Close();

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    Corvanth::File::FileHandle* handle_ = nullptr;
};

// "%04d-%02d-%02d %02d.%02d.%02d" of the local time of the first call, kept
// for the life of the process.
const char* GetReportTimestamp();
// `path` with the time stamp and one space put after its last '/', in `buffer`.
void InsertTimestamp(const char* path, char* buffer, size_t size);

const char* GetPlatformName(uint32_t platform);
const char* GetPriorityName(uint32_t priority);

// Text writers: each emits its pieces through `append`.
using AppendTextFn = void (*)(void* destination, const char* text);
void AppendToString(void* destination, const char* text);

void WriteThreadText(uint32_t thread, const FrameRecord* frames, uint32_t count, AppendTextFn append,
                     void* destination, bool withModules);
void WriteThreadStack(uint32_t thread, AppendTextFn append, void* destination, uint32_t skip,
                      bool withModules);
void WriteAllThreadStacks(AppendTextFn append, void* destination, uint32_t exceptedThread);
void WriteModuleList(AppendTextFn append, void* destination);
void WriteRegisterText(uint32_t thread, AppendTextFn append, void* destination);
int FormatFrameText(char* buffer, size_t size, uint64_t address, uint32_t depth, const FrameInfo* info);
int FormatModuleText(char* buffer, size_t size, const ModuleInfo* module);

// The register lines of one register set (the second piece only when it holds
// the floating-point state); WriteRegisterText uses it for a stopped thread.
void WriteRegisterSet(const zn::platform::ThreadRegisters& registers, AppendTextFn append, void* destination);

namespace crash::internal {
// Tests only: the clock the time stamp is taken from (core time, UTC), and
// forgetting the kept stamp. Null restores the real clock.
void SetReportClock(int64_t (*now)());
void ResetReportTimestamp();
}  // namespace crash::internal
