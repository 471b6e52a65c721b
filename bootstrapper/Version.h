// Four-part version numbers a.b.c.d, and the version recorded in an
// application bundle.
//
// A Version is a plain value; -1 in a part means unset, and the all -1 version
// is the default that a failed parse falls back to. Any thread may use these.
#pragma once

#include <string>

namespace Bootstrapper {

class Version {
  public:
    static constexpr int kParts = 4;

    Version() = default;
    Version(int a, int b, int c, int d) : parts_{a, b, c, d} {}

    // Every part -1.
    void Reset() { SetAll(-1); }
    void SetAll(int value);
    // "%d.%d.%d.%d"; an absent or empty text, fewer than four numbers or any
    // negative part gives the default version. Answers IsValid().
    bool Parse(const char* text);
    bool Parse(const std::string& text) { return Parse(text.c_str()); }
    // Every part is 0 or more.
    bool IsValid() const;
    // The first part that differs decides: -1 when this one is smaller, 1 when
    // larger, 0 when all four are equal.
    int Compare(const Version& other) const;
    // Part `i` (0 to 3).
    int Get(int i) const { return parts_[i]; }
    // "1.2.3.4"; the default version reads "-1.-1.-1.-1".
    std::string ToString() const;

    friend bool operator==(const Version& a, const Version& b) { return a.Compare(b) == 0; }
    friend bool operator!=(const Version& a, const Version& b) { return a.Compare(b) != 0; }
    friend bool operator<(const Version& a, const Version& b) { return a.Compare(b) < 0; }
    friend bool operator>(const Version& a, const Version& b) { return a.Compare(b) > 0; }
    friend bool operator<=(const Version& a, const Version& b) { return a.Compare(b) <= 0; }
    friend bool operator>=(const Version& a, const Version& b) { return a.Compare(b) >= 0; }

  private:
    int parts_[kParts] = {-1, -1, -1, -1};
};

// The program-wide default version (all parts -1).
const Version& DefaultVersion();

// The version of the application bundle at `path`, from its Info.plist:
// "CorvanthFileVersion" when it reads as four "%d.%d.%d.%d" numbers, else
// "CFBundleVersion" when its first number reads, the parts it does not give
// being 0 ("2.5" reads 2.5.0.0). False, with `out` unchanged, for an empty
// path, a bundle without Info.plist or neither entry.
bool GetFileVersion(const std::string& path, Version& out);
bool GetFileVersion(const char* path, Version& out);

}  // namespace Bootstrapper
