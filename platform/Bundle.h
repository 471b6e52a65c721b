// Application bundles: `<Name>.app/Contents/{MacOS,Resources,Info.plist}` trees
// assembled by the build, and the running program's own bundle, found from
// /proc/self/exe.
//
// A program whose executable sits directly in `X.app/Contents/MacOS/` belongs to
// the bundle `X.app`; any other program's main bundle is its executable's own
// folder. All functions are stateless and may be called from any thread; paths
// are returned by value without a trailing '/'.
#pragma once

#include <string>

#include "platform/PropertyList.h"

namespace zn::platform {

// The running program's executable (/proc/self/exe resolved); "" when unknown.
std::string SelfExecutablePath();

// "X.app" when `executable` is `X.app/Contents/MacOS/<file>`, else "".
std::string BundleOfExecutable(const std::string& executable);

// The running program's main bundle: the `X.app` around its executable, or the
// executable's folder when it is not bundled; "" when the executable is unknown.
std::string MainBundlePath();

// `bundle/Contents/Info.plist` parsed; false when missing or malformed.
bool ReadBundleInfo(const std::string& bundle, PlistValue* info);

// The bundle's executable: `Contents/MacOS/<CFBundleExecutable>` of its
// Info.plist, or, without the file or the key, `Contents/MacOS/<bundle name
// without .app>`. "" when that file does not exist.
std::string BundleExecutablePath(const std::string& bundle);

// `bundle/Contents/Resources`.
std::string BundleResourcesPath(const std::string& bundle);

}  // namespace zn::platform
