/*
 * Turns an argument vector into typed option values and back again. Collecting evens out blanks
 * and quotes and cuts up a packed elevated string; Parse then matches the pieces against one
 * pattern, looks the name up in the known table and lets the option's formatter write the bound
 * variable. Presence is kept apart from the values, so Format writes options that were parsed or
 * set, not those resting on their defaults. The two concrete lines register their options in their
 * constructors, before any parsing or copying, because both work through that table.
 */
#include "bootstrapper/CommandLine.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/lexical_cast.hpp>

#include "core/log/Log.h"
#include "core/system/Process.h"

namespace Bootstrapper {
namespace {

using zntv::log::MainSource;

// The name class excludes '=', so the first '=' ends the name and later ones belong to the value:
// --patchurl=a=b gives "patchurl" and "a=b". Digits do not match in a name, so such an argument
// ends up unknown.
constexpr char kArgumentPattern[] = "^--([a-z_-]+)(?:=(.*))?$";
constexpr char kPackedPrefix[] = "--elevated --";
constexpr char kTrimCharacters[] = " \f\n\r\t\v\"";

// Cuts only at the ends. Text made up wholly of trim characters gives "", which needs its own test
// because there is no first character to keep.
std::string Trim(const std::string& text, const char* characters) {
    size_t begin = text.find_first_not_of(characters);
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(characters);
    return text.substr(begin, end - begin + 1);
}

// An argument such as --lang = "enUS" becomes --lang=enUS.
std::string TrimArgument(const std::string& argument) {
    // Only the first '=' separates name and value. The two sides are trimmed apart, which removes
    // quotes around the value alone as well as quotes around the whole argument.
    size_t equals = argument.find('=');
    if (equals == std::string::npos) {
        return Trim(argument, kTrimCharacters);
    }
    return Trim(argument.substr(0, equals), kTrimCharacters) + "=" +
           Trim(argument.substr(equals + 1), kTrimCharacters);
}

// The compiled argument pattern, released on every path out of Parse.
struct CompiledPattern {
    pcre2_code* code = nullptr;
    pcre2_match_data* match = nullptr;
    CompiledPattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kArgumentPattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_CASELESS, &error, &offset, nullptr);
        // A failed compile leaves both pointers null; Parse tests them before it matches.
        if (code != nullptr) {
            match = pcre2_match_data_create_from_pattern(code, nullptr);
        }
    }
    // Both PCRE2 free functions accept null, so a half-built pattern is released the same way.
    ~CompiledPattern() {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
    // A copy would free the same PCRE2 objects twice.
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    // Group `n` of the last match; "" when it did not take part.
    std::string Group(const std::string& subject, int n) const {
        // The vector holds start and end offsets in pairs. For --lang=enUS group 1 is 2 to 6 and
        // group 2 is 7 to 11; for --elevated group 2 is unset and reads as "", the same as an
        // empty value.
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        if (n >= static_cast<int>(pcre2_get_ovector_count(match)) || ovector[2 * n] == PCRE2_UNSET) {
            return "";
        }
        return subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
    }
};

InstallerCommandLine gInstallerCommandLine;

}  // namespace

// Strips double quotes only, so blanks just inside the quotes survive when Parse is given
// arguments that did not go through CollectArguments.
std::string ArgumentFormatterBase::Trimmed(const std::string& value) const {
    return Trim(value, trimChars_.c_str());
}

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value) {
    // Worked out in a local first, so a refused value leaves the target as it was.
    std::string v = Trimmed(value);
    if (v.empty()) {
        return false;
    }
    *target_ = v;
    return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const {
    out = "--" + name() + "=" + *target_;
}

template <>
bool ArgumentFormatter<int>::Parse(const std::string& value) {
    // The cast finishes before the assignment, so a throw leaves the target unchanged. "12x", an
    // empty value and 2147483648 are refused this way.
    try {
        *target_ = boost::lexical_cast<int>(Trimmed(value));
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

template <>
void ArgumentFormatter<int>::Format(std::string& out) const {
    out = "--" + name() + "=" + std::to_string(*target_);
}

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value) {
    // --elevated and --elevated="" are accepted, --elevated=true is refused. Parsing can therefore
    // only turn a flag on; false comes from the default or from SetOption.
    if (!Trimmed(value).empty()) {
        return false;
    }
    *target_ = true;
    return true;
}

template <>
void ArgumentFormatter<bool>::Format(std::string& out) const {
    // A flag set to false can still be present; the empty text tells CommandLine::Format to leave
    // it out.
    out = *target_ ? "--" + name() : "";
}

// Adds to what earlier calls left: neither the present options nor the unknown arguments are
// cleared first.
void CommandLine::Parse(const std::vector<std::string>& arguments) {
    CompiledPattern pattern;
    if (pattern.code == nullptr || pattern.match == nullptr) {
        ZNTV_LOG(MainSource, zntv::log::kLevelError) << "Failed to compile command line argument regex!";
        return;
    }
    for (const std::string& argument : arguments) {
        int matched = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(argument.data()),
                                  argument.size(), 0, 0, pattern.match, nullptr);
        // Negative covers both no match and a matching error; the argument is kept whole.
        if (matched < 0) {
            unknownArguments_.push_back(argument);
            continue;
        }
        std::string name = pattern.Group(argument, 1);
        auto known = knownOptions_.find(name);  // exact: --LANG matches the pattern but is no option
        if (known == knownOptions_.end()) {
            unknownArguments_.push_back(argument);
            continue;
        }
        ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "Found known command line argument: " << name;
        std::string value = pattern.Group(argument, 2);
        // Presence follows acceptance. With --launch=0 and then --launch=x the second is refused,
        // so launch stays present with 0; a later accepted value would replace the first.
        if (known->second->Parse(value)) {
            presentOptions_[name] = known->second;
        } else {
            ZNTV_LOG(MainSource, zntv::log::kLevelWarning)
                << "Failed to parse command line argument \"" << name << "\" with value \"" << value << "\"";
        }
    }
}

std::vector<std::string> CommandLine::Format() const {
    std::vector<std::string> out;
    // The values are read through the formatters now, so the text shows the current variables, not
    // the arguments as they arrived.
    for (const auto& [name, formatter] : presentOptions_) {
        std::string text;
        formatter->Format(text);
        if (!text.empty()) {
            out.push_back(text);
        }
    }
    out.insert(out.end(), unknownArguments_.begin(), unknownArguments_.end());
    return out;
}

std::vector<std::string> CommandLine::CollectArguments(const std::vector<std::string>& processArguments) {
    std::vector<std::string> out;
    // The packed form is recognised only when it is the sole argument after the program.
    // "--elevated --lang=enUS" is cut at offset 11 into "--elevated" and "--lang=enUS".
    if (processArguments.size() == 2 && processArguments[1].rfind(kPackedPrefix, 0) == 0) {
        const std::string& packed = processArguments[1];
        size_t start = 0;
        while (start < packed.size()) {
            // Searching from start + 1 steps past the dashes that open the current piece;
            // searching from start would find them again and the loop would not advance.
            size_t next = packed.find("--", start + 1);
            std::string piece = TrimArgument(
                packed.substr(start, next == std::string::npos ? std::string::npos : next - start));
            if (piece.size() > 2) {  // drops separators such as "-- "
                out.push_back(piece);
            }
            if (next == std::string::npos) {
                break;
            }
            start = next;
        }
        return out;
    }
    // Starts at 1 to skip the program path; an empty vector gives an empty result.
    for (size_t i = 1; i < processArguments.size(); ++i) {
        out.push_back(TrimArgument(processArguments[i]));
    }
    return out;
}

std::vector<std::string> CommandLine::CollectProcessArguments() {
    Corvanth::Process::ArgumentList list;
    std::vector<std::string> arguments;
    for (int i = 0; i < list.Count(); ++i) {
        arguments.emplace_back(list[i]);
    }
    return CollectArguments(arguments);
}

void CommandLine::ParseProcessArguments() {
    Parse(CollectProcessArguments());
}

// Takes names from the other line but formatters from this one. Sharing the other's formatters
// would make this line read and write the other's values, and leave dangling targets once that
// line is gone. A name not registered here is passed over.
void CommandLine::CopyPresenceFrom(const CommandLine& other) {
    for (const auto& [name, formatter] : other.presentOptions_) {
        auto own = knownOptions_.find(name);
        if (own != knownOptions_.end()) {
            presentOptions_[name] = own->second;
        }
    }
    unknownArguments_ = other.unknownArguments_;
}

InstallerCommandLine::InstallerCommandLine() {
    // The formatters keep raw pointers into options_, so they stay valid only as long as this
    // object does.
    InstallerOptions& o = options_;
    AddOption("agentdir", &o.agentdir);
    AddOption("agenterror", &o.agenterror);
    AddOption("zntvdir", &o.zntvdir);
    AddOption("clientdir", &o.clientdir);
    AddOption("crashdelay", &o.crashdelay);
    AddOption("error", &o.error);
    AddOption("forceupdate", &o.forceupdate);
    AddOption("game", &o.game);
    AddOption("gamepath", &o.gamepath);
    AddOption("lang", &o.lang);
    AddOption("patchurl", &o.patchurl);
    AddOption("setupdir", &o.setupdir);
    AddOption("selectlang", &o.selectlang);
    AddOption("transport", &o.transport);
    AddOption("launch", &o.launch);
    cmdverOption = AddOption("cmdver", &o.cmdver);
    elevatedOption = AddOption("elevated", &o.elevated);
    latestversionOption = AddOption("latestversion", &o.latestversion);
    // Shares its variable with "lang", so whichever is accepted last sets the value. Presence is
    // separate: --locale=enUS does not make "lang" present, and if both are present Format writes
    // both with the same value.
    localeOption = AddOption("locale", &o.lang);
    mediadirOption = AddOption("mediadir", &o.mediadir);
    metadataOption = AddOption("metadata", &o.metadata);
    mfilurlOption = AddOption("mfilurl", &o.mfilurl);
    modeOption = AddOption("mode", &o.mode);
    processpathOption = AddOption("processpath", &o.processpath);
    regionOption = AddOption("region", &o.region);
    sessionOption = AddOption("session", &o.session);
    tomepathOption = AddOption("tomepath", &o.tomepath);
}

// Delegating first registers formatters bound to this object's options_. The values are then
// assigned in place, which keeps those pointers valid, and presence comes last because it looks
// names up in the finished table.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other) : InstallerCommandLine() {
    options_ = other.options_;
    CopyPresenceFrom(other);
}

AppCommandLine::AppCommandLine() {
    AppOptions& o = options_;
    gamepathOption = AddOption("gamepath", &o.gamepath);
    gameOption = AddOption("game", &o.game);
    installlocaleOption = AddOption("installlocale", &o.installlocale);
    installregionOption = AddOption("installregion", &o.installregion);
    majorinstallverOption = AddOption("majorinstallver", &o.majorinstallver);
    diskinstallOption = AddOption("diskinstall", &o.diskinstall);
    encryptedOption = AddOption("encrypted", &o.encrypted);
    installOption = AddOption("install", &o.install);
    torrentinstallOption = AddOption("torrentinstall", &o.torrentinstall);
    setlanguageOption = AddOption("setlanguage", &o.setlanguage);
    setregionOption = AddOption("setregion", &o.setregion);
    detectedRegionOption = AddOption("detected-region", &o.detectedRegion);
    detectedCountryOption = AddOption("detected-country", &o.detectedCountry);
    tomepathOption = AddOption("tomepath", &o.tomepath);
}

// The same three steps as the installer line's copy: register, take the values, then take
// presence.
AppCommandLine::AppCommandLine(const AppCommandLine& other) : AppCommandLine() {
    options_ = other.options_;
    CopyPresenceFrom(other);
}

InstallerCommandLine& GetInstallerCommandLine() {
    return gInstallerCommandLine;
}

const InstallerOptions& GetInstallerOptions() {
    return gInstallerCommandLine.options();
}

// Must run after static initialisation, since the line it fills is itself a static object with
// registered options.
void ParseInstallerCommandLine() {
    gInstallerCommandLine.ParseProcessArguments();
}

void TrimTrailingSeparators(std::string& text) {
    size_t end = text.find_last_not_of(" \t\\");
    text.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace Bootstrapper
