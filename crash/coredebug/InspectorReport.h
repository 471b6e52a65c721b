// The core fatal-error path's report writer: one "<time stamp> Error.txt" per
// fatal error in the errors folder, owner-only from its creation, with a
// header block, the critical text, the Inspector records, the failing
// thread's and every thread's stack, the product and graphics modules, the
// registers and two memory dumps. Beside it, the line writers the header and
// the dumps go through.
//
// The writer runs inside the fatal-error handler (FatalError.h), on the
// thread that raised the error or on the exception-server thread; it formats
// into fixed static buffers, so only one report is written at a time. The
// header and the dump refuse nested calls. CaptureAllThreads parks the other
// threads it reads and lets run again only those it parked itself. The
// thread arrays live on the calling thread's stack (about half a megabyte).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/file/FileHandle.h"
#include "crash/coredebug/FatalError.h"
#include "crash/coredebug/StackSymbols.h"

namespace Corvanth::Debug {

// One line per Write: at most 509 characters of the formatted text (a null
// format counts as empty), then "\r\n".
class ILogWriter {
  public:
    virtual ~ILogWriter() = default;
    virtual void Write(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

  protected:
    static constexpr size_t kMaxLineText = 509;
    // The line of `format` with its "\r\n" into `line` (512 bytes); its length.
    static size_t FormatLine(char* line, const char* format, va_list args);
};

class FileLogWriter : public ILogWriter {
  public:
    explicit FileLogWriter(int descriptor) : descriptor_(descriptor) {}
    void Write(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  private:
    int descriptor_;
};

class InspectorReport : public ILogWriter {
  public:
    InspectorReport() = default;
    ~InspectorReport() override { Close(); }
    InspectorReport(const InspectorReport&) = delete;
    InspectorReport& operator=(const InspectorReport&) = delete;

    // Created (or emptied) for writing, owner-only, no symbolic link followed.
    bool Open(const char* path);
    bool Close();
    bool WriteString(const char* text, size_t length);
    void Write(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    int descriptor() const { return handle_ != nullptr ? handle_->descriptor : -1; }

  private:
    Corvanth::File::FileHandle* handle_ = nullptr;
};

struct ReportModule {
    uint64_t headerAddress;
    uint32_t textSize;
    char path[256];
    char secondName[256];
    uint32_t number;
    struct {
        uint32_t data1;
        uint16_t data2;
        uint16_t data3;
        uint8_t data4[8];
    } guid;
    uint32_t number2;
    uint32_t number3;
    uint32_t last;  // written only when not 0
};
using ReportModuleCallback = bool (*)(const ReportModule& module, void* data);

// Flags of WriteReportHeader and DumpCrashDetails.
inline constexpr uint32_t kHeaderTitle = 0x02;
inline constexpr uint32_t kHeaderApp = 0x04;
inline constexpr uint32_t kHeaderTime = 0x08;
inline constexpr uint32_t kHeaderComputer = 0x10;
inline constexpr uint32_t kHeaderUser = 0x20;
inline constexpr uint32_t kDumpRegisters = 0x10000;
inline constexpr uint32_t kDumpManualStacks = 0x80000;
inline constexpr uint32_t kDumpCode = 0x100000;
inline constexpr uint32_t kDumpStack = 0x200000;
inline constexpr uint32_t kDumpModules = 0x400000;

inline constexpr uint32_t kReportThreads = 100;
inline constexpr uint32_t kReportFrames = 128;
inline constexpr uint32_t kLoadedModulesListed = 256;

void WriteInspectorReport(FatalErrorInfo* info);
void WriteReportHeader(uint32_t flags, ILogWriter* writer, const char* title, const FatalErrorInfo* info);
void WriteCriticalText(int descriptor, const char* text);
void WriteStackRecords(InspectorReport* report, const FatalErrorInfo* info);
bool WriteReportRecord(InspectorReport* report, const char* name, const char* value);
bool WriteReportLine(InspectorReport* report, const char* text);

// Each formatter writes a NUL-terminated text within `size`.
void FormatFrameLine(const StackWalkEntry& entry, char* out, size_t size);
void WriteDebugModules(InspectorReport* report);
// True when the image path names a product or graphics module.
bool IsReportedModulePath(const char* path);
void EnumerateReportModules(ReportModuleCallback callback, void* data);
void FormatModuleLine(const ReportModule& module, char* out, size_t size);
void FormatGuid(char* out, size_t size, const ReportModule& module);

void DumpCrashDetails(uint32_t flags, ILogWriter* writer, uint32_t ignored, const CrashThreadState* state);
void WriteSectionTitle(ILogWriter* writer, const char* title);
void FormatRegister(char* out, size_t size, const RegisterEntry& entry);
void WriteLoadedModules(ILogWriter* writer);
void WriteStackFrames(ILogWriter* writer, const ThreadStackTrace& record, uint32_t flags);
void DumpMemory(ILogWriter* writer, uint64_t address, uint32_t size, bool marker);

// Every thread's stack (the calling one walked in place), but `leaveOut`'s;
// returns the number of records filled.
uint32_t CaptureAllThreads(ThreadStackTrace* records, uint32_t capacity, uint32_t leaveOut, uint32_t flags);

}  // namespace Corvanth::Debug
