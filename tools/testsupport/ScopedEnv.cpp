/*
 * Swaps an environment variable on construction and puts the earlier state back on destruction,
 * where an empty optional means the variable was unset.
 */
#include <cstdlib>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string before Put() runs, because changing the variable can invalidate the
    // pointer getenv() returned.
    if (const char* old = std::getenv(name))
        old_ = old;
    Put(name_, value);
}

ScopedEnv::~ScopedEnv() {
    Put(name_, old_);
}

}  // namespace zn::test
