// The interface's localisation table: the bundle's compiled string table
// ("Strings.bin", written by tools/make-strings), the locale chosen from the
// user's preferred languages, and the lookups over it: a key's text in the
// current locale, locale records by code (with aliases and fallbacks), the
// default region of a locale, font families per locale, and byte sizes as
// localised text.
//
// No lookup fails: a missing key gives "{key}", an unknown code the system
// locale's record or "enUS", a missing font list "". A bundle without the
// table gives an empty one with a built-in "enUS" record and no keys.
//
// The table (little-endian): 8 bytes not read; the offsets of the tag list,
// the display-name list and the named-list block; the key count K (32 bits),
// the record count N and the alias count A (16 bits); N records of 16 bytes
// (the offset of the locale's string table, the code and its NUL, the region
// and its NUL, the decimal-comma flag, the first tag's index, the tag count,
// one byte not read); A pairs of 4-byte codes (from, to); K 16-bit offsets of
// the key names. A string table is K 16-bit offsets from its own start. The
// reader keeps to the data's end but trusts the rest: the compiler checks it.
//
// Get() is the program's table, built on its first use (before any thread
// but the main one runs) and kept to exit. The maps never change after
// construction; the current locale is guarded by a lock, so SetLocale may
// run beside lookups on other threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Bootstrapper {

class Localization {
  public:
    struct Record {
        std::string code;
        std::string region;
        bool decimalComma = false;
        const unsigned char* table = nullptr;  // null: no keys (the built-in enUS)
        uint8_t firstTag = 0;
        uint8_t tagCount = 0;
    };

    // Reads `data` (kept for the object's life) and chooses the locale from
    // `preferences` (tags, most preferred first).
    Localization(std::string data, const std::vector<std::string>& preferences);
    Localization(const Localization&) = delete;
    Localization& operator=(const Localization&) = delete;

    // The program's table: the main bundle's "Strings.bin" and the user's
    // preferred languages.
    static Localization& Get();

    // The key's text in the current locale; "{key}" when the table lacks it.
    std::string GetString(const std::string& key) const;
    // The key's text used as a printf format (bounded to 1023 characters).
    std::string FormatString(const char* key, ...) const;
    // `bytes` in the largest unit below 1000 of it, three significant digits;
    // "--" for 0 when `dashForZero`.
    std::string FormatSize(uint64_t bytes, bool dashForZero) const;
    // The first installed family of the named list; "" when none is.
    std::string GetFontFamily(const std::string& list) const;

    void SetLocale(const std::string& code);
    std::string GetLocale() const;
    std::string GetSystemLocale() const { return systemLocale_; }
    // The codes offered for choice, in record order.
    const std::vector<std::string>& GetLocales() const { return locales_; }
    // Every record's display name, filtered ones included.
    const std::map<std::string, std::string>& GetLocaleNames() const { return displayNames_; }
    std::string GetLocaleCode(const std::string& code) const { return FindLocaleRecord(code).code; }
    std::string GetDefaultRegion(const std::string& code) const { return FindLocaleRecord(code).region; }
    // The record for `code`: a filtered code gives enUS; else the record
    // (codes compare ignoring case), an alias's target, the system locale's
    // record, enUS.
    const Record& FindLocaleRecord(const std::string& code) const;

  private:
    struct NoCaseHash {
        size_t operator()(const std::string& text) const;
    };
    struct NoCaseEqual {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    template <class T>
    using NoCaseMap = std::unordered_map<std::string, T, NoCaseHash, NoCaseEqual>;

    // The NUL-terminated text at `offset`, kept inside the data.
    std::string TextAt(size_t offset) const;
    const Record* Find(const std::string& code) const;
    std::string LookUp(const Record& record, const std::string& key) const;
    void ChooseSystemLocale(const std::vector<std::string>& preferences);

    std::string data_;
    std::vector<Record> recordStore_;  // every record read, then the built-in enUS when needed
    const Record* enUs_ = nullptr;

    mutable std::mutex mutex_;  // guards the current locale
    const Record* currentRecord_ = nullptr;
    std::string currentLocale_;

    std::map<std::string, uint32_t> keyIndex_;
    NoCaseMap<std::string> aliases_;
    NoCaseMap<std::vector<std::string>> fontLists_;
    NoCaseMap<const Record*> records_;
    std::string systemLocale_;
    std::vector<std::string> locales_;
    std::set<std::string> filteredLanguages_;
    std::map<std::string, std::string> displayNames_;
    std::vector<std::string> tags_;
};

}  // namespace Bootstrapper
