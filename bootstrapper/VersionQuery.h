// The version query: the one exchange with the patch service. A list of
// version records (which program and component the bootstrapper asks about)
// goes out as XML in an HTTP POST, and the XML answer carries one text value
// per record.
//
// PostVersionQuery blocks its caller (the bootstrap worker) for up to ten
// attempts, each bounded by the inactivity limit ZENTROVE_PATCH_QUERY_TIMEOUT_MS.
// It throws nothing: the caller reads the result code and the answers it was
// handed. FourCC, VersionRecord and VersionReplyReader are plain values owned
// by their user; any thread may use its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Bootstrapper {

// A code of up to four characters in five bytes: the characters, NUL-padded,
// and a NUL.
class FourCC {
  public:
    FourCC() = default;
    // The first four characters of `text`; a shorter text is padded with NULs.
    explicit FourCC(const char* text);
    FourCC(char a, char b, char c, char d) : bytes_{a, b, c, d, '\0'} {}

    // The four bytes without their NULs ("cdn").
    std::string ToString() const;
    // byte0<<24 | byte1<<16 | byte2<<8 | byte3, each byte a signed char.
    uint32_t Value() const;
    // The code equals `text` (at most four characters) up to its first NUL.
    bool Is(const char* text) const;

    friend bool operator==(const FourCC& a, const FourCC& b) { return a.Value() == b.Value(); }
    friend bool operator!=(const FourCC& a, const FourCC& b) { return a.Value() != b.Value(); }
    friend bool operator<(const FourCC& a, const FourCC& b) { return a.Value() < b.Value(); }

  private:
    char bytes_[5] = {};
};

// One question of the query. Records order and compare by program, then
// component; value and version take no part.
struct VersionRecord {
    FourCC program;
    FourCC component;
    std::string value;
    std::string version;

    friend bool operator<(const VersionRecord& a, const VersionRecord& b) {
        if (a.program != b.program)
            return a.program < b.program;
        return a.component < b.component;
    }
    friend bool operator==(const VersionRecord& a, const VersionRecord& b) {
        return a.program == b.program && a.component == b.component;
    }
};

using VersionAnswers = std::map<VersionRecord, std::string>;

// `<version program="P">` then `<record program="p" component="c" version="v" />`
// per record in list order, then `</version>`, with nothing between the parts.
// The codes are the program's own, never outside text: nothing is escaped.
std::string BuildVersionQuery(const std::string& program, const std::vector<VersionRecord>& records);

// Posts the query of program "CLNT" for `records` to `url`, at most ten
// attempts one after the other. An attempt succeeds when the download layer
// answered with result 0; a non-empty answer that parses fills `answers` (an
// empty or unreadable one leaves it as it was). `result` is the download result
// code of the last attempt. After ten failures the analytics error string
// "http_patch_status_<last HTTP status>" (or "http_patch_error_<result>" when no
// status ever came) is reported with the URL. Logs the exchange at debug level.
bool PostVersionQuery(int& result, const std::string& url, const std::vector<VersionRecord>& records,
                      VersionAnswers& answers);

// Reads an answer: the first "record" element whose "program" attribute (given
// before its "component") and "component" name a record that was asked for
// answers it with its text; later ones for the same record are ignored.
class VersionReplyReader {
  public:
    explicit VersionReplyReader(const std::vector<VersionRecord>& records) : pending_(records) {}

    // True when the text is well-formed XML.
    bool Parse(const std::string& text);
    // Replaces `out` with the answers read so far.
    void CopyAnswers(VersionAnswers& out) const { out = answers_; }

  private:
    static void OnStart(void* self, const char* name, const char** attributes);
    static void OnEnd(void* self, const char* name);
    static void OnText(void* self, const char* text, int length);

    std::string currentProgram_;
    std::string* currentRecord_ = nullptr;
    std::vector<VersionRecord> pending_;
    VersionAnswers answers_;
};

}  // namespace Bootstrapper
