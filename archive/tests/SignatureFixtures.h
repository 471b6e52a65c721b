// Signed archives for the signature tests: the independent archive tool
// (tools/dunvex_tool.py) builds an archive, makes key pairs at run time and
// signs copies of the archive; each copy is held in memory with the place of
// its archive in the file, and can be written out and opened as an archive.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zn::signature_test {

using Bytes = std::vector<std::uint8_t>;

inline const std::string kTool = ZN_TOOLS_DIR "/dunvex_tool.py";

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A hex field of a key file or of the constants file.
inline Bytes HexField(const std::string& json, const std::string& name) {
    std::smatch m;
    std::regex field("\"" + name + "\"\\s*:\\s*\"([0-9a-fA-F]+)\"");
    if (!std::regex_search(json, m, field))
        return {};
    return FromHex(m[1]);
}

struct Key {
    Bytes modulus, exponent, privateExponent;
    std::string privatePath, publicPath;
};

// A signed archive file held in memory, and where its archive lies in it.
struct Image {
    std::string bytes;
    std::uint64_t start = 0;
    std::uint64_t size = 0;  // end - start
};

// Runs the tool; without `code` a failure fails the test.
inline std::string Tool(const std::vector<std::string>& args, int* code = nullptr) {
    std::vector<std::string> argv = {"python3", kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    zn::test::ChildStatus status = zn::test::RunCommand(argv, false, &out);
    if (code)
        *code = status.exited ? status.code : -1;
    else
        EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << out;
    return out;
}

// Key pairs are made by the tool on first use and kept in the build tree, so
// that the test processes of one run share them; concurrent makers race on one
// rename, and the loser uses the winner's pair.
inline Key MakeKey(const std::string& name, int bytes) {
    const std::string cache = ZN_TEST_BINARY_DIR "/archive/signature-test-keys";
    const std::string folder = cache + "/" + name + "-" + std::to_string(bytes);
    if (!zn::test::Exists(folder + "/key.pub")) {
        ::mkdir(cache.c_str(), 0700);
        const std::string scratch = cache + "/.new-" + name + "-" + std::to_string(::getpid());
        ::mkdir(scratch.c_str(), 0700);
        Tool({"keygen", "--bytes", std::to_string(bytes), scratch + "/key.priv", scratch + "/key.pub"});
        if (::rename(scratch.c_str(), folder.c_str()) != 0)
            zn::test::RemoveTree(scratch);
    }
    Key key{{}, {}, {}, folder + "/key.priv", folder + "/key.pub"};
    std::string priv = zn::test::ReadFile(key.privatePath);
    key.modulus = HexField(priv, "modulus");
    key.exponent = HexField(priv, "public_exponent");
    key.privateExponent = HexField(priv, "private_exponent");
    return key;
}

// An archive file with where the tool says its archive lies.
inline Image LoadImage(const std::string& path) {
    Image image;
    image.bytes = zn::test::ReadFile(path);
    int code = -1;  // a signature the built-in key does not accept is a fault to the tool
    std::string report = Tool({"inspect", path}, &code);
    std::smatch m;
    std::regex where("archive at (\\d+): .* size (\\d+)");
    EXPECT_TRUE(std::regex_search(report, m, where)) << report;
    image.start = std::stoull(m[1]);
    image.size = std::stoull(m[2]);
    return image;
}

// One archive built from `manifest` in `dir`, and copies of it signed by the
// tool, each made once.
class SignedArchives {
  public:
    SignedArchives(const std::string& dir, const std::string& manifest)
        : dir_(dir), plain_(dir + "/plain.dvx") {
        zn::test::WriteFile(dir_ + "/archive.json", manifest);
        Tool({"build", dir_ + "/archive.json", plain_});
    }

    const std::string& plainPath() const { return plain_; }
    Image Plain() const { return LoadImage(plain_); }

    Image Signed(const Key& key, const std::string& extra = "") {
        auto [at, fresh] = made_.try_emplace(key.privatePath + "\n" + extra);
        if (fresh) {
            std::string path = dir_ + "/signed" + std::to_string(made_.size()) + ".dvx";
            zn::test::WriteFile(path, zn::test::ReadFile(plain_));
            std::vector<std::string> args = {"sign", "--key", key.privatePath, path};
            if (!extra.empty())
                args.insert(args.begin() + 3, {"--extra", extra});
            Tool(args);
            at->second = LoadImage(path);
        }
        return at->second;
    }

  private:
    std::string dir_;
    std::string plain_;
    std::map<std::string, Image> made_;
};

}  // namespace zn::signature_test
