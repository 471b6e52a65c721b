// Where everything of a run lies and what the run is about: the application
// bundle, the program that started this one, the product family folder with
// its "Agent" and "Setup" folders, the locale and the region.
//
// This is the least form the bootstrap needs: paths come from the options
// ("zntvdir", "agentdir", "setupdir", "processpath") or the shared users
// folder, the locale from "lang", the region from "region" (else "US"). The
// constructor installs the crash reporter's search with the Agent folder.
//
// The Bootstrap makes it once, on the main thread; afterwards the worker uses
// it. It has no lock: the caches are filled by their first caller, and
// SetLocale (main thread) runs only while the worker waits for it.
#pragma once

#include <string>

namespace Bootstrapper {

class Locator {
  public:
    Locator();

    // The bundle's path with '/' separators, its folder (with the separator)
    // and its file name.
    const std::string& bundlePath() const { return bundlePath_; }
    const std::string& bundleFolder() const { return bundleFolder_; }
    const std::string& bundleName() const { return bundleName_; }
    // The "processpath" option and its parts.
    bool hasProcessPath() const { return hasProcessPath_; }
    const std::string& processPath() const { return processPath_; }
    const std::string& processDir() const { return processDir_; }
    const std::string& processName() const { return processName_; }

    // The product family folder, and whether it was given ("zntvdir") or
    // found beside the bundle.
    const std::string& zntvDir() const { return zntvDir_; }
    bool zntvDirBesideBundle() const { return zntvDirBesideBundle_; }
    const std::string& agentDir() const { return agentDir_; }
    const std::string& setupDir() const { return setupDir_; }
    // setupDir / the product UID of the settings ("dirud.adarozuv" with a game
    // map), in lower case.
    std::string GetSetupProductFolder();

    const std::string& locale() const { return locale_; }
    const std::string& detectedLocale() const { return detectedLocale_; }
    void SetLocale(const std::string& locale);
    // The settings' product UID (with "_" + locale when they ask for it), lower case.
    std::string GetProductUid();
    // The region; "US" when none is known.
    std::string GetRegion();

    int GetBuildNumber() const { return 2696; }
    std::string GetVersionString() const { return "1.0.0.2696"; }

    // What the bootstrap worker hands on to the client.
    const std::string& embeddedData() const { return embeddedData_; }
    void SetEmbeddedData(const std::string& data) { embeddedData_ = data; }

    // The build number of the Agent installed for the channels of `mask` (1
    // retail, 2 beta); -1 when none is known. Until the Agent's install
    // records are read, none is.
    int GetInstalledAgentVersion(int /*mask*/) const { return -1; }

  private:
    std::string bundlePath_;
    std::string bundleFolder_;
    std::string bundleName_;
    std::string zntvDir_;
    std::string agentDir_;
    std::string setupDir_;
    std::string setupProductDir_;
    std::string locale_;
    std::string detectedLocale_;
    std::string region_;
    std::string productUid_;
    std::string processPath_;
    std::string processName_;
    std::string processDir_;
    bool hasProcessPath_ = false;
    bool zntvDirBesideBundle_ = true;
    std::string embeddedData_;
};

}  // namespace Bootstrapper
