/*
 * Parses a binary string table held in memory and serves its texts, size formats and font choices
 * for one current locale. The constructor does the parsing: locale records, aliases, key names,
 * font lists and language tags are indexed from the raw bytes, then a system locale is chosen and
 * made current. Lookups go from key to index, and from there through the current record's offset
 * table back into the same bytes, so those must stay in place. Unknown locales fall back towards
 * enUS and unknown keys come back in braces. The mutex guards the current locale, which may change
 * later.
 */
#include "bootstrapper/Localization.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/util/Printf.h"
#include "platform/PreferredLanguages.h"
#include "ui/Resources.h"

namespace Bootstrapper {
namespace {

constexpr char kFallbackCode[] = "enUS";
constexpr char kFallbackRegion[] = "US";
constexpr char kFilterKey[] = "Filtered_Languages";
constexpr size_t kHeaderSize = 28;
constexpr size_t kRecordSize = 16;
constexpr size_t kAliasSize = 8;
constexpr size_t kFormatBuffer = 1024;
// Indexed by FormatSize's unit counter, whose limit of 4 is the last entry here; a new unit must
// change both.
constexpr const char* kUnitKeys[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};

// Folds ASCII letters only, so the result does not depend on the C library's locale.
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The table's fields sit at odd offsets: read them byte by byte.
uint32_t Read32(const std::string& data, size_t at) {
    uint32_t value = 0;
    // Lowest byte first, whatever the machine's byte order: 1C 00 00 00 gives 28.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return value;
}

uint16_t Read16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

}  // namespace

// Folds with the same Upper as NoCaseEqual, because strings that compare equal must hash equal, or
// a hashed container would miss them.
size_t Localization::NoCaseHash::operator()(const std::string& text) const {
    std::string upper(text);
    for (char& c : upper)
        c = Upper(c);
    return std::hash<std::string>()(upper);
}

bool Localization::NoCaseEqual::operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    }
    return true;
}

// Copies the NUL-terminated text at an offset. An offset past the end gives an empty string, and a
// text without a terminator stops at the end of the data; the loops of the constructor rely on
// both to finish.
std::string Localization::TextAt(size_t offset) const {
    if (offset >= data_.size())
        return "";
    const char* start = data_.data() + offset;
    return std::string(start, strnlen(start, data_.size() - offset));
}

Localization::Localization(std::string data, const std::vector<std::string>& preferences)
    : data_(std::move(data)) {
    // Counts of records, aliases and keys. They stay 0 for data shorter than the header, and then
    // none of the table loops below runs.
    size_t n = 0;
    size_t a = 0;
    size_t k = 0;
    if (data_.size() >= kHeaderSize) {
        k = Read32(data_, 20);
        // One word holds two counts, records in the low half and aliases in the high half:
        // 0x0002000D means 13 records and 2 aliases.
        n = static_cast<uint16_t>(Read32(data_, 24) & 0xFFFF);
        a = static_cast<uint16_t>(Read32(data_, 24) >> 16);
        // Counts that run past the data describe no table at all.
        if (kHeaderSize + n * kRecordSize + a * kAliasSize + k * 2 > data_.size())
            n = a = k = 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());

    // records_, enUs_ and currentRecord_ point into this store, so it must not reallocate; the
    // extra slot is for the fallback record made below.
    recordStore_.reserve(n + 1);
    // The display names form one run of NUL-terminated texts in record order, so each name's start
    // is known only by stepping over the one before.
    size_t nameAt = n > 0 ? Read32(data_, 12) : 0;
    for (size_t r = 0; r < n; ++r) {
        const size_t at = kHeaderSize + r * kRecordSize;
        Record record;
        record.code = TextAt(at + 4);
        record.region = TextAt(at + 9);
        record.decimalComma = bytes[at + 12] != 0;
        record.firstTag = bytes[at + 13];
        record.tagCount = bytes[at + 14];
        // A table that would run past the data is not attached, and LookUp then answers with the
        // key in braces.
        const uint32_t tableOffset = Read32(data_, at);
        if (tableOffset + k * 2 <= data_.size())
            record.table = bytes + tableOffset;
        recordStore_.push_back(std::move(record));
        const Record* stored = &recordStore_.back();
        records_[stored->code] = stored;
        locales_.push_back(stored->code);
        const std::string name = TextAt(nameAt);
        displayNames_[stored->code] = name;
        nameAt += name.size() + 1;
    }
    if (const Record* found = Find(kFallbackCode)) {
        enUs_ = found;
    } else {
        // A table without enUS (or no table): a record of its own, with no keys,
        // so that every fallback has somewhere to land.
        Record fallback;
        fallback.code = kFallbackCode;
        fallback.region = kFallbackRegion;
        recordStore_.push_back(std::move(fallback));
        enUs_ = &recordStore_.back();
    }

    const size_t aliasesAt = kHeaderSize + n * kRecordSize;
    for (size_t i = 0; i < a; ++i)
        aliases_[data_.substr(aliasesAt + i * kAliasSize, 4)] =
            data_.substr(aliasesAt + i * kAliasSize + 4, 4);

    const size_t keysAt = aliasesAt + a * kAliasSize;
    for (size_t i = 0; i < k; ++i)
        keyIndex_[TextAt(Read16(bytes + keysAt + i * 2))] = static_cast<uint32_t>(i);

    if (n > 0) {
        // Each list is a name, its families and an empty item, and an empty name ends them all.
        // With "ui", "A", "B" from offset 0, the families start at 3 and 5, the empty item is at 7
        // and the next name at 8.
        size_t at = Read32(data_, 16);
        for (;;) {
            const std::string name = TextAt(at);
            if (name.empty() || at >= data_.size())
                break;
            at += name.size() + 1;
            std::vector<std::string> families;
            for (std::string item = TextAt(at); !item.empty() && at < data_.size(); item = TextAt(at)) {
                families.push_back(item);
                at += item.size() + 1;
            }
            ++at;  // the empty item that ends the list
            fontLists_[name] = std::move(families);
        }

        // The tag run has no end mark; its length is the sum of the records' tag counts.
        size_t tagCount = 0;
        for (size_t r = 0; r < n; ++r)
            tagCount += recordStore_[r].tagCount;
        size_t tagAt = Read32(data_, 8);
        for (size_t i = 0; i < tagCount && tagAt < data_.size(); ++i) {
            tags_.push_back(TextAt(tagAt));
            tagAt += tags_.back().size() + 1;
        }
    }

    // The locale is set before the filter is read, because the filter list is itself a text looked
    // up in the current record.
    ChooseSystemLocale(preferences);
    SetLocale(systemLocale_);

    if (keyIndex_.count(kFilterKey) != 0) {
        const std::string list = LookUp(*currentRecord_, kFilterKey);
        // Splits at the bars: "deDE|frFR" gives two codes, and a list without a bar gives one.
        for (size_t at = 0;;) {
            size_t bar = list.find('|', at);
            filteredLanguages_.insert(
                list.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        // Only the offered list shrinks; the records stay in the store, so pointers to them and
        // the tag ranges remain valid.
        std::vector<std::string> offered;
        for (const std::string& code : locales_) {
            if (filteredLanguages_.count(code) == 0)
                offered.push_back(code);
        }
        locales_ = std::move(offered);
        if (filteredLanguages_.count(systemLocale_) != 0) {
            ChooseSystemLocale(preferences);  // the filtered code now resolves to enUS
            SetLocale(systemLocale_);
        }
    }
}

// Maps the tag picked from the preferences back to the first record whose tag range holds it:
// firstTag 3 with tagCount 2 covers tags 3 and 4. With no match the owner stays empty, and
// FindLocaleRecord supplies the fallback.
void Localization::ChooseSystemLocale(const std::vector<std::string>& preferences) {
    const std::string chosen = zn::platform::PreferredLocalization(tags_, preferences);
    std::string owner;
    if (!chosen.empty()) {
        for (const Record& record : recordStore_) {
            for (size_t t = record.firstTag; t < static_cast<size_t>(record.firstTag) + record.tagCount;
                 ++t) {
                if (t < tags_.size() && tags_[t] == chosen && owner.empty())
                    owner = record.code;
            }
        }
    }
    systemLocale_ = FindLocaleRecord(owner).code;
}

Localization& Localization::Get() {
    // Built once on first use, which the language makes thread-safe, and never deleted, so
    // references stay good until the process ends.
    static Localization* table = [] {
        std::string data;
        ui::LoadStringsResource(&data);
        return new Localization(std::move(data), zn::platform::PreferredLanguages());
    }();
    return *table;
}

const Localization::Record* Localization::Find(const std::string& code) const {
    auto found = records_.find(code);
    return found != records_.end() ? found->second : nullptr;
}

const Localization::Record& Localization::FindLocaleRecord(const std::string& code) const {
    // Comes first because records_ still contains the filtered codes, which would otherwise be
    // found by the next step.
    if (filteredLanguages_.count(code) != 0)
        return *enUs_;
    if (const Record* record = Find(code))
        return *record;
    if (auto alias = aliases_.find(code); alias != aliases_.end()) {
        if (const Record* record = Find(alias->second))
            return *record;
    }
    // Empty during the constructor's first choice, which therefore falls through to enUS.
    if (!systemLocale_.empty()) {
        if (const Record* record = Find(systemLocale_))
            return *record;
    }
    return *enUs_;
}

// Takes no lock itself; GetString holds the mutex around it so that the record cannot be switched
// midway.
std::string Localization::LookUp(const Record& record, const std::string& key) const {
    auto index = keyIndex_.find(key);
    if (index == keyIndex_.end() || record.table == nullptr)
        return "{" + key + "}";
    // Entries count from the start of the record's own table, not of the data: a table at 1000
    // with entry 400 puts the text at 1400.
    const size_t tableOffset =
        static_cast<size_t>(record.table - reinterpret_cast<const unsigned char*>(data_.data()));
    return TextAt(tableOffset + Read16(record.table + index->second * 2));
}

std::string Localization::GetString(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return LookUp(*currentRecord_, key);
}

// The arguments must match the conversions in the translated text, in every locale; FormatSize,
// for one, passes its number as a string.
std::string Localization::FormatString(const char* key, ...) const {
    const std::string format = GetString(key);
    char buffer[kFormatBuffer];
    va_list args;
    va_start(args, key);
    Corvanth::Util::StrVPrintf(buffer, sizeof buffer, format.c_str(), args);
    va_end(args);
    return buffer;
}

std::string Localization::FormatSize(uint64_t bytes, bool dashForZero) const {
    if (bytes == 0 && dashForZero)
        return "--";
    double x = static_cast<double>(bytes);
    int unit = 0;
    // Steps are of 1000, not 1024, and stop at terabytes, so larger values just grow: 1234567
    // bytes becomes 1.234567 with unit 2.
    while (x >= 1000 && unit < 4) {
        x /= 1000;
        ++unit;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%.2f", x);
    const int length = static_cast<int>(std::strlen(number));
    if (length > 4) {
        // Cuts rather than rounds again: "12.35" has length 5, so k is 1 and it ends as "12.3";
        // "123.46" has k 2 and ends as "123", losing the point too. "1.23" is short enough to stay
        // whole.
        const int k = length - 4 < 2 ? length - 4 : 2;
        number[length - 2 * k + 1] = '\0';  // three significant digits
    }
    std::string text = FormatString(kUnitKeys[unit], number);
    bool comma = false;
    {
        std::lock_guard lock(mutex_);
        comma = currentRecord_->decimalComma;
    }
    if (comma) {
        // Runs over the finished text, so a point in the unit's wording changes as well.
        for (char& c : text) {
            if (c == '.')
                c = ',';
        }
    }
    return text;
}

std::string Localization::GetFontFamily(const std::string& list) const {
    auto found = fontLists_.find(list);
    if (found == fontLists_.end())
        return "";
    // List order is preference order; the first family available wins.
    for (const std::string& family : found->second) {
        if (ui::IsFontFamilyAvailable(family))
            return family;
    }
    return "";
}

// Stores the code of the record found, not the one asked for, so GetLocale reports enUS after a
// filtered code was requested.
void Localization::SetLocale(const std::string& code) {
    const Record& record = FindLocaleRecord(code);
    std::lock_guard lock(mutex_);
    currentRecord_ = &record;
    currentLocale_ = record.code;
}

std::string Localization::GetLocale() const {
    std::lock_guard lock(mutex_);
    return currentLocale_;
}

}  // namespace Bootstrapper
