/*
 * Cuts a buffer into units, follows each with its hex digest, and cuts that stream again into
 * equal parts that are written one file each. A manifest is hashed the same way, but there the
 * digest goes into the file name and not into the data. Both paths end in one helper that writes a
 * whole file, and nothing is kept between calls.
 */
#include "tools/content-server/SplitParts.h"

#include <openssl/evp.h>

#include <cstdio>

namespace zn::test {
namespace {

bool WriteWhole(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The close comes first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may fail only when they are flushed.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string Md5Hex(const std::string& data, bool lower) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, lower ? "%02x" : "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

std::vector<std::string> MakeSplitParts(const std::string& data, uint64_t unit, uint64_t split, bool lower) {
    std::string stream;
    for (uint64_t at = 0; at < data.size(); at += unit) {
        const std::string piece = data.substr(at, unit);
        stream += piece;
        stream += Md5Hex(piece, lower);
    }
    // With unit 4 and split 8 a part is 8 + 2 x 32 = 72 bytes: two units, each with its digest.
    // Empty data makes no units and so no parts.
    const uint64_t partSize = split + (split / unit) * 32;
    std::vector<std::string> parts;
    for (uint64_t at = 0; at < stream.size(); at += partSize)
        parts.push_back(stream.substr(at, partSize));
    return parts;
}

// Stops at the first part that fails; the parts written before it stay in the folder.
int WriteSplitParts(const std::string& data, const std::string& name, uint64_t unit, uint64_t split,
                    bool lower, const std::string& outDir) {
    const std::vector<std::string> parts = MakeSplitParts(data, unit, split, lower);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!WriteWhole(outDir + "/" + name + "." + std::to_string(k), parts[k]))
            return -1;
    }
    return static_cast<int>(parts.size());
}

std::string PublishManifest(const std::string& dir, const std::string& base, const std::string& ext,
                            const std::string& text, ManifestName form) {
    std::string name = base;
    switch (form) {
        case ManifestName::kUpperMd5:
            name += "-" + Md5Hex(text, false);
            break;
        case ManifestName::kLowerMd5:
            name += "-" + Md5Hex(text, true);
            break;
        case ManifestName::kWrongMd5:
            name += "-" + Md5Hex(text + " ", false);  // the digest of another text
            break;
        case ManifestName::kNoMd5:
            break;
    }
    name += "." + ext;
    return WriteWhole(dir + "/" + name, text) ? name : "";
}

}  // namespace zn::test
