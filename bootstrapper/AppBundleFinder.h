// Finds the highest build of an application installed side by side: next to
// the bundle Name.app lie folders Name.<build>, Name.beta.<build> or
// Name.ptr.<build>, each holding its own Name.app. The finder scans the
// bundle's folder for them and keeps the best build among the release
// channels asked for; when none matches, it looks once more over every
// channel.
//
// A finder is made for one search and owned by its maker (Create/Destroy);
// one thread at a time.
#pragma once

#include <string>

namespace Bootstrapper {

class AppBundleFinder {
  public:
    // Channels, as mask bits.
    static constexpr int kChannelPlain = 1;
    static constexpr int kChannelBeta = 2;
    static constexpr int kChannelPtr = 4;
    static constexpr int kEveryChannel = -1;

    // A finder for the channels in `channelMask` (0 counts as plain).
    static AppBundleFinder* Create(int channelMask);
    static void Destroy(AppBundleFinder* finder);

    // Searches beside the bundle at `path`; null does nothing.
    void Find(const char* path);
    // The best build, -1 when nothing matched.
    int GetVersion() const { return bestVersion_; }
    bool HasResult() const { return bestVersion_ >= 0; }
    // The best match's bundle path ("" when none).
    const std::string& GetPath() const { return bestPath_; }
    // The mask; 1 when it was 0.
    int GetChannelMask() const { return channelMask_ == 0 ? kChannelPlain : channelMask_; }

  private:
    explicit AppBundleFinder(int channelMask) : channelMask_(channelMask) {}
    // The channel of a folder entry by its name: 0 when it has none.
    int ChannelOf(const char* name) const;
    void Consider(const char* folder, const char* name, bool isDirectory);
    friend struct AppBundleWalk;

    std::string baseName_;
    int channelMask_;
    int bestVersion_ = -1;
    std::string bestPath_;
};

}  // namespace Bootstrapper
