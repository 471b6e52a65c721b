// The main bundle's resources as the interface and the bootstrap controller
// read them, and the installed font families the interface may draw with.
//
// A resource is the file `<bundle>/Contents/Resources/<name>.<type>`, or
// `<name>` alone when the type is empty. The main bundle is the running
// program's (platform/Bundle.h) unless a locator replaces it; the *In forms
// take a bundle path, so that a test can hand them a bundle of its own.
//
// Stateless except for the locator and the font families, which are listed
// once, on the first IsFontFamilyAvailable, after the bundle's "fonts.conf"
// (when it has one) was loaded into fontconfig's current configuration. Any
// thread may call these; the locator is set before the readers run.
#pragma once

#include <functional>
#include <string>

namespace ui {

// `<bundle>/Contents/Resources/<name>[.<type>]`.
std::string BundleResourcePath(const std::string& bundle, const std::string& name, const std::string& type);
// The resource's bytes; false, with `out` unchanged, when it is missing or
// cannot be read.
bool ReadResourceIn(const std::string& bundle, const std::string& name, const std::string& type,
                    std::string* out);
// Whether the resource is there as a regular file.
bool HasResourceIn(const std::string& bundle, const std::string& name, const std::string& type);

// Replaces how the main-bundle readers below find the main bundle; each
// lookup of a main-bundle resource asks it once. Tests hand in a fixture
// bundle (and may count the lookups); an empty function restores the
// program's own bundle.
using BundleLocator = std::function<std::string()>;
void SetMainBundleLocator(BundleLocator locator);

// The path of the main bundle's resource `<name>[.<type>]` when it is there as
// a regular file; "" otherwise.
std::string FindResource(const std::string& name, const std::string& type);

// The main bundle's "Settings.json" as UTF-8 text; false, with `text`
// unchanged, when it is missing or unreadable.
bool LoadSettingsResource(std::string* text);
// Whether the main bundle holds `<name>.json`.
bool HasJsonResource(const std::string& name);
// The main bundle's `<name>.json`, whole, as UTF-8 text; the empty text when
// it is missing, unreadable or not valid UTF-8.
void LoadJsonResource(const char* name, std::string& text);
// The main bundle's compiled string table "Strings.bin", whole; false, with
// `data` unchanged, when it is missing or unreadable.
bool LoadStringsResource(std::string* data);

// Whether `family` is one of the installed font families, compared exactly
// (so "dejavu sans" is not "DejaVu Sans"). Aliases are not families.
bool IsFontFamilyAvailable(const std::string& family);

}  // namespace ui
