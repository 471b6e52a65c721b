// Command lines: this program's own options (InstallerCommandLine) and the
// options handed to the desktop client (AppCommandLine), on one framework.
//
// A CommandLine holds a table of named options, each bound to a typed variable
// through a formatter. Parse reads arguments of the form --name=value: a known
// name whose value its formatter accepts becomes present; a value it refuses
// is logged as a warning and changes nothing; anything else is kept, in
// arrival order, as an unknown argument. Format writes the present options in
// byte order of their names, then the unknown arguments. Nothing here throws
// for bad input.
//
// Ownership: formatters are shared between a line's two tables and point at
// the line's own values record, so a line is copied only through the copy
// constructors below, which bind new formatters to the copy's own values.
// Threads: a line is used by one thread at a time. The program-wide installer
// line exists from static initialisation to exit; the application parses it
// once on the main thread before anything else runs, and afterwards it is only
// read (a restart works on a copy).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Bootstrapper {

// One option: its name after "--" and how its value is read and written.
class ArgumentFormatterBase {
  public:
    explicit ArgumentFormatterBase(std::string name) : name_(std::move(name)) {}
    virtual ~ArgumentFormatterBase() = default;
    ArgumentFormatterBase(const ArgumentFormatterBase&) = delete;
    ArgumentFormatterBase& operator=(const ArgumentFormatterBase&) = delete;

    // Reads `value` into the variable; false (variable unchanged) when refused.
    virtual bool Parse(const std::string& value) = 0;
    // The option as one argument, or "" when it writes none.
    virtual void Format(std::string& out) const = 0;

    const std::string& name() const { return name_; }

  protected:
    // `value` without the trim characters (a double quote) at either end.
    std::string Trimmed(const std::string& value) const;

  private:
    std::string name_;
    std::string trimChars_ = "\"";
};

// A formatter bound to a variable it does not own. Defined for std::string
// (refuses an empty value; writes "--name=value"), int (decimal with an
// optional sign, within 32 bits; writes "--name=N") and bool (accepts only an
// empty value, which sets true; writes "--name" when true, nothing when false).
template <class T>
class ArgumentFormatter final : public ArgumentFormatterBase {
  public:
    ArgumentFormatter(std::string name, T* target)
        : ArgumentFormatterBase(std::move(name)), target_(target) {}

    bool Parse(const std::string& value) override;
    void Format(std::string& out) const override;
    T* target() const { return target_; }

  private:
    T* target_;
};

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value);
template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const;
template <>
bool ArgumentFormatter<int>::Parse(const std::string& value);
template <>
void ArgumentFormatter<int>::Format(std::string& out) const;
template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value);
template <>
void ArgumentFormatter<bool>::Format(std::string& out) const;

class CommandLine {
  public:
    using Formatter = std::shared_ptr<ArgumentFormatterBase>;
    using OptionMap = std::map<std::string, Formatter>;  // plain byte order of names

    virtual ~CommandLine() = default;
    CommandLine& operator=(const CommandLine&) = delete;

    void Parse(const std::vector<std::string>& arguments);
    std::vector<std::string> Format() const;

    // Registers an option bound to `variable`, replacing one of the same name.
    template <class T>
    std::shared_ptr<ArgumentFormatter<T>> AddOption(const std::string& name, T* variable) {
        auto formatter = std::make_shared<ArgumentFormatter<T>>(name, variable);
        knownOptions_[name] = formatter;
        return formatter;
    }
    // Writes the value into the option's variable and makes the option present.
    template <class T>
    void SetOption(const std::shared_ptr<ArgumentFormatter<T>>& option,
                   const std::type_identity_t<T>& value) {
        *option->target() = value;
        presentOptions_[option->name()] = option;
    }

    // The process's arguments after the program path (see CollectArguments).
    static std::vector<std::string> CollectProcessArguments();
    // The same over a given argument vector whose element 0 is the program: a
    // single argument that begins with "--elevated --" carries every option in
    // one string and is cut at each "--"; every argument is trimmed.
    static std::vector<std::string> CollectArguments(const std::vector<std::string>& processArguments);
    void ParseProcessArguments();

    const OptionMap& knownOptions() const { return knownOptions_; }
    const OptionMap& presentOptions() const { return presentOptions_; }
    bool IsPresent(const std::string& name) const { return presentOptions_.count(name) != 0; }
    const std::vector<std::string>& unknownArguments() const { return unknownArguments_; }

  protected:
    CommandLine() = default;
    CommandLine(const CommandLine&) = delete;
    // For copy constructors, once the copy registered its own options and took
    // the values: the options present in `other` become present here (with this
    // line's formatters), and the unknown arguments are copied.
    void CopyPresenceFrom(const CommandLine& other);

  private:
    OptionMap knownOptions_;
    OptionMap presentOptions_;
    std::vector<std::string> unknownArguments_;
};

// The values of this program's options, with their defaults.
struct InstallerOptions {
    int cmdver = 0;
    std::string lang;  // also written by "locale"
    std::string region;
    std::string agentdir;
    std::string zntvdir;
    std::string clientdir;
    std::string setupdir;
    std::string tomepath;
    std::string mediadir;
    std::string processpath;
    std::string patchurl;
    bool elevated = false;
    int error = 0;
    int agenterror = 0;
    std::string mfilurl;
    int latestversion = 0;
    bool forceupdate = false;
    int transport = 2;
    int crashdelay = 0;
    std::string session;
    std::string metadata;
    std::string mode;
    std::string gamepath;
    std::string game;
    bool selectlang = false;
    int launch = 1;
};

class InstallerCommandLine : public CommandLine {
  public:
    InstallerCommandLine();
    // Its own formatters over its own values; the same values, present options
    // and unknown arguments as `other`.
    InstallerCommandLine(const InstallerCommandLine& other);

    const InstallerOptions& options() const { return options_; }

    // The options that code sets directly (SetOption).
    std::shared_ptr<ArgumentFormatter<int>> cmdverOption;
    std::shared_ptr<ArgumentFormatter<bool>> elevatedOption;
    std::shared_ptr<ArgumentFormatter<int>> latestversionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> localeOption;
    std::shared_ptr<ArgumentFormatter<std::string>> mediadirOption;
    std::shared_ptr<ArgumentFormatter<std::string>> metadataOption;
    std::shared_ptr<ArgumentFormatter<std::string>> mfilurlOption;
    std::shared_ptr<ArgumentFormatter<std::string>> modeOption;
    std::shared_ptr<ArgumentFormatter<std::string>> processpathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> regionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> sessionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> tomepathOption;

  private:
    InstallerOptions options_;
};

// The values of the client's options, with their defaults.
struct AppOptions {
    std::string gamepath;
    std::string game;
    std::string installlocale;
    std::string installregion;
    std::string majorinstallver;
    bool diskinstall = false;
    bool encrypted = false;
    bool install = false;
    bool torrentinstall = false;
    std::string setlanguage;
    std::string setregion;
    std::string tomepath;
    std::string detectedCountry;  // "detected-country"
    std::string detectedRegion;   // "detected-region"
};

class AppCommandLine : public CommandLine {
  public:
    AppCommandLine();
    AppCommandLine(const AppCommandLine& other);

    const AppOptions& options() const { return options_; }

    std::shared_ptr<ArgumentFormatter<std::string>> gamepathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> gameOption;
    std::shared_ptr<ArgumentFormatter<std::string>> installlocaleOption;
    std::shared_ptr<ArgumentFormatter<std::string>> installregionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> majorinstallverOption;
    std::shared_ptr<ArgumentFormatter<bool>> diskinstallOption;
    std::shared_ptr<ArgumentFormatter<bool>> encryptedOption;
    std::shared_ptr<ArgumentFormatter<bool>> installOption;
    std::shared_ptr<ArgumentFormatter<bool>> torrentinstallOption;
    std::shared_ptr<ArgumentFormatter<std::string>> setlanguageOption;
    std::shared_ptr<ArgumentFormatter<std::string>> setregionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> detectedRegionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> detectedCountryOption;
    std::shared_ptr<ArgumentFormatter<std::string>> tomepathOption;

  private:
    AppOptions options_;
};

// The program-wide installer command line and its values.
InstallerCommandLine& GetInstallerCommandLine();
const InstallerOptions& GetInstallerOptions();
// Parses the process's arguments into the program-wide line; called once by
// the application before the bootstrap is made.
void ParseInstallerCommandLine();

// Removes trailing blanks, tabs and '\\' characters in place.
void TrimTrailingSeparators(std::string& text);

}  // namespace Bootstrapper
