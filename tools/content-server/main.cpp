// content-server: the loopback content server on its own, and its publishing
// tools.
//
//   content-server --root DIR [--listeners N] [--record FILE] [--stall-cap-ms MS] [--delay-ms MS]
//                  [--fault FAULT]...
//       Prints one listening port per line, then serves DIR until SIGINT or
//       SIGTERM. --record appends every finished request as a JSON line;
//       --delay-ms holds every answer that long before its headers.
//       FAULT is KIND[:KEY=VALUE,...]: KIND one of stall-headers, stall-body,
//       close-body, short-body, long-body, flip-byte, wrong-trailer, status,
//       ignore-range, refuse; KEYs path, prefix (a path prefix), listener, nth,
//       repeat (no value), count, offset, status, unit-size, unit.
//   content-server split --unit M --split S [--lower] SRC OUTDIR
//       Writes SRC's split parts as OUTDIR/<name of SRC>.<k>.
//   content-server publish --form upper|lower|wrong|none DIR BASE EXT SRC
//       Writes SRC's text into DIR under a name with (or without) its MD5 and
//       prints that name.
//
// Exit status: 0 done, 1 failure, 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tools/content-server/ContentServer.h"
#include "tools/content-server/SplitParts.h"
#include "tools/testsupport/PeerSupport.h"

namespace {

using zn::test::Fault;
using zn::test::FaultKind;

// Answers the usage exit status, so that a caller can print the text and leave with "return
// Usage()".
int Usage() {
    std::fprintf(stderr,
                 "usage: content-server --root DIR [--listeners N] [--record FILE] [--stall-cap-ms MS] "
                 "[--delay-ms MS] [--fault FAULT]...\n"
                 "       content-server split --unit M --split S [--lower] SRC OUTDIR\n"
                 "       content-server publish --form upper|lower|wrong|none DIR BASE EXT SRC\n");
    return 2;
}

// Takes decimal digits and nothing else. The check is needed because strtoull alone would skip
// leading spaces, accept a sign and stop quietly at the first other character, so "-1" or "10x"
// would pass as numbers.
std::optional<uint64_t> Number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Turns one --fault text into a Fault, or nullopt when any piece of it is not understood.
// "status:path=/object.bin,status=404" splits at the colon into the kind "status" and two fields;
// fields that are not named keep the defaults of Fault.
std::optional<Fault> ParseFault(const std::string& text) {
    static constexpr FaultKind kKinds[] = {
        FaultKind::kStallHeaders, FaultKind::kStallBody, FaultKind::kCloseBody,    FaultKind::kShortBody,
        FaultKind::kLongBody,     FaultKind::kFlipByte,  FaultKind::kWrongTrailer, FaultKind::kStatus,
        FaultKind::kIgnoreRange,  FaultKind::kRefuse,
    };
    const size_t colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the kind.
    const std::string kind = text.substr(0, colon);
    Fault fault;
    bool known = false;
    // Kinds are matched through FaultName, so the names accepted here are the ones that function
    // gives. A new kind has to be added to kKinds as well before it can be asked for.
    for (FaultKind k : kKinds) {
        if (kind == zn::test::FaultName(k)) {
            fault.kind = k;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    std::stringstream fields(colon == std::string::npos ? "" : text.substr(colon + 1));
    std::string field;
    while (std::getline(fields, field, ',')) {
        const size_t eq = field.find('=');
        // Only the first '=' separates key from value, so a path may contain one; it cannot
        // contain a comma, which ends the field.
        const std::string key = field.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
        // Accepted only as a bare word: "repeat=1" goes on to the numeric keys below, matches none
        // of them and is refused.
        if (key == "repeat" && eq == std::string::npos) {
            fault.repeat = true;
            continue;
        }
        // Both keys set the same path, so when both are given the later one decides the path and
        // how it is matched.
        if (key == "path" || key == "prefix") {
            fault.path = value;
            fault.prefix = key == "prefix";
            continue;
        }
        // The keys from here on are numeric. A key without a value has the empty text, which
        // Number refuses, so a bare "count" fails the whole fault, as does "nth=0" further down.
        const std::optional<uint64_t> n = Number(value);
        if (!n)
            return std::nullopt;
        if (key == "listener")
            fault.listener = static_cast<int>(*n);
        else if (key == "nth" && *n > 0)
            fault.nth = static_cast<int>(*n);
        else if (key == "count")
            fault.count = *n;
        else if (key == "offset")
            fault.offset = *n;
        else if (key == "status")
            fault.status = static_cast<int>(*n);
        else if (key == "unit-size")
            fault.unitSize = *n;
        else if (key == "unit")
            fault.unit = *n;
        else
            return std::nullopt;
    }
    return fault;
}

// Reads the file as bytes, without line-end conversion. `out` is left as it was when the file
// cannot be opened.
bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    // For an empty file this inserts nothing and sets the failbit of `text`; str() still answers
    // "", so an empty file reads as empty data and not as an error.
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Options and the two paths may come in any order; argv[1] is the word "split", so the scan starts
// at 2.
int Split(int argc, char** argv) {
    std::optional<uint64_t> unit, split;
    bool lower = false;
    std::string positional[2];
    int count = 0;
    for (int i = 2; i < argc; ++i) {
        // An option that is last and lacks its value fails this test, falls through to the final
        // branch because it begins with '-', and ends in the usage text.
        if (std::strcmp(argv[i], "--unit") == 0 && i + 1 < argc)
            unit = Number(argv[++i]);
        else if (std::strcmp(argv[i], "--split") == 0 && i + 1 < argc)
            split = Number(argv[++i]);
        else if (std::strcmp(argv[i], "--lower") == 0)
            lower = true;
        else if (argv[i][0] != '-' && count < 2)
            positional[count++] = argv[i];
        else
            return Usage();
    }
    // An option left out and one with a malformed number are both empty here. Zero is refused
    // because MakeSplitParts divides by the unit and steps its loop by it.
    if (!unit || !split || *unit == 0 || *split == 0 || count != 2)
        return Usage();
    std::string data;
    if (!ReadAll(positional[0], data)) {
        std::fprintf(stderr, "content-server: cannot read %s\n", positional[0].c_str());
        return 1;
    }
    // For a name without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // name is kept; "a/b.bin" gives "b.bin".
    const std::string name = positional[0].substr(positional[0].find_last_of('/') + 1);
    return zn::test::WriteSplitParts(data, name, *unit, *split, lower, positional[1]) < 0 ? 1 : 0;
}

// The arguments are positional: program, "publish", "--form", the form, DIR, BASE, EXT and SRC
// make exactly 8.
int Publish(int argc, char** argv) {
    if (argc != 8 || std::strcmp(argv[2], "--form") != 0)
        return Usage();
    const std::string form = argv[3];
    zn::test::ManifestName name;
    if (form == "upper")
        name = zn::test::ManifestName::kUpperMd5;
    else if (form == "lower")
        name = zn::test::ManifestName::kLowerMd5;
    else if (form == "wrong")
        name = zn::test::ManifestName::kWrongMd5;
    else if (form == "none")
        name = zn::test::ManifestName::kNoMd5;
    else
        return Usage();
    std::string text;
    if (!ReadAll(argv[7], text)) {
        std::fprintf(stderr, "content-server: cannot read %s\n", argv[7]);
        return 1;
    }
    const std::string written = zn::test::PublishManifest(argv[4], argv[5], argv[6], text, name);
    // The name is printed only once the file is written, so a script that reads it can rely on the
    // file being there.
    if (written.empty())
        return 1;
    std::printf("%s\n", written.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The subcommands are recognized only as the first argument; anything else is read as options
    // of the server.
    if (argc > 1 && std::strcmp(argv[1], "split") == 0)
        return Split(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "publish") == 0)
        return Publish(argc, argv);

    std::string root;
    zn::test::ContentServerOptions options;
    std::vector<Fault> faults;
    for (int i = 1; i < argc; ++i) {
        // An option at the end without its value matches no branch below and ends in the usage
        // text.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--root") == 0 && hasValue) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "--listeners") == 0 && hasValue) {
            const std::optional<uint64_t> n = Number(argv[++i]);
            if (!n || *n == 0 || *n > 64)
                return Usage();
            options.listeners = static_cast<int>(*n);
        } else if (std::strcmp(argv[i], "--record") == 0 && hasValue) {
            options.recordFile = argv[++i];
        } else if (std::strcmp(argv[i], "--stall-cap-ms") == 0 && hasValue) {
            const std::optional<uint64_t> n = Number(argv[++i]);
            if (!n)
                return Usage();
            options.stallCapMs = static_cast<unsigned>(*n);
        } else if (std::strcmp(argv[i], "--delay-ms") == 0 && hasValue) {
            const std::optional<uint64_t> n = Number(argv[++i]);
            if (!n || *n > 600000)
                return Usage();
            options.responseDelayMs = static_cast<unsigned>(*n);
        } else if (std::strcmp(argv[i], "--fault") == 0 && hasValue) {
            const std::optional<Fault> fault = ParseFault(argv[++i]);
            // The index has already moved on to the value, so the message shows the fault's text
            // and not "--fault".
            if (!fault) {
                std::fprintf(stderr, "content-server: bad fault %s\n", argv[i]);
                return 2;
            }
            faults.push_back(*fault);
        } else {
            return Usage();
        }
    }
    if (root.empty())
        return Usage();
    return zn::test::RunPeerUntilStopped("content-server", [&] {
        auto server = std::make_shared<zn::test::ContentServer>(root, options);
        // The faults are in place before any port is printed, so a client that learns its port
        // from the output cannot send a request ahead of them.
        for (const Fault& fault : faults)
            server->AddFault(fault);
        for (int port : server->ports())
            std::printf("%d\n", port);
        // The returned function shares ownership of the server, which therefore outlives this
        // lambda. It is a shared_ptr because std::function needs a callable that can be copied,
        // which a captured unique_ptr would prevent.
        return std::function<void()>([server] { server->Stop(); });
    });
}
