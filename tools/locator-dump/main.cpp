// locator-dump [installer options...] [--dump-setlocale=<locale>...]
// Resolves a Locator as the program would from its own bundle (the resources
// of Locator-Dump.app, wherever a copy lies) and the options given, then
// writes its fields as one JSON object on standard output. As the bootstrap
// does, a detected locale becomes the effective one; each --dump-setlocale
// then sets another, in order. "region" and "patchUrl" ask the geo-IP lookup
// when no region is known, so a run names a region or a lookup peer
// (ZENTROVE_REDIRECT_HOST).
#include <cstdio>
#include <string>
#include <vector>

#include "bootstrapper/CommandLine.h"
#include "bootstrapper/Locator.h"
#include "json/Elements.h"
#include "json/Writer.h"

namespace {

constexpr char kSetLocale[] = "--dump-setlocale=";

json::UnknownElement Text(const std::string& value) {
    return json::String(value);
}

json::UnknownElement Int(int value) {
    return json::Number(value);
}

json::UnknownElement Flag(bool value) {
    return json::Boolean(value);
}

}  // namespace

int main() {
    Bootstrapper::ParseInstallerCommandLine();
    Bootstrapper::Locator locator;
    if (!locator.detectedLocale().empty())
        locator.SetLocale(locator.detectedLocale());
    for (const std::string& argument : Bootstrapper::GetInstallerCommandLine().unknownArguments()) {
        if (argument.rfind(kSetLocale, 0) == 0)
            locator.SetLocale(argument.substr(sizeof kSetLocale - 1));
    }

    json::Object out;
    out.Append("bundlePath", Text(locator.bundlePath()));
    out.Append("bundleFolder", Text(locator.bundleFolder()));
    out.Append("bundleName", Text(locator.bundleName()));
    out.Append("processPath", Text(locator.processPath()));
    out.Append("processDir", Text(locator.processDir()));
    out.Append("processName", Text(locator.processName()));
    out.Append("zntvDir", Text(locator.zntvDir()));
    out.Append("zntvDirBesideBundle", Flag(locator.zntvDirBesideBundle()));
    out.Append("agentDir", Text(locator.agentDir()));
    out.Append("agentAppPath", Text(locator.agentAppPath()));
    out.Append("setupDir", Text(locator.setupDir()));
    out.Append("refusedFolder", Text(locator.refusedFolder()));
    out.Append("setupProductFolder", Text(locator.GetSetupProductFolder()));
    out.Append("setupAppPath", Text(locator.GetSetupAppPath()));
    out.Append("detectedLocale", Text(locator.detectedLocale()));
    out.Append("locale", Text(locator.locale()));
    out.Append("productUid", Text(locator.GetProductUid()));
    out.Append("detectedRegion", Text(locator.detectedRegion()));
    out.Append("region", Text(locator.GetRegion()));
    out.Append("patchUrl", Text(locator.GetPatchUrl("patch")));
    out.Append("mediaMissing", Int(locator.IsInstallerMediaMissing()));
    out.Append("tomeKind", Int(locator.GetTomeKind()));
    out.Append("tomePath", Text(locator.GetTomePath()));
    out.Append("mediaDir", Text(locator.GetMediaFolder()));
    out.Append("hasDiscId", Flag(locator.HasDiscId()));
    out.Append("discExpansion", Text(locator.GetDiscExpansion()));
    out.Append("setupArchive", Flag(locator.GetSetupArchive() != 0));
    out.Append("setupArchiveLocation", Text(locator.setupArchiveLocation()));
    out.Append("canEnumerateSetupArchive", Flag(locator.CanEnumerateSetupArchive()));
    out.Append("installedAgentVersion", Int(locator.GetInstalledAgentVersion(1)));
    json::Array roots;
    for (const auto& [path, depth] : locator.GetPermissionRoots()) {
        json::Object root;
        root.Append("path", Text(path));
        root.Append("depth", Int(depth));
        roots.Append(std::move(root));
    }
    out.Append("permissionRoots", std::move(roots));

    std::string text;
    json::Writer::Write(out, text);
    std::printf("%s\n", text.c_str());
    return 0;
}
