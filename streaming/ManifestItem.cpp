/*
 * Turns manifest lines into item fields and back into text, and keeps the time-of-day windows of a
 * server's usage. GetItemTag cuts one line in place into a key and a value, and an item's Parse
 * stores the pair or refuses it. Write formats an item through AppendLine into the caller's
 * buffer. Time slots take a second path: their start and end go through MergeTimeslot and
 * InsertUsageWindow into the ordered windows that GetServerUsage searches.
 */
#include "streaming/ManifestItem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/Time.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Streaming::Manifests {
namespace {

constexpr int kLineBuffer = 1024;

// NUL is not in the set, so the forward loop of TrimWhitespace stops at the end of an all-blank
// text.
bool IsSpace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Case is ignored, so "Size" and "SIZE" are the same key. GetItemTag gives a null key for a blank
// line, which must be skipped before it gets here.
bool KeyIs(const char* key, const char* name) {
    return strcasecmp(key, name) == 0;
}

// One formatted line added to the item's text, both bounded.
void AppendLine(char* buffer, int size, const char* format, auto... args) {
    char line[kLineBuffer];
    Util::SNPrintf(line, format, args...);
    Util::StrAppend(buffer, line, size);
}

void Begin(char* buffer, int size) {
    if (buffer && size > 0)
        buffer[0] = '\0';
}

}  // namespace

// ---- Items -------------------------------------------------------------------------

bool ManifestItem::Parse(const char* key, const char* value) {
    return false;
}

void ManifestItem::Write(char* buffer, int size) const {}

// A repeated key overwrites the earlier value, except "validserver" and "tag", which add one more
// entry each time.
bool FileItem::Parse(const char* key, const char* value) {
    if (KeyIs(key, "name")) {
        name = value;
    } else if (KeyIs(key, "path")) {
        path = value;
        pathItemName = value;
    } else if (KeyIs(key, "transportitem")) {
        transportItem = value;
    } else if (KeyIs(key, "size")) {
        // Text that does not begin with a number gives 0, and Write then produces an empty text
        // for the item.
        size = std::atoll(value);
    } else if (KeyIs(key, "flags")) {
        flags = std::atoi(value);
    } else if (KeyIs(key, "fileversion")) {
        fileVersion = std::atoi(value);
    } else if (KeyIs(key, "priority")) {
        priority = std::atoi(value);
    } else if (KeyIs(key, "validserver")) {
        validServers.emplace_back(value);
    } else if (KeyIs(key, "tag")) {
        tags.emplace_back(value);
    } else {
        return false;
    }
    return true;
}

void FileItem::Write(char* buffer, int size) const {
    Begin(buffer, size);
    // Tested after Begin, so an item without a size gives an empty text and not what the buffer
    // held before. The this-> is needed because the parameter hides the field.
    if (this->size <= 0)
        return;
    // The name the file was read with, so that the text reads back once `path`
    // has been resolved into the server path's text.
    const std::string& pathLine = pathItemName.empty() ? path : pathItemName;
    AppendLine(buffer, size, "file=%s\r\n", itemName.c_str());
    AppendLine(buffer, size, "\tname=%s\r\n", name.c_str());
    AppendLine(buffer, size, "\tsize=%lld\r\n", static_cast<long long>(this->size));
    AppendLine(buffer, size, "\tfileversion=%d\r\n", fileVersion);
    AppendLine(buffer, size, "\tflags=%d\r\n", flags);
    AppendLine(buffer, size, "\tpath=%s\r\n", pathLine.c_str());
    if (!transportItem.empty())
        AppendLine(buffer, size, "\ttransportitem=%s\r\n", transportItem.c_str());
    // The default of -1 stands for a priority that was not given. With no line written it is still
    // -1 when the text is read back.
    if (priority >= 0)
        AppendLine(buffer, size, "\tpriority=%d\r\n", priority);
    for (const std::string& tag : tags)
        AppendLine(buffer, size, "\ttag=%s\r\n", tag.c_str());
}

bool ServerItem::Parse(const char* key, const char* value) {
    if (KeyIs(key, "location")) {
        location = value;
    } else if (KeyIs(key, "timeslotid")) {
        // A server may name several slots. Only their names are kept here; the windows stay as
        // they were until MergeTimeslot runs.
        timeslotIds.emplace_back(value);
    } else if (KeyIs(key, "candeactivate")) {
        canDeactivate = std::atoi(value);
    } else if (KeyIs(key, "maxretry")) {
        maxRetry = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

void ServerItem::Write(char* buffer, int size) const {
    Begin(buffer, size);
    AppendLine(buffer, size, "server=%s\r\n", itemName.c_str());
    AppendLine(buffer, size, "\tlocation=%s\r\n", location.c_str());
}

bool ServerPathItem::Parse(const char* key, const char* value) {
    if (!KeyIs(key, "path"))
        return false;
    path = value;
    return true;
}

void ServerPathItem::Write(char* buffer, int size) const {
    Begin(buffer, size);
    AppendLine(buffer, size, "serverpath=%s\r\n", itemName.c_str());
    AppendLine(buffer, size, "\tpath=%s\r\n", path.c_str());
}

bool TimeslotItem::Parse(const char* key, const char* value) {
    if (KeyIs(key, "starttime")) {
        startTime = ParseTimeOfDay(value);
    } else if (KeyIs(key, "endtime")) {
        endTime = ParseTimeOfDay(value);
    } else if (KeyIs(key, "usage")) {
        usage = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

bool TransportItem::Parse(const char* key, const char* value) {
    if (KeyIs(key, "md5size")) {
        md5Size = std::atoi(value);
    } else if (KeyIs(key, "splitsize")) {
        splitSize = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

void TransportItem::Write(char* buffer, int size) const {
    Begin(buffer, size);
    AppendLine(buffer, size, "transport=%s\r\n", itemName.c_str());
    AppendLine(buffer, size, "\tmd5size=%d\r\n", md5Size);
    AppendLine(buffer, size, "\tsplitsize=%d\r\n", splitSize);
}

bool ParameterItem::Parse(const char* key, const char* value) {
    if (!KeyIs(key, "value"))
        return false;
    this->value = value;
    return true;
}

// ---- Lexical ---------------------------------------------------------------------

char* TrimWhitespace(char* text) {
    if (!text)
        return nullptr;
    // The result points into the caller's own buffer: "\tsize=5 \r" gives "size=5", one character
    // after the start.
    char* end = text + std::strlen(text);
    while (end > text && IsSpace(end[-1]))
        *--end = '\0';
    while (IsSpace(*text))
        ++text;
    return text;
}

bool GetItemTag(char* text, char** value, char** key, int* consumed) {
    *key = nullptr;
    *value = nullptr;
    *consumed = 0;
    if (!text || *text == '\0')
        return false;
    char* end = text;
    while (*end != '\0' && *end != '\r' && *end != '\n')
        ++end;
    // Measured before the NUL is written at the line's end, which would stop this loop at once.
    // For "size=5\r\n\r\nflags=1" the line ends at 6 and the next starts at 10, so 10 characters
    // are consumed, blank line included.
    char* next = end;
    while (*next == '\r' || *next == '\n')
        ++next;
    *end = '\0';
    *consumed = static_cast<int>(next - text);

    char* line = TrimWhitespace(text);
    if (*line == '\0')
        return true;  // blank
    char* firstEquals = std::strchr(line, '=');
    // The consumed count is already set, so a caller can step over the bad line.
    if (!firstEquals)
        return false;
    // Looked up before the first "=" becomes a NUL, which would hide the later ones. "a=b=c" gives
    // the key "a" and the value "c".
    char* lastEquals = std::strrchr(line, '=');
    *firstEquals = '\0';
    *key = TrimWhitespace(line);
    *value = TrimWhitespace(lastEquals + 1);
    return true;
}

int64_t ParseTimeOfDay(const char* text) {
    int hours = 0;
    int minutes = 0;
    // Reading stops at the first part that does not fit, so "8" is 8:00, and null or unreadable
    // text is midnight.
    if (text)
        std::sscanf(text, "%d:%d", &hours, &minutes);
    Time::Calendar calendar{};
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.hour = hours;
    calendar.minute = minutes;
    return Time::FromCalendar(calendar);
}

// ---- Usage windows -----------------------------------------------------------------

int32_t GetServerUsage(const ServerItem& server, int64_t timeOfDay) {
    if (!server.active)
        return 0;
    int32_t usage = 0;
    // Relies on the windows being ordered by start. With {0, 100}, {8:00, 50}, {17:00, 100}, a
    // time of 9:00 passes the first two, stops at the third and gives 50.
    for (const UsageWindow& window : server.usageWindows) {
        if (window.start > timeOfDay)
            break;
        usage = window.usage;
    }
    return usage;
}

void MergeTimeslot(ServerItem& server, const TimeslotItem& slot) {
    // Equal ends mean the whole day: all earlier windows are dropped for a single one.
    if (slot.startTime == slot.endTime) {
        server.usageWindows.assign(1, UsageWindow{0, slot.usage});
    } else if (slot.startTime < slot.endTime) {
        InsertUsageWindow(server, {slot.startTime, slot.usage}, slot.endTime);
    } else {
        // Over midnight: from the day's start to the end, and from the start on.
        InsertUsageWindow(server, {0, slot.usage}, slot.endTime);
        // The end of 0 means "until the day is over". A slot from 22:00 to 6:00 with usage 50 over
        // {0, 100} gives {0, 50}, {6:00, 100}, {22:00, 50}.
        InsertUsageWindow(server, {slot.startTime, slot.usage}, 0);
    }
}

void InsertUsageWindow(ServerItem& server, UsageWindow window, int64_t endTime) {
    std::vector<UsageWindow>& windows = server.usageWindows;
    auto found = windows.begin();
    // Strictly less, so a window with the same start is the one that gets moved, and no two are
    // left with that start.
    while (found != windows.end() && found->start < window.start)
        ++found;
    if (found == windows.end()) {
        windows.push_back(window);
        if (endTime != 0)
            windows.push_back({endTime, 100});
        return;
    }
    // The insert may reallocate the vector, so the old iterator is replaced by one taken from the
    // result; one further is the window that was pushed back.
    found = windows.insert(found, window) + 1;
    found->start = endTime;
    // Windows the moved one now covers give it their usage and go.
    auto after = found + 1;
    // A slot {0, 20} until 8:00 over {0, 100}, {6:00, 50}, {8:00, 100} moves the first to 8:00. It
    // then takes 50 and 100 from the two others, which leaves {0, 20}, {8:00, 100}.
    while (after != windows.end() && after->start <= found->start) {
        found->usage = after->usage;
        after = windows.erase(after);
        found = after - 1;
    }
}

}  // namespace Corvanth::Streaming::Manifests
