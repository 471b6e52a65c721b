// argv-echo: the test fixture program inside Fixture.app.
//
// It records what it was started with into the file named by $ARGV_ECHO_OUT
// (an XML property list written atomically: its arguments, working folder,
// effective uid, process id, whether it leads its session, bundle path and argument list as the process unit
// sees them, and a marker), prints each argument on its own line to standard output, and exits
// with $ARGV_ECHO_EXIT (default 0).
//   $ARGV_ECHO_SLEEP_MS  wait this long first (so tests can watch it run)
//   $ARGV_ECHO_ASSERT    when set, raise an assertion report with this message
//                        instead of exiting
//   $ARGV_ECHO_CORE_LOG  write this text as a line to the core log (index 0,
//                        "Logs/repair-on-demand.log", beside the bundle)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/debug/Assert.h"
#include "core/log/CoreLog.h"
#include "core/system/Process.h"
#include "platform/PropertyList.h"

using zn::platform::PlistValue;

int main(int argc, char** argv) {
    if (const char* ms = getenv("ARGV_ECHO_SLEEP_MS"))
        usleep(static_cast<useconds_t>(atol(ms)) * 1000);

    // Standard output first: a child whose output pipe lost its reader dies here.
    for (int i = 1; i < argc; ++i)
        printf("%s\n", argv[i]);
    fflush(stdout);

    if (const char* out = getenv("ARGV_ECHO_OUT")) {
        PlistValue record = PlistValue::MakeDict();
        record.Set("Program", PlistValue::String(argv[0]));
        PlistValue args = PlistValue::MakeArray();
        for (int i = 1; i < argc; ++i)
            args.array().push_back(PlistValue::String(argv[i]));
        record.Set("Arguments", std::move(args));
        // The process unit's own view of the same arguments.
        Corvanth::Process::ArgumentList list;
        PlistValue listed = PlistValue::MakeArray();
        for (int i = 0; i < list.Count(); ++i)
            listed.array().push_back(PlistValue::String(list[i]));
        record.Set("ArgumentList", std::move(listed));
        char cwd[4096];
        record.Set("WorkingDirectory", PlistValue::String(getcwd(cwd, sizeof cwd) ? cwd : ""));
        record.Set("EffectiveUser", PlistValue::Integer(geteuid()));
        record.Set("ProcessId", PlistValue::Integer(getpid()));
        record.Set("SessionLeader", PlistValue::Boolean(getsid(0) == getpid()));
        char bundle[1024];
        record.Set("BundlePath",
                   PlistValue::String(Corvanth::Process::GetBundlePath(bundle, sizeof bundle) ? bundle : ""));
        record.Set("Marker", PlistValue::String("argv-echo"));
        if (!zn::platform::WritePlistFileAtomic(out, record))
            return 120;
    }

    if (const char* line = getenv("ARGV_ECHO_CORE_LOG"))
        Corvanth::Log::Printf(0, "Logs/repair-on-demand.log", "%s\n", line);
    if (const char* message = getenv("ARGV_ECHO_ASSERT"))
        Corvanth::Debug::ReportAssertion("ARGV_ECHO_ASSERT == nullptr", message, __FILE__, __LINE__);

    const char* code = getenv("ARGV_ECHO_EXIT");
    return code ? atoi(code) : 0;
}
