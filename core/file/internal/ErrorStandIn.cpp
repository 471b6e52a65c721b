#include "core/file/internal/ErrorStandIn.h"

namespace Corvanth::File::internal::standin {
namespace {
thread_local int tLast = 0;
thread_local int tSystem = 0;
thread_local int tPostedCode = 0;
thread_local int tPosts = 0;
thread_local std::string tPosted;
}  // namespace

void SetLastError(int code) {
    tLast = code;
}
int GetLastError() {
    return tLast;
}
void SetSystemErrorCode(int error) {
    tSystem = error;
}
int GetSystemErrorCode() {
    return tSystem;
}
void PostError(int code, const char* message, int) {
    tPostedCode = code;
    tPosted = message != nullptr ? message : "";
    ++tPosts;
}
std::string LastPostedMessage() {
    return tPosted;
}
int LastPostedCode() {
    return tPostedCode;
}
int PostCount() {
    return tPosts;
}

}  // namespace Corvanth::File::internal::standin
