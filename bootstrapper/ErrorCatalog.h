// The error catalogue: the user-visible error codes ("QXR" + "ZNT" + the
// component + 8 upper-case hexadecimal digits, 17 characters), the localised
// texts of the two compiled-in tables ("BTS" for the bootstrapper's own codes,
// "AGT" for the Agent's), the filling of their "{name}" placeholders and the
// address of an error's help page.
//
// The registration list is constant data, there before main. The bootstrap
// builds the catalogue on the main thread before its worker starts and frees
// it after the worker was joined; a locale switch (main thread) may run while
// the worker reads texts, because each table swaps one atomic pointer. Before
// InitErrorCatalog and after FreeErrorCatalog the text operations answer "".
// The code-text functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>

// Writes "QXR" + product + component + the code as 8 upper-case hexadecimal
// digits (a negative code as its 32-bit two's complement) into `buffer`;
// false, writing nothing, when `size` is below 18.
bool FormatErrorCode(const char* product, const char* component, int code, char* buffer, size_t size);

namespace Bootstrapper {

using ErrorDetails = std::map<std::string, std::string>;

// One registered table: the component's name and its compiled-in bytes.
struct ErrorCatalogEntry {
    const char* name;
    const unsigned char* table;
};
// ("AGT", the Agent's table), ("BTS", ours), then an entry with a null name.
extern const ErrorCatalogEntry kErrorCatalogRegistrations[];

// The code text of `code` in `component` with the product "ZNT"; "" when it
// cannot be made.
std::string FormatErrorCodeString(const char* component, int code);
std::string GetErrorCodeString(int code);
std::string GetAgentErrorCodeString(int agentCode);
std::ostream& PrintErrorCode(std::ostream& out, int code);
std::ostream& PrintAgentErrorCode(std::ostream& out, int agentCode);

// Builds a table for every registered entry (up to the null name), each
// switched to the localisation's current locale when it has it. Tests may
// register tables of their own.
void InitErrorCatalog(const ErrorCatalogEntry* registrations = kErrorCatalogRegistrations);
// Switches every table that has the locale; the others keep theirs.
void SetErrorCatalogLocale(const std::string& tag);
void FreeErrorCatalog();

// The localised "BTS" text of `code` with the details filled in. A code the
// table lacks gets the text of 1001 with "error_code" = the code in decimal.
std::string GetErrorText(int code, const ErrorDetails& details);
// The localised "AGT" text; an Agent code the table lacks gets the "BTS" text
// of 1001 with "error_code" = the code in decimal (the details are not used).
std::string GetAgentErrorText(int agentCode, const ErrorDetails& details);
// For each detail in name order, replaces every "{name}", "{name:bytes}" and
// "{name:bps}" by its value; other placeholders stay as they are.
void ReplacePlaceholders(std::string& text, const ErrorDetails& details);

// "http://" + the help host (setting ZENTROVE_HELP_HOST) + "/App/" + locale +
// "/setup/error/" + code.
std::string GetErrorHelpUrl(const std::string& locale, const std::string& code);

}  // namespace Bootstrapper
