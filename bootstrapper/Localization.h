// The interface's current locale, as the localisation table will hold it. A
// stand-in until the string table is read: it starts at "enUS" and takes any
// code it is given; the scripted user and the bootstrap set it.
//
// Any thread may call these; the locale is copied in and out under a lock.
#pragma once

#include <string>

namespace Bootstrapper {

class Localization {
  public:
    static std::string GetLocale();
    // False, changing nothing, for an empty code.
    static bool SetLocale(const std::string& code);
};

}  // namespace Bootstrapper
