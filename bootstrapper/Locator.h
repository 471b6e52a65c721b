// Where everything of a run lies and what the run is about: the application
// bundle and the folder it was started from, the product family folder with
// its "Agent" and "Setup" folders, the installer media and the setup archive,
// the locale, the region, the product UID and the patch-service URL.
//
// The constructor resolves the paths, the locale and the region from the
// installer options, the settings, the localisation table, the preferences,
// the installer media and the installed legacy games, and installs the crash
// reporter's search with the Agent folder; everything else is computed on
// first use and cached. Nothing here throws.
//
// In a copy with "elevated" set, the folder options "zntvdir", "agentdir" and
// "setupdir" are taken only inside the product family folder the copy would
// use without them; a refused one is named by refusedFolder() and the default
// folders are used instead, so that the bootstrap can stop before it creates
// anything.
//
// The Bootstrap makes it once, on the main thread, and shares it; afterwards
// the worker, the controller (main thread) and the Agent bridge call it. The
// caches are guarded by one lock; SetLocale runs only while the worker waits.
// The Locator owns the setup archive it holds and closes it when it goes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper {

class Locator {
  public:
    Locator();
    ~Locator();
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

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
    // processDir when set, else bundleFolder.
    const std::string& launchFolder() const { return processDir_.empty() ? bundleFolder_ : processDir_; }

    // The product family folder, and whether it was given ("zntvdir") or
    // found beside the bundle.
    const std::string& zntvDir() const { return zntvDir_; }
    bool zntvDirBesideBundle() const { return zntvDirBesideBundle_; }
    const std::string& agentDir() const { return agentDir_; }
    const std::string& agentAppPath() const { return agentAppPath_; }
    const std::string& setupDir() const { return setupDir_; }
    // A folder option an elevated copy refused (see above); "" when none.
    const std::string& refusedFolder() const { return refusedFolder_; }

    // setupDir / the product UID of the settings ("dirud.adarozuv" with a game
    // map), in lower case.
    std::string GetSetupProductFolder();
    // The setup product folder / the settings' setup application name.
    std::string GetSetupAppPath();
    std::string GetCachedSetupArchivePath();
    std::string GetAgentSetupArchivePath();
    // The fourth part of the setup application's version; 0 when unreadable.
    int GetInstalledSetupBuild();
    // -1 when the Agent application is missing; else the best build found
    // beside it for the channels of `mask` (1 plain, 2 beta, 4 ptr), at least 0.
    int GetInstalledAgentVersion(int mask);

    const std::string& locale() const { return locale_; }
    const std::string& detectedLocale() const { return detectedLocale_; }
    // A new value empties the product UID and a computed patch-service base.
    void SetLocale(const std::string& locale);
    // The settings' product UID (with "_" + locale when they ask for it), lower case.
    std::string GetProductUid();
    const std::string& detectedRegion() const { return detectedRegion_; }
    // The region, asking the geo-IP lookup once when none is known.
    std::string GetRegion();
    // The patch-service base ("patchurl", else built from the region) + "/" + product.
    std::string GetPatchUrl(const std::string& product);

    int GetBuildNumber() const { return 2696; }
    std::string GetVersionString() const { return "1.0.0.2696"; }

    // The installer media: a disc folder ("disc.id") or an installer tome.
    void DetectInstallerMedia();
    int IsInstallerMediaMissing();
    int GetTomeKind();
    std::string GetTomePath();
    std::string GetMediaFolder();
    bool HasDiscId();
    // The "expansion" or "majorinstallver" value of the media's "Setup.db".
    std::string GetDiscExpansion();

    // The setup archive beside the program or inside the installer tome; 0
    // when none. The Locator keeps owning it.
    uint64_t GetSetupArchive();
    const std::string& setupArchiveLocation() const { return setupArchiveLocation_; }
    // Whether the setup archive offers the client's data ("Zentrove" entries).
    bool CanEnumerateSetupArchive();

    // The folders whose permissions are checked and repaired, with their
    // depth (-1 = no limit).
    std::vector<std::pair<std::string, int>> GetPermissionRoots() const;
    std::string GetClientProductCode() const;

    // What the bootstrap worker hands on to the client.
    const std::string& embeddedData() const { return embeddedData_; }
    void SetEmbeddedData(const std::string& data) { embeddedData_ = data; }

  private:
    bool FindLocalProductFolder();
    std::string DetectLocale();
    std::string DetectRegion() const;
    bool OpenSetupArchiveNear(const std::string& path);
    std::string GetSetupProductFolderLocked();
    std::string GetSetupAppPathLocked();
    std::string GetProductUidLocked();
    std::string GetRegionLocked();
    uint64_t GetSetupArchiveLocked();
    void DetectInstallerMediaLocked();

    std::recursive_mutex mutex_;  // the caches below
    std::string bundlePath_;
    std::string bundleFolder_;
    std::string bundleName_;
    uint64_t setupArchive_ = 0;
    std::string setupArchiveLocation_;
    std::string zntvDir_;
    std::string agentDir_;
    std::string agentSetupArchivePath_;
    std::string setupDir_;
    std::string setupProductDir_;
    std::string setupAppPath_;
    std::string cachedSetupArchivePath_;
    int installedSetupBuild_ = -1;
    std::string locale_;
    std::string detectedLocale_;
    std::string region_;
    std::string detectedRegion_;
    std::string productUid_;
    std::string discExpansion_;
    std::string foundTomePath_;
    int mediaMissing_ = 1;
    std::string tomePath_;
    int tomeKind_ = 0;
    bool mediaDetected_ = false;
    std::string mediaDir_;
    bool hasDiscId_ = false;
    std::string processPath_;
    std::string processName_;
    std::string processDir_;
    // The "patchurl" option is kept apart: a locale change drops only the base
    // built from the region.
    std::string patchUrlOption_;
    std::string patchUrlBase_;
    std::string agentAppPath_;
    bool hasProcessPath_ = false;
    bool zntvDirBesideBundle_ = true;
    std::string embeddedData_;
    std::string refusedFolder_;
};

// Empties `path`, sets `kind` to 0, then takes folder / "Installer Tome
// 1.DVXE" (kind 2) or folder / "Installer Tome 1.DVX" (kind 1) when it is a
// file; true when one was found.
bool FindInstallerTome(const std::string& folder, std::string* path, int* kind);
// The content of an existing file of exactly 4 bytes; else "".
std::string ReadLocaleFile(const std::string& path);
// Opens "SetupOSX.dvx" inside the tome as an archive; the tome and the inner
// file are closed again before it returns, the archive is the caller's.
bool OpenSetupDVXFromInstallerTome(const std::string& tomePath, uint64_t* handle, std::string* location);

}  // namespace Bootstrapper
