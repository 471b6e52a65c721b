#include "bootstrapper/Locator.h"

#include <algorithm>
#include <cctype>

#include "bootstrapper/CommandLine.h"
#include "bootstrapper/Settings.h"
#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "crash/CrashReporter.h"

namespace Bootstrapper {
namespace {

constexpr int kPathBuffer = 1025;
constexpr int kProcessPathBuffer = 2048;
constexpr char kDefaultRegion[] = "US";
// The setup product folder of the conversion variant.
constexpr char kConversionFolder[] = "dirud.adarozuv";

// A / B through the core path join, cut to the path buffer.
std::string Join(const std::string& base, const std::string& relative) {
    char joined[kPathBuffer];
    Corvanth::File::PathJoin(joined, sizeof joined, base.c_str(), relative.c_str());
    return joined;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The folder part (with its separator) and the file-name part of a path.
void Split(const std::string& path, int size, std::string* folder, std::string* name) {
    std::string directory(static_cast<size_t>(size), '\0');
    std::string file(static_cast<size_t>(size), '\0');
    Corvanth::File::SplitPath(path.c_str(), directory.data(), size, file.data(), size);
    directory.resize(directory.find('\0'));
    file.resize(file.find('\0'));
    *folder = directory;
    *name = file;
}

}  // namespace

Locator::Locator() {
    const InstallerOptions& options = GetInstallerOptions();

    char bundle[kPathBuffer] = "";
    Corvanth::Process::GetBundlePath(bundle, sizeof bundle);
    bundlePath_ = bundle;
    std::replace(bundlePath_.begin(), bundlePath_.end(), '\\', '/');
    Split(bundlePath_, kPathBuffer, &bundleFolder_, &bundleName_);
    TrimTrailingSeparators(bundleFolder_);

    processPath_ = options.processpath;
    if (!processPath_.empty()) {
        Split(processPath_, kProcessPathBuffer, &processDir_, &processName_);
        hasProcessPath_ = true;
    }

    zntvDir_ = options.zntvdir;
    if (zntvDir_.empty()) {
        // The search for a product family folder beside the bundle comes with
        // the full Locator; until then it is always the shared one.
        zntvDirBesideBundle_ = false;
        char shared[kPathBuffer] = "";
        Corvanth::Process::GetSharedDataFolder(shared, sizeof shared);
        zntvDir_ = Join(shared, "Zentrove");
    }
    agentDir_ = !options.agentdir.empty() ? options.agentdir : Join(zntvDir_, "Agent");
    setupDir_ = !options.setupdir.empty() ? options.setupdir : Join(zntvDir_, "Setup");
    InstallErrorReporter(agentDir_, GetBuildNumber());

    detectedLocale_ = options.lang;
    region_ = options.region;
}

std::string Locator::GetSetupProductFolder() {
    if (setupProductDir_.empty()) {
        const Settings& settings = Settings::Get();
        setupProductDir_ =
            Join(setupDir_, Lower(settings.HasGameMap ? kConversionFolder : settings.ProductUid));
    }
    return setupProductDir_;
}

void Locator::SetLocale(const std::string& locale) {
    if (locale == locale_)
        return;
    locale_ = locale;
    productUid_.clear();
}

std::string Locator::GetProductUid() {
    if (productUid_.empty()) {
        productUid_ = AppInfo::Get().GetProductUid();
        if (AppInfo::Get().HasLocaleSpecificUid())
            productUid_ += "_" + locale_;
        productUid_ = Lower(productUid_);
    }
    return productUid_;
}

std::string Locator::GetRegion() {
    if (region_.empty())
        region_ = kDefaultRegion;  // what the geo-IP lookup answers when it fails
    return region_;
}

}  // namespace Bootstrapper
