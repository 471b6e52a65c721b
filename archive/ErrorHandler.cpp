/*
 * Declines each repair request so that a read or write error stays an error. The handlers that
 * post pass their own name to Disabled, which logs it with the file's name and gives false, so its
 * result can be returned directly. The sector handler and the damaged-sector query decline without
 * a post.
 */
#include "archive/ErrorHandler.h"

#include "archive/LastError.h"
#include "archive/Repair.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

constexpr std::int32_t kErrorHandlerDisabled = 104;

}  // namespace

// The buffers are sized for each other: a name of at most 1199 characters, the longest operation
// here (28), 33 of fixed text and the terminator make 1261, which fits in 1400. Enlarge `message`
// along with `name`.
bool DvxErrorHandler::Disabled(const char* operation) const {
    char name[1200];
    FileLogName(record_, name, sizeof name);
    char message[1400];
    Util::StrPrintf(message, sizeof message, "'%s' error handler disabled for '%s'.", operation, name);
    Debug::PostError(kErrorHandlerDisabled, message, kPostSeverity);
    return false;
}

bool DvxErrorHandler::HandleInitSectorTableError(ArchiveFileRecord*, void*, std::uint64_t, std::uint32_t) {
    return Disabled("HandleInitSectorTableError");
}

bool DvxErrorHandler::HandleReadChecksumError(ArchiveFileRecord*) {
    return Disabled("HandleReadChecksumError");
}

bool DvxErrorHandler::HandleSectorError(std::uint32_t) {
    return false;
}

bool DvxErrorHandler::HandleReadDVXFileError(ArchiveFileRecord*, void*, std::uint64_t, std::uint32_t) {
    return Disabled("HandleReadDVXFileError");
}

bool DvxErrorHandler::HandleWriteFileError(ArchiveFileRecord*, const void*, std::uint64_t) {
    return Disabled("HandleWriteFileError");
}

bool DvxErrorHandler::HandleMD5BlockError(ArchiveFileRecord*, std::uint8_t*, std::uint64_t, std::uint32_t,
                                          std::uint32_t, std::uint32_t, std::uint8_t*) {
    return Disabled("HandleMD5BlockError");
}

bool DvxErrorHandler::HandleNonStreamableFileError(ArchiveFileRecord*, void*, std::uint64_t, std::uint32_t) {
    return Disabled("HandleNonStreamableFileError");
}

// The vector is left untouched, so false must not be read as an empty list of damage.
bool DvxErrorHandler::GetDamagedSectors(std::vector<std::uint32_t>*) {
    return false;
}

}  // namespace Corvanth::Dunvex
