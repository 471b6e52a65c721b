// The crash report file, its records and the text writers of its sections.
#include "crash/CrashReport.h"

#include <ucontext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/base/Time.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "core/system/RootLaunch.h"
#include "core/util/StringUtil.h"
#include "crash/CrashReporter.h"
#include "crash/coredebug/WriteFileBytes.h"
#include "platform/ThreadList.h"

namespace {

constexpr int kPathBuffer = 1024;
constexpr size_t kLineBuffer = 512;
constexpr size_t kRegisterBuffer = 768;
// Sixteen xmm registers need more room than the eight of the narrower machine.
constexpr size_t kFloatRegisterBuffer = 1024;
constexpr int kIdentifierColumn = 36;
constexpr int kVersionColumn = 11;
constexpr size_t kVersionPadLimit = 10;
constexpr uint32_t kReportThreadFrames = 100;
constexpr uint32_t kListedThreadFrames = 50;
constexpr uint32_t kMaxListedThreads = 1024;

// Builds a line from pieces at the running length; a piece that does not fit
// is cut, and every piece after it finds no room.
class Line {
  public:
    Line(char* buffer, size_t size) : buffer_(buffer), size_(size) {
        if (size_ > 0)
            buffer_[0] = '\0';
    }

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (size_ == 0 || length_ + 1 >= size_)
            return;
        va_list args;
        va_start(args, format);
        int written = std::vsnprintf(buffer_ + length_, size_ - length_, format, args);
        va_end(args);
        if (written < 0)
            return;
        size_t room = size_ - length_ - 1;
        length_ += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room;
    }
    void Spaces(int count) {
        if (count > 0)
            Add("%*s", count, " ");
    }
    int length() const { return static_cast<int>(length_); }

  private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
};

int64_t (*g_clock)() = nullptr;
char g_timestamp[20];
bool g_haveTimestamp = false;

// The report's registers of a thread: its parked snapshot (a crashing thread
// publishes one from its signal context), a sample of another thread, or the
// calling thread's own context.
bool ReadThreadRegisters(uint32_t thread, zn::platform::ThreadRegisters* out) {
    if (const zn::platform::ThreadSnapshot* parked = zn::platform::FindParkedThread(thread)) {
        *out = parked->registers;
        return true;
    }
    if (thread == zn::platform::CurrentThreadId()) {
        ucontext_t context;
        if (getcontext(&context) != 0)
            return false;
        zn::platform::RegistersFromSignalContext(&context, out);
        return true;
    }
    static zn::platform::ThreadSnapshot sample;  // too big for a signal stack; one crash at a time
    if (zn::platform::SampleThread(thread, &sample) != 0)
        return false;
    *out = sample.registers;
    return true;
}

struct ModuleIndices {
    uint32_t indices[kReportThreadFrames];
    uint32_t count = 0;
};

void AppendModuleLine(void* context, const ModuleInfo* module) {
    auto* target = static_cast<std::pair<AppendTextFn, void*>*>(context);
    char line[kLineBuffer];
    FormatModuleText(line, sizeof line, module);
    target->first(target->second, line);
    target->first(target->second, "\n");
}

// The crash thread's stack text: a walk of up to 100 frames, or the listing form.
std::string CrashThreadText(uint32_t thread) {
    std::string text;
    FrameRecord frames[kReportThreadFrames];
    uint32_t count = WalkThreadStack(thread, 0, frames, kReportThreadFrames);
    if (count > 0)
        WriteThreadText(thread, frames, count, AppendToString, &text, false);
    else
        WriteThreadStack(thread, AppendToString, &text, 0, false);
    return text;
}

}  // namespace

namespace crash::internal {
void SetReportClock(int64_t (*now)()) {
    g_clock = now;
}
void ResetReportTimestamp() {
    g_haveTimestamp = false;
}
}  // namespace crash::internal

// ---- Names and the time stamp ---------------------------------------------

const char* GetPlatformName(uint32_t platform) {
    switch (platform) {
        case 0:
            return "All";
        case 1:
            return "All PC";
        case 2:
            return "All Mac";
        default:
            return "None";
    }
}

const char* GetPriorityName(uint32_t priority) {
    switch (priority) {
        case 0:
            return "1 - Critical";
        case 1:
            return "2 - High";
        case 2:
            return "3 - Medium";
        case 3:
            return "4 - Low";
        default:
            return "None";
    }
}

const char* GetReportTimestamp() {
    if (!g_haveTimestamp) {
        int64_t now = g_clock != nullptr ? g_clock() : Corvanth::Time::Now();
        Corvanth::Time::Calendar c{};
        Corvanth::Time::ToCalendar(Corvanth::Time::UtcToLocal(now), &c);
        FormatText(g_timestamp, sizeof g_timestamp, "%04d-%02d-%02d %02d.%02d.%02d", c.year, c.month, c.day,
                   c.hour, c.minute, c.second);
        g_haveTimestamp = true;
    }
    return g_timestamp;
}

void InsertTimestamp(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    buffer[0] = '\0';
    if (path == nullptr)
        return;
    const char* slash = std::strrchr(path, '/');
    const char* rest = slash != nullptr ? slash + 1 : path;
    Line line(buffer, size);
    line.Add("%.*s", static_cast<int>(rest - path), path);
    line.Add("%s %s", GetReportTimestamp(), rest);
}

// ---- Text writers ---------------------------------------------------------

void AppendToString(void* destination, const char* text) {
    if (destination != nullptr && text != nullptr)
        static_cast<std::string*>(destination)->append(text);
}

int FormatFrameText(char* buffer, size_t size, uint64_t address, uint32_t depth, const FrameInfo* info) {
    Line line(buffer, size);
    line.Add("%3u 0x%016llX", depth, static_cast<unsigned long long>(address));
    int identifier = static_cast<int>(strnlen(info->moduleIdentifier, sizeof info->moduleIdentifier));
    if (identifier > 0)
        line.Add(" \"%.*s\"", identifier, info->moduleIdentifier);
    if (identifier < kIdentifierColumn)
        line.Spaces(kIdentifierColumn - identifier);
    if (info->symbolName[0] != '\0') {
        line.Add(" %.*s", static_cast<int>(strnlen(info->symbolName, sizeof info->symbolName)),
                 info->symbolName);
        if (info->offset != 0)
            line.Add(" + %u", info->offset);
    }
    return line.length();
}

int FormatModuleText(char* buffer, size_t size, const ModuleInfo* module) {
    Line line(buffer, size);
    uint64_t last = module->headerAddress + module->textSize - 1;
    line.Add("0x%016llX - 0x%016llX", static_cast<unsigned long long>(module->headerAddress),
             static_cast<unsigned long long>(last));
    int identifier = static_cast<int>(strnlen(module->identifier, sizeof module->identifier));
    line.Add(" \"%.*s\"", identifier, module->identifier);
    if (identifier < kIdentifierColumn)
        line.Spaces(kIdentifierColumn - identifier);
    size_t version = strnlen(module->version, sizeof module->version);
    line.Add(" (%.*s)", static_cast<int>(version), module->version);
    if (version <= kVersionPadLimit)
        line.Spaces(kVersionColumn - static_cast<int>(version));
    const uint8_t* u = module->uuid;
    line.Add(" <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>", u[0], u[1], u[2],
             u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    line.Add(" \"%.*s\"", static_cast<int>(strnlen(module->path, sizeof module->path)), module->path);
    return line.length();
}

void WriteThreadText(uint32_t thread, const FrameRecord* frames, uint32_t count, AppendTextFn append,
                     void* destination, bool withModules) {
    char line[kLineBuffer];
    {
        char name[128] = "";
        GetThreadName(thread, name, sizeof name);
        Line header(line, sizeof line);
        header.Add("Thread 0x%08X", thread);
        if (name[0] != '\0')
            header.Add(" \"%s\"", name);
        header.Add("\n");
    }
    append(destination, line);
    ModuleIndices modules;
    int64_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int64_t skipped = static_cast<int64_t>(frames[i].depth) - previous - 1;
        if (skipped > 0) {
            FormatText(line, sizeof line, "...<skipped %d frames>...\n", static_cast<int>(skipped));
            append(destination, line);
        }
        previous = frames[i].depth;
        FrameInfo info;
        GetFrameInfo(frames[i].pc, &info);
        FormatFrameText(line, sizeof line, frames[i].pc, frames[i].depth, &info);
        append(destination, line);
        append(destination, "\n");
        if (withModules && info.moduleIdentifier[0] != '\0' && modules.count < kReportThreadFrames) {
            bool seen = false;
            for (uint32_t m = 0; m < modules.count && !seen; ++m)
                seen = modules.indices[m] == info.imageIndex;
            if (!seen)
                modules.indices[modules.count++] = info.imageIndex;
        }
    }
    if (withModules) {
        append(destination, "\nModules\n");
        std::pair<AppendTextFn, void*> target{append, destination};
        EnumerateModules(AppendModuleLine, &target, modules.indices, modules.count);
    }
}

void WriteThreadStack(uint32_t thread, AppendTextFn append, void* destination, uint32_t skip,
                      bool withModules) {
    if (thread == 0)
        return;
    FrameRecord frames[kListedThreadFrames];
    uint32_t count = WalkThreadStack(thread, skip, frames, kListedThreadFrames);
    WriteThreadText(thread, frames, count, append, destination, withModules);
}

void WriteAllThreadStacks(AppendTextFn append, void* destination, uint32_t exceptedThread) {
    static uint32_t ids[kMaxListedThreads];  // one crash at a time
    uint32_t count = zn::platform::ListThreadIds(ids, kMaxListedThreads);
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == exceptedThread)
            continue;
        WriteThreadStack(ids[i], append, destination, 0, false);
        if (i + 1 < count)
            append(destination, "\n\n");
    }
}

void WriteModuleList(AppendTextFn append, void* destination) {
    std::pair<AppendTextFn, void*> target{append, destination};
    EnumerateModules(AppendModuleLine, &target, nullptr, 0);
}

void WriteRegisterSet(const zn::platform::ThreadRegisters& r, AppendTextFn append, void* destination) {
    struct Item {
        const char* name;
        unsigned long long value;
    };
    const Item items[] = {
        {"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rdi", r.rdi},       {"rsi", r.rsi},
        {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8},   {"r9", r.r9},   {"r10", r.r10},       {"r11", r.r11},
        {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15}, {"rflags", r.rflags}, {"rip", r.rip},
        {"cs", r.cs},   {"fs", r.fs},   {"gs", r.gs},
    };
    constexpr size_t kCount = sizeof items / sizeof items[0];
    char text[kRegisterBuffer];
    Line general(text, sizeof text);
    for (size_t i = 0; i < kCount; ++i) {
        const char* end = i + 1 == kCount ? "\n\n" : (i + 1) % 5 == 0 ? "\n" : "";
        general.Add("%10s : 0x%016llx%s", items[i].name, items[i].value, end);
    }
    append(destination, text);
    if (!r.hasFloatState)
        return;
    char floats[kFloatRegisterBuffer];
    Line line(floats, sizeof floats);
    line.Add("%10s : 0x%08x", "mxcsr", r.mxcsr);
    line.Add("%10s : 0x%08x\n\n", "mxcsrmask", r.mxcsrMask);
    for (int i = 0; i < 16; ++i) {
        char name[8];
        FormatText(name, sizeof name, "xmm%d", i);
        line.Add("%10s : 0x%08x 0x%08x 0x%08x 0x%08x%s", name, r.xmm[i][0], r.xmm[i][1], r.xmm[i][2],
                 r.xmm[i][3], i % 2 == 1 ? "\n" : "");
    }
    append(destination, floats);
}

void WriteRegisterText(uint32_t thread, AppendTextFn append, void* destination) {
    if (thread == 0)
        return;
    zn::platform::ThreadRegisters registers;
    if (ReadThreadRegisters(thread, &registers))
        WriteRegisterSet(registers, append, destination);
}

// ---- The file -------------------------------------------------------------

CrashReportFile::~CrashReportFile() {
    Close();
}

bool CrashReportFile::Create() {
    char directory[kPathBuffer] = "";
    char folder[kPathBuffer] = "";
    if (!Corvanth::Process::GetBundleDirectory(directory, sizeof directory))
        return false;
    Corvanth::File::PathJoin(folder, sizeof folder, directory, "Errors");
    if (!Corvanth::File::IsDirectory(folder) && !Corvanth::File::CreateDirectory(folder, false))
        return false;
    char plain[kPathBuffer] = "";
    char stamped[kPathBuffer] = "";
    Corvanth::File::PathJoin(plain, sizeof plain, folder, "Crash.txt");
    InsertTimestamp(plain, stamped, sizeof stamped);
    path_ = stamped;
    return Corvanth::File::Open(
        stamped, Corvanth::File::OpenFlag::CreateOrTruncate | Corvanth::File::OpenFlag::OwnerOnly, &handle_);
}

bool CrashReportFile::WriteRecord(const char* name, const std::string& value) {
    if (handle_ == nullptr)
        return false;
    std::string record;
    record.reserve(value.size() + 2 * std::strlen(name) + 16);
    record.append("<").append(name).append(":>\r\n").append(value);
    record.append("\r\n<:").append(name).append(">\r\n\r\n");
    return Corvanth::Debug::WriteFileBytes(handle_, record.data(), static_cast<uint32_t>(record.size()));
}

bool CrashReportFile::WriteText(const std::string& text) {
    if (handle_ == nullptr)
        return false;
    if (text.empty())
        return true;
    return Corvanth::Debug::WriteFileBytes(handle_, text.data(), static_cast<uint32_t>(text.size()));
}

void CrashReportFile::Close() {
    if (handle_ != nullptr) {
        Corvanth::File::Close(handle_);
        handle_ = nullptr;
    }
}

// ---- The report -----------------------------------------------------------

CrashReportInfo* CrashReporter::WriteReport(const CrashInfo* crash) {
    CrashReportFile file;
    if (!file.Create())
        return nullptr;
    auto* info = new CrashReportInfo;
    info->reportPath = file.path();
    if (reportInfo_ != nullptr)
        reportInfo_(info, &file);
    auto fail = [&]() -> CrashReportInfo* {
        file.Close();
        delete info;
        return nullptr;
    };
    char number[16];
    if (info->projectId != -1) {
        FormatText(number, sizeof number, "%d", info->projectId);
        if (!file.WriteRecord("Inspector.ProjectId", number))
            return fail();
    }
    if (!info->application.empty() && !file.WriteRecord("Application", info->application))
        return fail();
    if (!info->module.empty() && !file.WriteRecord("Inspector.Module", info->module))
        return fail();
    if (!info->build.empty() && !file.WriteRecord("Inspector.BuildNumber", info->build))
        return fail();
    if (!file.WriteRecord("Inspector.Platform", GetPlatformName(static_cast<uint32_t>(info->platform))))
        return fail();
    if (info->issueType == 0 && !file.WriteRecord("Inspector.IssueType", "Exception"))
        return fail();
    if (!file.WriteRecord("Inspector.Priority", GetPriorityName(static_cast<uint32_t>(info->priority))))
        return fail();
    if (!info->language.empty() && !file.WriteRecord("Inspector.Language", info->language))
        return fail();
    if (crash == nullptr)
        return fail();

    char item[1024];
    std::string hash = "Mac\n";
    FormatText(item, sizeof item, "%s\n", crash->exceptionType);
    hash += item;
    FormatText(item, sizeof item, "%s\n", crash->description);
    hash += item;
    hash.append(80, '=').append("\n");
    hash += CrashThreadText(crash->thread);
    if (!file.WriteRecord("Inspector.HashBlock", hash))
        return fail();
    if (!file.WriteRecord("Inspector.Summary", item))
        return fail();
    std::string assertion = item;
    assertion += CrashThreadText(crash->thread);
    if (!file.WriteRecord("Inspector.Assertion", assertion))
        return fail();
    std::string threads;
    WriteAllThreadStacks(AppendToString, &threads, 0);
    if (!file.WriteText(threads))
        return fail();
    file.WriteText("\n");
    std::string modules;
    WriteModuleList(AppendToString, &modules);
    if (!file.WriteRecord("Inspector.DebugModules", modules))
        return fail();
    std::string registers;
    WriteRegisterText(crash->thread, AppendToString, &registers);
    if (!file.WriteText(registers))
        return fail();
    file.Close();
    return info;
}

bool CrashReporter::LaunchReporter(const CrashReportInfo* info) {
    if (info == nullptr || info->projectId == -1 || Corvanth::File::IsDirectory(info->reportPath.c_str()))
        return false;
    Corvanth::Process::LaunchOptions options;
    options.arguments.push_back(info->reportPath);
    options.arguments.push_back("-simple");
    for (const std::string& attachment : attachments_)
        options.arguments.push_back("-attachment " + attachment);
    std::string target = reporterPath_;
    if (::geteuid() == 0) {
        // The path was checked when it was found; what lies there now is what runs.
        Corvanth::Process::RootLaunchCheck check;
        if (!Corvanth::Process::CheckRootLaunchTarget(reporterPath_.c_str(),
                                                      Corvanth::Process::ProductFamilyFolders(), &check))
            return false;
        target = check.executable;
    }
    return Corvanth::Process::Launch(target.c_str(), options, nullptr);
}
