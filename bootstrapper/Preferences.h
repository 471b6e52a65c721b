// The user's persistent facts outside the bundle: the analytics consent, the
// per-user UUID and the product family's preference values.
//
// Each preference domain is one XML property list in the platform's
// preferences folder (ZENTROVE_PLATFORM_ROOT roots it): "net.zentrove.plist"
// holds "AnalyticsEnabled" and the keys of the domain "net.zentrove";
// "com.corvanth.corvantherror.plist" holds "UserUUID". Files are read again at
// every call and written atomically; nothing is cached. Any thread may call
// these; writes from one process are serialised.
#pragma once

#include <string>

namespace Bootstrapper {

// "AnalyticsEnabled" of "net.zentrove.plist"; true when the file, the member
// or a readable boolean is missing.
bool IsAnalyticsEnabled();

// "UserUUID" of "com.corvanth.corvantherror.plist" when it is a non-empty
// string. Otherwise a new upper-case UUID, stored there when the file could
// be read; without a readable file every call gives a new one.
std::string GetUserUUID();

// The section, '\' unless it already ends in '\' or '/', the name; then every
// '\' becomes '/'. An empty section gives the name alone.
std::string MakePreferenceKey(const std::string& section, const std::string& name);

// The string under the key in the domain "net.zentrove"; `value` is left as
// it is when the key is missing or holds anything but a string.
void GetPreference(const std::string& section, const std::string& name, std::string* value);
// Stores `value` as a string under the key and writes the domain back.
void SetPreference(const std::string& section, const std::string& name, const std::string& value);

}  // namespace Bootstrapper
