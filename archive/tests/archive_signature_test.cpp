// Archive signatures against the independent archive tool: the tool builds the
// archives, makes the key pairs at run time and signs, and the library must
// accept exactly what the tool signed with the key it is given. Tampering
// anywhere in the signed range, in the extra string or in the block fails as
// "not authentic"; a missing block fails as "unreadable"; keys too short to
// hold the digest are refused without touching memory past their bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive/ArchiveSignature.h"
#include "archive/FormatConstants.h"
#include "archive/LastError.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/SHA1.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Dunvex;
using Bytes = std::vector<std::uint8_t>;

const std::string kTool = ZN_TOOLS_DIR "/dunvex_tool.py";
const std::string kConstants = ZN_ARCHIVE_SOURCE_DIR "/format_constants.json";

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A hex field of a key file or of the constants file.
Bytes HexField(const std::string& json, const std::string& name) {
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

std::string Tool(const std::vector<std::string>& args, int* code = nullptr) {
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

ArchiveRangeReader ReaderOf(const Image& image) {
    return [&image](std::uint64_t position, void* buffer, std::uint32_t length) {
        std::uint64_t at = image.start + position;
        if (at > image.bytes.size() || image.bytes.size() - at < length)
            return false;
        std::memcpy(buffer, image.bytes.data() + at, length);
        return true;
    };
}

// The outcome of one check: its answer, result code and what it left behind.
struct Outcome {
    bool ok;
    std::uint32_t result;
    std::uint32_t lastError;
    std::int32_t postedCode;  // -1 when nothing was posted
    std::string postedMessage;
};

template <typename F>
Outcome Check(F&& check) {
    Corvanth::Debug::SwapErrorTrace(nullptr);
    SFileSetLastError(0);
    std::uint32_t result = 99;
    bool ok = check(&result);
    Outcome o{ok, result, SFileGetLastError(), -1, ""};
    if (Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace()) {
        o.postedCode = e->code;
        o.postedMessage = e->message;
    }
    Corvanth::Debug::SwapErrorTrace(nullptr);
    return o;
}

Outcome CheckWith(const Image& image, const Key& key, const char* extra = "") {
    return Check([&](std::uint32_t* result) {
        return AuthenticateArchiveRangeEx(ReaderOf(image), image.size, result, key.modulus.data(),
                                          static_cast<std::uint32_t>(key.modulus.size()), key.exponent.data(),
                                          static_cast<std::uint32_t>(key.exponent.size()), extra);
    });
}

class ArchiveSignature : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new zn::test::TempDir();
        signer_ = MakeKey("signer", 256);
        other_ = MakeKey("other", 256);
        small_ = MakeKey("small", 21);
        zn::test::WriteFile(*dir_ / "archive.json", R"({"version": 3, "sector_size": 4096,
            "user_data": {"size": 700},
            "files": [{"name": "readme.txt", "content": "Signed archive\r\n", "codec": null},
                      {"name": "data\\random.bin", "content": {"random": 70000, "seed": "sig"}, "codec": null},
                      {"name": "data\\words.txt", "content": {"words": 3000, "seed": "sig"}, "codec": "zlib"}]})");
        Tool({"build", *dir_ / "archive.json", *dir_ / "plain.dvx"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Key pairs are made by the tool on first use and kept in the build tree, so
    // that the test processes of one run share them; concurrent makers race
    // on one rename, and the loser uses the winner's pair.
    static Key MakeKey(const std::string& name, int bytes) {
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

    // The unsigned archive, or a copy signed by the tool.
    static Image Load(const std::string& path) {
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
    // Each signed copy is made once per process.
    static Image Signed(const Key& key, const std::string& extra = "") {
        static std::map<std::string, Image> made;
        auto [at, fresh] = made.try_emplace(key.privatePath + "\n" + extra);
        if (fresh)
            at->second = SignCopy(key, extra);
        return at->second;
    }
    static Image SignCopy(const Key& key, const std::string& extra) {
        static int copies = 0;
        std::string path = *dir_ / ("signed" + std::to_string(++copies) + ".dvx");
        zn::test::WriteFile(path, zn::test::ReadFile(*dir_ / "plain.dvx"));
        std::vector<std::string> args = {"sign", "--key", key.privatePath, path};
        if (!extra.empty())
            args.insert(args.begin() + 3, {"--extra", extra});
        Tool(args);
        return Load(path);
    }

    static zn::test::TempDir* dir_;
    static Key signer_, other_, small_;
};

zn::test::TempDir* ArchiveSignature::dir_ = nullptr;
Key ArchiveSignature::signer_, ArchiveSignature::other_, ArchiveSignature::small_;

TEST_F(ArchiveSignature, ToolSignedArchiveAuthenticatesWithItsKey) {
    Image image = Signed(signer_);
    ASSERT_GT(image.size, kSignatureReadPiece) << "the signed range must take more than one piece";
    ASSERT_GT(image.start, 0u);
    Outcome o = CheckWith(image, signer_);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.result, kSignatureAuthentic);
    EXPECT_EQ(o.lastError, 0u);
    EXPECT_EQ(o.postedCode, -1);

    Image withExtra = Signed(signer_, "build 42");
    o = CheckWith(withExtra, signer_, "build 42");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.result, kSignatureAuthentic);
    EXPECT_EQ(CheckWith(withExtra, signer_, "").result, kSignatureNotAuthentic);
    EXPECT_EQ(CheckWith(withExtra, signer_, nullptr).result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, FlippedByteInTheSignedRangeIsNotAuthentic) {
    Image image = Signed(signer_);
    std::vector<std::uint64_t> positions = {0, 1, 4, 0x2C, 0xCF, image.size - 1};
    for (std::uint64_t p = 3; p < image.size; p += 613)
        positions.push_back(p);
    for (std::uint64_t p : positions) {
        Image tampered = image;
        tampered.bytes[image.start + p] ^= 0x01;
        Outcome o = CheckWith(tampered, signer_);
        EXPECT_FALSE(o.ok) << p;
        EXPECT_EQ(o.result, kSignatureNotAuthentic) << p;
        EXPECT_EQ(o.lastError, kErrorNotAuthenticated) << p;
        EXPECT_EQ(o.postedCode, static_cast<std::int32_t>(kErrorNotAuthenticated)) << p;
        EXPECT_EQ(o.postedMessage, "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    }
}

TEST_F(ArchiveSignature, FlippedByteInTheExtraStringOrTheBlockIsNotAuthentic) {
    Image image = Signed(signer_, "release 7");
    std::string extra = "release 7";
    for (std::size_t i = 0; i < extra.size(); ++i) {
        std::string changed = extra;
        changed[i] ^= 0x20;
        EXPECT_EQ(CheckWith(image, signer_, changed.c_str()).result, kSignatureNotAuthentic) << i;
    }
    for (std::size_t i : {0u, 3u, 4u, 5u, 100u, 259u}) {
        Image tampered = image;
        tampered.bytes[image.start + image.size + i] ^= 0x80;
        Outcome o = CheckWith(tampered, signer_, "release 7");
        EXPECT_FALSE(o.ok) << i;
        EXPECT_EQ(o.result, kSignatureNotAuthentic) << i;
        EXPECT_EQ(o.lastError, kErrorNotAuthenticated) << i;
    }
}

TEST_F(ArchiveSignature, UserDataBeforeTheHeaderIsOutsideTheSignature) {
    Image image = Signed(signer_);
    Image changed = image;
    changed.bytes[image.start / 2] ^= 0xFF;
    EXPECT_EQ(CheckWith(changed, signer_).result, kSignatureAuthentic);
}

TEST_F(ArchiveSignature, ForeignKeyIsNotAuthentic) {
    Image image = Signed(signer_);
    EXPECT_EQ(CheckWith(image, other_).result, kSignatureNotAuthentic);
    EXPECT_EQ(CheckWith(Signed(other_), signer_).result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, ArchiveEndingAtTheFileEndIsUnreadableWithoutError) {
    Image image = Load(*dir_ / "plain.dvx");
    ASSERT_EQ(image.start + image.size, image.bytes.size());
    Outcome o = CheckWith(image, signer_);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureUnreadable);
    EXPECT_EQ(o.lastError, 0u);
    EXPECT_EQ(o.postedCode, -1);

    Image cut = Signed(signer_);
    cut.bytes.resize(cut.bytes.size() - 1);
    EXPECT_EQ(CheckWith(cut, signer_).result, kSignatureUnreadable);
}

TEST_F(ArchiveSignature, WrongBlockMagicIsNotAuthentic) {
    Image image = Signed(signer_);
    image.bytes[image.start + image.size + 3] = 'X';  // "NGIX"
    Outcome o = CheckWith(image, signer_);
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
    EXPECT_EQ(o.lastError, kErrorNotAuthenticated);
}

TEST_F(ArchiveSignature, FailedPieceReadEndsTheDigestAndTheCheckFails) {
    Image image = Signed(signer_);
    ArchiveRangeReader whole = ReaderOf(image);
    ArchiveRangeReader failing = [&](std::uint64_t position, void* buffer, std::uint32_t length) {
        return position != kSignatureReadPiece && whole(position, buffer, length);
    };
    Outcome o = Check([&](std::uint32_t* result) {
        return AuthenticateArchiveRangeEx(failing, image.size, result, signer_.modulus.data(), 256,
                                          signer_.exponent.data(), 4, "");
    });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, BuiltinKeyRefusesTestSignedArchiveAsNotAuthenticNotUnreadable) {
    Image image = Signed(signer_);
    Outcome o = Check(
        [&](std::uint32_t* result) { return AuthenticateArchiveRange(ReaderOf(image), image.size, result); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
    EXPECT_EQ(o.lastError, kErrorNotAuthenticated);
    EXPECT_EQ(o.postedMessage, "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");

    Image plain = Load(*dir_ / "plain.dvx");
    o = Check(
        [&](std::uint32_t* result) { return AuthenticateArchiveRange(ReaderOf(plain), plain.size, result); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureUnreadable);
}

TEST_F(ArchiveSignature, BuiltinPathEqualsTheConstantsFileKeyPassedExplicitly) {
    std::string constants = zn::test::ReadFile(kConstants);
    Key builtin{HexField(constants, "public_modulus"), HexField(constants, "public_exponent"), {}, "", ""};
    ASSERT_EQ(builtin.modulus.size(), 256u);
    ASSERT_EQ(builtin.exponent.size(), 4u);
    EXPECT_EQ(std::memcmp(builtin.modulus.data(), Format::kBuiltinModulus, 256), 0);

    Image cut = Signed(signer_);
    cut.bytes.resize(cut.bytes.size() - 10);
    Image badMagic = Signed(signer_);
    badMagic.bytes[badMagic.start + badMagic.size] = 'n';
    const Image table[] = {
        Signed(signer_), Signed(signer_, "x"), Signed(other_), Load(*dir_ / "plain.dvx"), cut, badMagic};
    for (const Image& image : table) {
        Outcome implicit = Check([&](std::uint32_t* result) {
            return AuthenticateArchiveRangeEx(ReaderOf(image), image.size, result, nullptr, 0, nullptr, 0,
                                              "");
        });
        Outcome explicitKey = CheckWith(image, builtin);
        EXPECT_EQ(implicit.ok, explicitKey.ok);
        EXPECT_EQ(implicit.result, explicitKey.result);
        EXPECT_EQ(implicit.lastError, explicitKey.lastError);
    }
}

TEST_F(ArchiveSignature, KeysTooShortOrZeroAreRefusedAsNotAuthentic) {
    Image image = Signed(signer_);
    const Bytes e = signer_.exponent;
    const struct {
        const char* what;
        Bytes modulus;
        bool nullModulus;
    } cases[] = {
        {"length 0", {}, false},
        {"length 1", Bytes(1, 0xC3), false},
        {"length 20", Bytes(20, 0xC3), false},
        {"256 zero bytes", Bytes(256, 0), false},
        {"no modulus, only an exponent", {}, true},
    };
    for (const auto& c : cases) {
        Outcome o = Check([&](std::uint32_t* result) {
            return AuthenticateArchiveRangeEx(ReaderOf(image), image.size, result,
                                              c.nullModulus ? nullptr : c.modulus.data(),
                                              static_cast<std::uint32_t>(c.modulus.size()), e.data(), 4, "");
        });
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.result, kSignatureNotAuthentic) << c.what;
        EXPECT_EQ(o.lastError, kErrorNotAuthenticated) << c.what;
        EXPECT_EQ(o.postedCode, static_cast<std::int32_t>(kErrorNotAuthenticated)) << c.what;

        // Exact-size heap copies, so that a read or write past them shows under the sanitizers.
        std::unique_ptr<std::uint8_t[]> modulus(new std::uint8_t[c.modulus.size()]);
        if (!c.modulus.empty())
            std::memcpy(modulus.get(), c.modulus.data(), c.modulus.size());
        std::uint8_t digest[20] = {1, 2, 3};
        std::vector<std::uint8_t> out = {9, 9};
        EXPECT_FALSE(SignDigest(digest, modulus.get(), static_cast<std::uint32_t>(c.modulus.size()), e.data(),
                                4, nullptr, nullptr, out))
            << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        Bytes data(300, 0x11);
        EXPECT_FALSE(VerifySignedBuffer(data.data(), data.size(), modulus.get(),
                                        static_cast<std::uint32_t>(c.modulus.size()), e.data(), 4))
            << c.what;
    }

    // A modulus without its exponent is used as passed: exponent 0 decodes to 1.
    Outcome o = Check([&](std::uint32_t* result) {
        return AuthenticateArchiveRangeEx(ReaderOf(image), image.size, result, signer_.modulus.data(), 256,
                                          nullptr, 0, "");
    });
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, TwentyOneByteKeyIsCheckedNormally) {
    Image image = Signed(small_);
    EXPECT_EQ(CheckWith(image, small_).result, kSignatureAuthentic);
    image.bytes[image.start + 10] ^= 4;
    EXPECT_EQ(CheckWith(image, small_).result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, LibrarySignatureIsAcceptedByTheToolAndTheBuffer) {
    Image image = Load(*dir_ / "plain.dvx");
    std::uint8_t digest[20];
    Corvanth::Util::SHA1::Compute(digest, image.bytes.data() + image.start, image.size);
    Bytes block;
    ASSERT_TRUE(SignDigest(digest, signer_.modulus.data(), 256, signer_.privateExponent.data(),
                           static_cast<std::uint32_t>(signer_.privateExponent.size()), nullptr, nullptr,
                           block));
    ASSERT_EQ(block.size(), 260u);
    EXPECT_EQ(std::memcmp(block.data(), "NGIS", 4), 0);

    std::string path = *dir_ / "library-signed.dvx";
    zn::test::WriteFile(path, image.bytes + std::string(block.begin(), block.end()));
    int code = -1;
    std::string report = Tool({"inspect", "--key", signer_.publicPath, path}, &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("signature: valid"), std::string::npos) << report;

    // The same block verifies in the library, over the file and as a buffer.
    Image signedImage = Load(path);
    EXPECT_EQ(CheckWith(signedImage, signer_).result, kSignatureAuthentic);
    std::string buffer = image.bytes.substr(image.start) + std::string(block.begin(), block.end());
    EXPECT_TRUE(VerifySignedBuffer(buffer.data(), buffer.size(), signer_.modulus.data(), 256,
                                   signer_.exponent.data(), 4));
    buffer[7] ^= 1;
    EXPECT_FALSE(VerifySignedBuffer(buffer.data(), buffer.size(), signer_.modulus.data(), 256,
                                    signer_.exponent.data(), 4));
}

TEST(SignatureHasher, PieceSizesDoNotChangeTheDigestOrTheTail) {
    std::mt19937 rng(24);
    for (std::uint32_t k : {0u, 21u, 256u}) {
        Bytes data(9000);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        SignatureHasher* whole = SignatureHasher::Create(k, 4);
        whole->Feed(data.data(), data.size());
        for (int round = 0; round < 20; ++round) {
            SignatureHasher* pieces = SignatureHasher::Create(k, 4);
            std::size_t at = 0;
            while (at < data.size()) {
                std::size_t n = std::min<std::size_t>(data.size() - at, rng() % (round % 2 ? 40 : 700));
                pieces->Feed(data.data() + at, n);
                at += n;
            }
            EXPECT_EQ(pieces->HeldBytes(), whole->HeldBytes());
            EXPECT_EQ(pieces->DigestSoFar(), whole->DigestSoFar()) << k << " " << round;
            EXPECT_EQ(std::memcmp(pieces->Tail(), whole->Tail(), whole->TailLength()), 0)
                << k << " " << round;
            SignatureHasher::Destroy(pieces);
        }
        std::uint8_t expected[20];
        Corvanth::Util::SHA1::Compute(expected, data.data(), data.size() - (k + 4));
        EXPECT_EQ(std::memcmp(whole->DigestSoFar().data(), expected, 20), 0);
        EXPECT_EQ(std::memcmp(whole->Tail(), data.data() + data.size() - (k + 4), k + 4), 0);
        SignatureHasher::Destroy(whole);
    }
}

TEST(SignatureHasher, ShortStreamLeavesTheTailPartlyFilledAndFails) {
    Bytes modulus(21, 0xEE);
    Bytes data = {'N', 'G', 'I', 'S', 1, 2, 3};
    SignatureHasher* h = SignatureHasher::Create(21, 4);
    h->Feed(data.data(), data.size());
    EXPECT_EQ(h->HeldBytes(), 7u);
    EXPECT_EQ(h->TailLength(), 25u);
    std::uint8_t e[4] = {1, 0, 1, 0};
    EXPECT_FALSE(SignatureHasher::VerifyAndDestroy(h, modulus.data(), e));
}

TEST(ArchiveSigningParameters, StoredCopiesAreReplacedInTheSameRecordAndFreed) {
    void* slot = nullptr;
    const Bytes e = {1, 0, 1, 0}, big(300, 0x5A), d(256, 0xA5);
    StoreArchiveSigningParameters(slot, e.data(), 4, big.data(), 300, d.data(), 256, "package signer");
    ASSERT_NE(slot, nullptr);
    auto* p = static_cast<ArchiveSigningParameters*>(slot);
    EXPECT_EQ(Bytes(p->first.data(), p->first.data() + p->first.size()), e);
    EXPECT_EQ(Bytes(p->second.data(), p->second.data() + p->second.size()), big);
    EXPECT_EQ(Bytes(p->third.data(), p->third.data() + p->third.size()), d);
    EXPECT_EQ(p->name, "package signer");
    StoreArchiveSigningParameters(slot, nullptr, 0, e.data(), 4, nullptr, 0, nullptr);
    EXPECT_EQ(slot, p) << "a later call replaces the strings in the same record";
    EXPECT_EQ(p->first.size(), 0u);
    EXPECT_EQ(p->second.size(), 4u);
    EXPECT_EQ(p->name, "");
    FreeArchiveSigningParameters(slot);
    FreeArchiveSigningParameters(nullptr);
}

TEST(ArchiveSigningParameters, WipeClearsEveryByteOfTheRoom) {
    WipedBytes bytes(4);
    const Bytes secret(40, 0x77);
    bytes.Assign(secret.data(), secret.size());
    const std::uint8_t* room = bytes.data();
    bytes.Wipe();
    EXPECT_EQ(bytes.size(), 0u);
    for (std::size_t i = 0; i < secret.size(); ++i)
        EXPECT_EQ(room[i], 0) << i;
}

TEST(ArchiveSignatureStub, CryptoFallbackAlwaysFailsWithResultZero) {
    std::uint32_t result = 5;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(nullptr, nullptr, &result));
    EXPECT_EQ(result, kSignatureUnreadable);
    EXPECT_EQ(SFileGetLastError(), kErrorNotAuthenticated);
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(nullptr, nullptr, nullptr));
}

}  // namespace
