// launch-probe: runs one privileged launch and prints its outcome, so that a
// test can make the launch from a process dropped to another user.
// Usage: launch-probe <path> <wait 0|1> [arguments...]
// Prints "ok=<0|1> error=<n> state=<n>".
#include <cstdio>
#include <cstdlib>

#include "core/system/Process.h"

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    Corvanth::Process::LaunchOptions options;
    options.elevation = 2;
    options.wait = atoi(argv[2]) != 0;
    for (int i = 3; i < argc; ++i)
        options.arguments.emplace_back(argv[i]);
    Corvanth::Process::LaunchResult result;
    bool ok = Corvanth::Process::Launch(argv[1], options, &result);
    printf("ok=%d error=%d state=%d\n", ok ? 1 : 0, result.error.load(), result.state.load());
    return 0;
}
