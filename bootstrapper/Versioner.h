// Which Agent build the patch service announces, and under which manifest name
// its content is published.
//
// A Versioner asks the patch service (VersionQuery.h) about the Agent's "cdn"
// and "Mac" components and keeps each answer cut into its ';' fields. Query
// turns a failed exchange into error 40 (the service cannot be reached) or 41
// (it refused the question: HTTP 400, 403 or 404). One owner, one thread at a
// time; a query blocks that thread for up to ten attempts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bootstrapper/VersionQuery.h"

namespace Bootstrapper {

// The catalogue codes of a failed query.
inline constexpr int kErrorPatchServiceUnreachable = 40;
inline constexpr int kErrorPatchServiceRefused = 41;

class Versioner {
  public:
    using Fields = std::vector<std::string>;

    explicit Versioner(std::string url) : url_(std::move(url)) {}

    // Asks for the two Agent records and fills the table from the answers:
    // each text without its leading blanks, cut at every ';' with the blanks
    // after each ';' skipped. False, with an empty table, when the exchange
    // failed.
    bool Fetch();
    // Fetch, then the Agent's "Mac" answer: field 5 into `manifest` and the
    // leading integer of field 4 into `remoteBuild`, each only when present.
    // Throws BootstrapperException 41 when the last attempt got HTTP 400, 403
    // or 404, and 40 for every other failure.
    void Query(std::string& manifest, int& remoteBuild);

    // Field `index` of `values`. False for none; false with a warning in the
    // log when the index is out of range.
    static bool GetString(const Fields* values, std::string& out, unsigned index);

    // The download result code of the last fetch's last attempt (0 before any).
    int GetStatus() const { return status_; }
    // The status is one of the failures 1, 2, 3, 6, 7, 8 or 10.
    bool HasFailed() const;
    // The fields answered for a record, or null.
    const Fields* Find(const FourCC& program, const FourCC& component) const;
    // Replaces `out` with those fields; false when the record has none.
    bool Copy(const FourCC& program, const FourCC& component, Fields& out) const;

  private:
    std::string url_;
    int status_ = 0;
    std::map<VersionRecord, Fields> entries_;
};

// The reader of version answers in element form: each "component" element
// with "product", "name" and "version" children becomes a record (program
// "EW2" read as "E2") whose value is `text` itself, appended to `out`. False
// when `text` is not well-formed; records read before the fault stay.
bool ReadVersionElements(std::vector<VersionRecord>& out, const std::string& text);

}  // namespace Bootstrapper
