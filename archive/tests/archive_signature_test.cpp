// Archive signatures against the independent archive tool: the tool builds the
// archives, makes the key pairs at run time and signs, and the library must
// accept exactly what the tool signed with the key it is given. Every check
// runs twice: over a reader of the file's bytes, and over the same bytes
// written out and opened as an archive, where both answers must agree.
// Tampering anywhere in the signed range, in the extra string or in the block
// fails as "not authentic"; a missing block fails as "unreadable"; keys too
// short to hold the digest are refused without touching memory past their
// bytes; folders, archives with unwritten changes and stale handles are
// refused before anything is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/ArchiveSignature.h"
#include "archive/FormatConstants.h"
#include "archive/LastError.h"
#include "archive/tests/OpenFixtures.h"
#include "archive/tests/SignatureFixtures.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/SHA1.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Dunvex;
using namespace zn::signature_test;
using zn::archive_test::ScopedArchive;

const std::string kConstants = ZN_ARCHIVE_SOURCE_DIR "/format_constants.json";

// Where each check writes the image it opens as an archive.
std::string g_checkPath;

// The reader keeps a reference to the image, which must outlive it. Positions count from the
// archive header, but the limit is the end of the file's bytes, so the signature block behind the
// archive can be read too.
ArchiveRangeReader ReaderOf(const Image& image) {
    return [&image](std::uint64_t position, void* buffer, std::uint32_t length) {
        std::uint64_t at = image.start + position;
        // Testing the start first keeps the subtraction from wrapping around. With 1000 bytes,
        // start 700, position 250 and length 60, the read begins at 950, 50 bytes remain, and it
        // is refused.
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
    std::string notAuthenticatedPost;  // the newest 1244 message, "" for none
};

template <typename F>
Outcome Check(F&& check) {
    // The trace and the last error are emptied first, so whatever is found after the call was left
    // by it.
    Corvanth::Debug::SwapErrorTrace(nullptr);
    SFileSetLastError(0);
    // The odd starting value shows up in the comparisons if a check returns without writing its
    // result.
    std::uint32_t result = 99;
    bool ok = check(&result);
    Outcome o{ok, result, SFileGetLastError(), -1, "", ""};
    // The trace begins with the newest entry. Its values are copied into the outcome before the
    // trace is dropped at the end.
    if (Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace()) {
        o.postedCode = e->code;
        o.postedMessage = e->message;
    }
    // The walk goes from newer to older and stops at the first match, so posts of the file layer
    // lying above the check's own error do not hide it.
    for (Corvanth::Debug::ErrorTraceEntry* e = Corvanth::Debug::GetErrorTrace(); e != nullptr; e = e->next) {
        if (e->code == static_cast<std::int32_t>(kErrorNotAuthenticated)) {
            o.notAuthenticatedPost = e->message;
            break;
        }
    }
    Corvanth::Debug::SwapErrorTrace(nullptr);
    return o;
}

// The file layer may post its own read errors besides; the check's answers
// and its own error must agree.
void ExpectSame(const Outcome& handle, const Outcome& range) {
    EXPECT_EQ(handle.ok, range.ok);
    EXPECT_EQ(handle.result, range.result);
    EXPECT_EQ(handle.lastError, range.lastError);
    EXPECT_EQ(handle.notAuthenticatedPost, range.notAuthenticatedPost);
}

// The pointers are borrowed from a Key or a byte vector, which has to live until the check is
// over.
struct KeyArgs {
    const std::uint8_t* modulus;
    std::uint32_t modulusLength;
    const std::uint8_t* exponent;
    std::uint32_t exponentLength;
};
// With neither modulus nor exponent the check uses the built-in key;
// BuiltinPathEqualsTheConstantsFileKeyPassedExplicitly holds it to that.
constexpr KeyArgs kNoKey{nullptr, 0, nullptr, 0};

KeyArgs ArgsOf(const Key& key) {
    return {key.modulus.data(), static_cast<std::uint32_t>(key.modulus.size()), key.exponent.data(),
            static_cast<std::uint32_t>(key.exponent.size())};
}

// How a check over an opened file turned out against the range form.
enum class Opened { kSameRange, kOtherRange, kRefused };

// Runs the range form over the image and the handle form (`handleCheck`) over
// the image opened from a file, and expects both to agree when the open found
// the archive where the image says it is. A different archive (a changed
// header) must not authenticate. Returns the range form's outcome.
template <typename RangeCheck, typename HandleCheck>
Outcome CheckBothForms(const Image& image, RangeCheck&& rangeCheck, HandleCheck&& handleCheck,
                       Opened* opened = nullptr) {
    Outcome range = Check(rangeCheck);
    // The file is rewritten for each call, so the handle form sees exactly the bytes the range
    // form has just read from memory.
    EXPECT_TRUE(zn::test::WriteFile(g_checkPath, image.bytes));
    ScopedArchive archive;
    Opened how = Opened::kRefused;
    if (SFileOpenArchive(g_checkPath.c_str(), 0, 0, archive.out())) {
        const DvxArchive* record = archive.get();
        // Offset and size must both match: a changed header can leave the archive in place and
        // still give it another length, and then the two forms would digest different ranges.
        how = record->archiveOffset == image.start && record->archiveEnd - record->archiveOffset == image.size
                  ? Opened::kSameRange
                  : Opened::kOtherRange;
        Outcome handle = Check([&](std::uint32_t* result) { return handleCheck(archive.handle(), result); });
        if (how == Opened::kSameRange)
            ExpectSame(handle, range);
        else
            EXPECT_FALSE(handle.ok);
    }
    // A caller that passes no pointer has left the header intact, so for it anything but the same
    // archive is a failure.
    if (opened != nullptr)
        *opened = how;
    else
        EXPECT_EQ(how, Opened::kSameRange) << "the file did not open as the same archive";
    return range;
}

Outcome CheckWith(const Image& image, KeyArgs key, const char* extra = "", Opened* opened = nullptr) {
    return CheckBothForms(
        image,
        [&](std::uint32_t* result) {
            // The size covers the signed bytes alone. The block is expected right behind them and
            // comes through the same reader, from position image.size on.
            return AuthenticateArchiveRangeEx(ReaderOf(image), image.size, result, key.modulus,
                                              key.modulusLength, key.exponent, key.exponentLength, extra);
        },
        [&](ArchiveHandle handle, std::uint32_t* result) {
            return SFileAuthenticateArchiveEx(handle, result, key.modulus, key.modulusLength, key.exponent,
                                              key.exponentLength, extra);
        },
        opened);
}

Outcome CheckWith(const Image& image, const Key& key, const char* extra = "", Opened* opened = nullptr) {
    return CheckWith(image, ArgsOf(key), extra, opened);
}

// The built-in check with its stub, in both forms.
Outcome CheckBuiltin(const Image& image) {
    return CheckBothForms(
        image,
        [&](std::uint32_t* result) { return AuthenticateArchiveRange(ReaderOf(image), image.size, result); },
        [](ArchiveHandle handle, std::uint32_t* result) { return SFileAuthenticateArchive(handle, result); });
}

class ArchiveSignature : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new zn::test::TempDir();
        g_checkPath = *dir_ / "check.dvx";
    }
    // The keys and archives are made by the first test rather than by the
    // suite's set-up: a failure there would mark every test skipped, not failed.
    static void Prepare() {
        // 21 bytes is one more than the 20-byte digest, which makes the small key the shortest the
        // check accepts; 20 bytes are refused in KeysTooShortOrZeroAreRefusedAsNotAuthentic.
        signer_ = MakeKey("signer", 256);
        other_ = MakeKey("other", 256);
        small_ = MakeKey("small", 21);
        // The user data moves the header away from offset 0, and the 70000 uncompressed random
        // bytes make the signed range longer than one read piece. The first test asserts both.
        archives_ = new SignedArchives(dir_->path(), R"({"version": 3, "sector_size": 4096,
            "user_data": {"size": 700},
            "files": [{"name": "readme.txt", "content": "Signed archive\r\n", "codec": null},
                      {"name": "data\\random.bin", "content": {"random": 70000, "seed": "sig"}, "codec": null},
                      {"name": "data\\words.txt", "content": {"words": 3000, "seed": "sig"}, "codec": "zlib"}]})");
    }
    void SetUp() override {
        // HasFailure counts non-fatal failures as well, so a key or archive that was only half
        // made is not used. The flag then stays false and the next test prepares again.
        if (!prepared_) {
            Prepare();
            prepared_ = !HasFailure();
        }
        ASSERT_TRUE(prepared_) << "the keys and signed archives were not made";
    }
    static void TearDownTestSuite() {
        // The archives were given the folder's path, so they go before the folder does.
        delete archives_;
        archives_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static Image Load(const std::string& path) { return LoadImage(path); }
    static Image Plain() { return archives_->Plain(); }
    // The image is returned by value, so a test may change its bytes without spoiling the archive
    // for the next one.
    static Image Signed(const Key& key, const std::string& extra = "") {
        return archives_->Signed(key, extra);
    }
    // The signed archive, opened.
    static void OpenSigned(ScopedArchive& archive, const Key& key) {
        // This is a different file from g_checkPath, so a CheckWith call does not overwrite an
        // archive that a test holds open. The handle goes out through a parameter because ASSERT
        // needs a function returning void.
        const std::string path = *dir_ / "opened.dvx";
        ASSERT_TRUE(zn::test::WriteFile(path, Signed(key).bytes));
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, archive.out()));
    }

    static zn::test::TempDir* dir_;
    static SignedArchives* archives_;
    static Key signer_, other_, small_;
    static inline bool prepared_ = false;
};

zn::test::TempDir* ArchiveSignature::dir_ = nullptr;
SignedArchives* ArchiveSignature::archives_ = nullptr;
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

    // The archive does not carry the extra string: it went into the digest, and the caller has to
    // supply the same text. A null string gives the same refusal as an empty one.
    Image withExtra = Signed(signer_, "build 42");
    o = CheckWith(withExtra, signer_, "build 42");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.result, kSignatureAuthentic);
    EXPECT_EQ(CheckWith(withExtra, signer_, "").result, kSignatureNotAuthentic);
    EXPECT_EQ(CheckWith(withExtra, signer_, nullptr).result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, FlippedByteInTheSignedRangeIsNotAuthentic) {
    Image image = Signed(signer_);
    // The chosen offsets lie in the header and at the very last signed byte. The loop adds 3, 616,
    // 1229 and so on; the odd step makes them fall at shifting places within the 4096-byte
    // sectors.
    std::vector<std::uint64_t> positions = {0, 1, 4, 0x2C, 0xCF, image.size - 1};
    for (std::uint64_t p = 3; p < image.size; p += 613)
        positions.push_back(p);
    for (std::uint64_t p : positions) {
        Image tampered = image;
        tampered.bytes[image.start + p] ^= 0x01;
        // A changed header may move or hide the archive; past it the open must find it unchanged.
        Opened opened;
        // The range form digests from the known start whatever the header says, so its result can
        // be asserted for the header positions too, even when the file no longer opens as the same
        // archive.
        Outcome o = CheckWith(tampered, signer_, "", &opened);
        if (p >= sizeof(DvxHeader)) {
            EXPECT_EQ(opened, Opened::kSameRange) << p;
        }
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
        // Flipping this bit changes the case of a letter. At index 7 it turns the space into a
        // zero byte, so c_str() ends there and the shortened string "release" is checked.
        changed[i] ^= 0x20;
        EXPECT_EQ(CheckWith(image, signer_, changed.c_str()).result, kSignatureNotAuthentic) << i;
    }
    // The block is 260 bytes long: offsets 0 and 3 lie in its four-byte magic, 4 and 5 begin the
    // signature, and 259 is its last byte.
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
    // Half the header offset lies in the user data in front of the archive; with a header at 1024
    // it would be byte 512. The digest starts at the header, so the signature still holds.
    changed.bytes[image.start / 2] ^= 0xFF;
    EXPECT_EQ(CheckWith(changed, signer_).result, kSignatureAuthentic);
}

TEST_F(ArchiveSignature, ForeignKeyIsNotAuthentic) {
    Image image = Signed(signer_);
    // Both directions are tried, so the refusal does not hang on a property of one of the two
    // keys.
    EXPECT_EQ(CheckWith(image, other_).result, kSignatureNotAuthentic);
    EXPECT_EQ(CheckWith(Signed(other_), signer_).result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, ArchiveEndingAtTheFileEndIsUnreadableWithoutError) {
    Image image = Plain();
    // With the archive ending where the file ends there is no room for a block. That is reported
    // as unreadable, with no last error and nothing posted, since an unsigned archive is not a
    // failed signature.
    ASSERT_EQ(image.start + image.size, image.bytes.size());
    Outcome o = CheckWith(image, signer_);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureUnreadable);
    EXPECT_EQ(o.lastError, 0u);
    EXPECT_EQ(o.postedCode, -1);

    Image cut = Signed(signer_);
    // One byte short leaves 259 of the 260 block bytes. An incomplete block counts as missing, not
    // as wrong.
    cut.bytes.resize(cut.bytes.size() - 1);
    EXPECT_EQ(CheckWith(cut, signer_).result, kSignatureUnreadable);
}

TEST_F(ArchiveSignature, WrongBlockMagicIsNotAuthentic) {
    Image image = Signed(signer_);
    // The block is still complete, so it can be read and is judged as a bad signature; compare the
    // cut block in the test above.
    image.bytes[image.start + image.size + 3] = 'X';  // "NGIX"
    Outcome o = CheckWith(image, signer_);
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
    EXPECT_EQ(o.lastError, kErrorNotAuthenticated);
}

TEST_F(ArchiveSignature, FailedPieceReadEndsTheDigestAndTheCheckFails) {
    Image image = Signed(signer_);
    ArchiveRangeReader whole = ReaderOf(image);
    ArchiveRangeReader failing = [&](std::uint64_t position, void* buffer, std::uint32_t length) {
        // The one position that fails is where the second piece begins. The block further on can
        // still be read, so the answer is not authentic and not unreadable.
        return position != kSignatureReadPiece && whole(position, buffer, length);
    };
    // This uses the range form alone, since a reader that fails at a chosen position cannot be put
    // beneath an opened file.
    Outcome o = Check([&](std::uint32_t* result) {
        return AuthenticateArchiveRangeEx(failing, image.size, result, signer_.modulus.data(), 256,
                                          signer_.exponent.data(), 4, "");
    });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, BuiltinKeyRefusesTestSignedArchiveAsNotAuthenticNotUnreadable) {
    Image image = Signed(signer_);
    Outcome o = CheckBuiltin(image);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
    EXPECT_EQ(o.lastError, kErrorNotAuthenticated);
    // The post names another function than the check with an explicit key does, so the message
    // shows which path was taken.
    EXPECT_EQ(o.postedMessage, "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");

    Image plain = Plain();
    o = CheckBuiltin(plain);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.result, kSignatureUnreadable);
}

TEST_F(ArchiveSignature, BuiltinPathEqualsTheConstantsFileKeyPassedExplicitly) {
    std::string constants = zn::test::ReadFile(kConstants);
    // The private exponent and the two paths stay empty because this key is used for checking and
    // not for signing.
    Key builtin{HexField(constants, "public_modulus"), HexField(constants, "public_exponent"), {}, "", ""};
    ASSERT_EQ(builtin.modulus.size(), 256u);
    ASSERT_EQ(builtin.exponent.size(), 4u);
    EXPECT_EQ(std::memcmp(builtin.modulus.data(), Format::kBuiltinModulus, 256), 0);

    Image cut = Signed(signer_);
    cut.bytes.resize(cut.bytes.size() - 10);
    Image badMagic = Signed(signer_);
    badMagic.bytes[badMagic.start + badMagic.size] = 'n';
    // The images cover a good block of either test key, one with an extra string, no block, a cut
    // block and a bad magic. None is signed with the built-in key, so what has to agree is the
    // kind of refusal, including last error and post.
    const Image table[] = {Signed(signer_), Signed(signer_, "x"), Signed(other_), Plain(), cut, badMagic};
    for (const Image& image : table) {
        // Each form is checked against the other inside CheckWith.
        ExpectSame(CheckWith(image, kNoKey), CheckWith(image, builtin));
    }
}

TEST_F(ArchiveSignature, KeysTooShortOrZeroAreRefusedAsNotAuthentic) {
    Image image = Signed(signer_);
    const Bytes e = signer_.exponent;
    // Twenty bytes equal the digest length and are still too short. The zero modulus has a proper
    // length and is refused for its value, and the last case tells a null modulus from a missing
    // key.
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
        // An empty vector may return null or some other pointer from data(), so the null case is
        // asked for explicitly.
        Outcome o = CheckWith(image, KeyArgs{c.nullModulus ? nullptr : c.modulus.data(),
                                             static_cast<std::uint32_t>(c.modulus.size()), e.data(), 4});
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.result, kSignatureNotAuthentic) << c.what;
        EXPECT_EQ(o.lastError, kErrorNotAuthenticated) << c.what;
        EXPECT_EQ(o.postedCode, static_cast<std::int32_t>(kErrorNotAuthenticated)) << c.what;

        // Exact-size heap copies, so that a read or write past them shows under the sanitizers.
        std::unique_ptr<std::uint8_t[]> modulus(new std::uint8_t[c.modulus.size()]);
        // An array of length zero is allocated as well, giving a pointer that must not be read;
        // the copy is skipped for it.
        if (!c.modulus.empty())
            std::memcpy(modulus.get(), c.modulus.data(), c.modulus.size());
        std::uint8_t digest[20] = {1, 2, 3};
        // The vector starts with two bytes so that the test can see a refused signing empty it
        // rather than leave old content behind.
        std::vector<std::uint8_t> out = {9, 9};
        EXPECT_FALSE(SignDigest(digest, modulus.get(), static_cast<std::uint32_t>(c.modulus.size()), e.data(),
                                4, nullptr, nullptr, out))
            << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        // 300 bytes are more than the 260 a 256-byte key needs for its block, so with the long
        // modulus the refusal comes from the key and not from a short buffer.
        Bytes data(300, 0x11);
        EXPECT_FALSE(VerifySignedBuffer(data.data(), data.size(), modulus.get(),
                                        static_cast<std::uint32_t>(c.modulus.size()), e.data(), 4))
            << c.what;
    }

    // A modulus without its exponent is used as passed: exponent 0 decodes to 1.
    Outcome o = CheckWith(image, KeyArgs{signer_.modulus.data(), 256, nullptr, 0});
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
    // And an exponent without its modulus: refused as too short, never the built-in key.
    o = CheckWith(image, KeyArgs{nullptr, 0, signer_.exponent.data(), 4});
    EXPECT_EQ(o.result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, TwentyOneByteKeyIsCheckedNormally) {
    // The block is as long as the key requires: four bytes of magic and 21 of signature, 25 in
    // all, where the larger keys have 260.
    Image image = Signed(small_);
    EXPECT_EQ(CheckWith(image, small_).result, kSignatureAuthentic);
    image.bytes[image.start + sizeof(DvxHeader) + 10] ^= 4;
    EXPECT_EQ(CheckWith(image, small_).result, kSignatureNotAuthentic);
}

TEST_F(ArchiveSignature, LibrarySignatureIsAcceptedByTheToolAndTheBuffer) {
    Image image = Plain();
    std::uint8_t digest[20];
    // The digest starts at the header and leaves out the user data in front of it, as the check
    // does.
    Corvanth::Util::SHA1::Compute(digest, image.bytes.data() + image.start, image.size);
    Bytes block;
    // Signing is the same call with the private exponent in the exponent's place; the public one
    // then undoes it in the checks below.
    ASSERT_TRUE(SignDigest(digest, signer_.modulus.data(), 256, signer_.privateExponent.data(),
                           static_cast<std::uint32_t>(signer_.privateExponent.size()), nullptr, nullptr,
                           block));
    ASSERT_EQ(block.size(), 260u);
    EXPECT_EQ(std::memcmp(block.data(), "NGIS", 4), 0);

    std::string path = *dir_ / "library-signed.dvx";
    // The plain archive ends at the end of its file, so appending the block puts it exactly where
    // the check looks for it.
    zn::test::WriteFile(path, image.bytes + std::string(block.begin(), block.end()));
    int code = -1;
    std::string report = Tool({"inspect", "--key", signer_.publicPath, path}, &code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("signature: valid"), std::string::npos) << report;

    // The same block verifies in the library, over the file and as a buffer.
    Image signedImage = Load(path);
    EXPECT_EQ(CheckWith(signedImage, signer_).result, kSignatureAuthentic);
    // The buffer form takes no offset: its first byte must be the header and its last bytes the
    // block, so the user data is cut off here.
    std::string buffer = image.bytes.substr(image.start) + std::string(block.begin(), block.end());
    EXPECT_TRUE(VerifySignedBuffer(buffer.data(), buffer.size(), signer_.modulus.data(), 256,
                                   signer_.exponent.data(), 4));
    buffer[7] ^= 1;
    EXPECT_FALSE(VerifySignedBuffer(buffer.data(), buffer.size(), signer_.modulus.data(), 256,
                                    signer_.exponent.data(), 4));
}

// What cannot be checked is refused before anything is read: result 0, and
// no "not authenticated" error, whatever key is passed.
TEST_F(ArchiveSignature, FoldersChangedArchivesAndStaleHandlesAreRefusedUnread) {
    ScopedArchive signedArchive;
    OpenSigned(signedArchive, signer_);
    ScopedArchive folder;
    ASSERT_TRUE(SFileOpenArchive(dir_->path().c_str(), 0, 0, folder.out()));
    // A folder opens as an archive without a file record, so there is nothing a signature could be
    // read from.
    ASSERT_EQ(folder.get()->file, nullptr);
    ScopedArchive closed;
    OpenSigned(closed, signer_);
    // The handle is saved before the close so that its old value can still be passed afterwards.
    const ArchiveHandle stale = closed.handle();
    closed.Close();

    auto refusedWith = [&](ArchiveHandle handle, const char* what) {
        // An exponent without a modulus gives not authentic on a readable archive. Getting
        // unreadable here shows that the handle is judged before the key.
        for (KeyArgs key : {ArgsOf(signer_), kNoKey, KeyArgs{nullptr, 0, signer_.exponent.data(), 4}}) {
            Outcome o = Check([&](std::uint32_t* result) {
                return SFileAuthenticateArchiveEx(handle, result, key.modulus, key.modulusLength,
                                                  key.exponent, key.exponentLength, "");
            });
            EXPECT_FALSE(o.ok) << what;
            EXPECT_EQ(o.result, kSignatureUnreadable) << what;
            EXPECT_NE(o.lastError, kErrorNotAuthenticated) << what;
            EXPECT_NE(o.postedCode, static_cast<std::int32_t>(kErrorNotAuthenticated)) << what;
        }
        std::uint32_t result = 99;
        EXPECT_FALSE(SFileAuthenticateArchiveEx(handle, &result, nullptr, 0, nullptr, 0, nullptr)) << what;
        EXPECT_EQ(result, kSignatureUnreadable) << what;
        result = 99;
        EXPECT_FALSE(SFileAuthenticateArchive(handle, &result)) << what;
        EXPECT_EQ(result, kSignatureUnreadable) << what;
        // A caller may pass no place for the result; the refusal has to come back without writing
        // through the null pointer.
        EXPECT_FALSE(SFileAuthenticateArchiveEx(handle, nullptr, nullptr, 0, nullptr, 0, nullptr)) << what;
    };
    refusedWith(folder.handle(), "directory archive");
    refusedWith(stale, "closed handle");
    refusedWith(0, "handle 0");

    // Changes waiting to be written: the commit hook is set.
    DvxArchive* record = signedArchive.get();
    // Setting the hook is enough to make the archive count as changed. After it is cleared the
    // same handle authenticates, so the refusal came from the hook and left no lasting mark.
    record->closeHook = [](DvxArchive*) { return true; };
    refusedWith(signedArchive.handle(), "modified archive");
    record->closeHook = nullptr;
    std::uint32_t result = 0;
    EXPECT_TRUE(SFileAuthenticateArchiveEx(signedArchive.handle(), &result, signer_.modulus.data(), 256,
                                           signer_.exponent.data(), 4, nullptr));
    EXPECT_EQ(result, kSignatureAuthentic);
}

// The check reads through the archive's own file record, so an archive that
// stands behind a stub or inside a larger file is checked where it lies.
TEST_F(ArchiveSignature, HandleFormReadsTheArchiveWhereTheOpenFoundIt) {
    Image image = Signed(signer_);
    Image moved = image;
    // The header moves on by 5120, and the trailing bytes come after the block. Neither addition
    // touches the signed range, so the signature must still hold if the handle form counts from
    // the archive's own offset.
    moved.bytes = std::string(5120, '\0') + image.bytes + std::string(3000, 'z');
    moved.start += 5120;
    Opened opened;
    Outcome o = CheckWith(moved, signer_, "", &opened);
    ASSERT_EQ(opened, Opened::kSameRange);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.result, kSignatureAuthentic);
}

std::vector<std::string> g_freedStrings;
void RecordAndFree(void* parameters) {
    auto* p = static_cast<ArchiveSigningParameters*>(parameters);
    // The text is built from pointer and size, so zero bytes are kept and no terminator is needed.
    auto text = [](const WipedBytes& b) { return std::string(b.data(), b.data() + b.size()); };
    // The strings are copied out first, since the record is gone once the real release below has
    // run.
    g_freedStrings = {text(p->first), text(p->second), text(p->third), p->name};
    FreeArchiveSigningParameters(parameters);
}

TEST_F(ArchiveSignature, SigningParametersStayUntilCloseWhichThenFails) {
    const Bytes e = {1, 0, 1, 0}, n(256, 0xC1), d(256, 0x3D), n2(300, 0x44);
    // Handle 0 names no archive, so there is nowhere to store the strings and the call reports
    // failure.
    EXPECT_FALSE(SetArchiveSigningParameters(0, e.data(), 4, n.data(), 256, d.data(), 256, "x"));

    ScopedArchive archive;
    OpenSigned(archive, signer_);
    ASSERT_TRUE(SetArchiveSigningParameters(archive.handle(), e.data(), 4, n.data(), 256, d.data(), 256,
                                            "first signer"));
    EXPECT_EQ(GetArchiveTeardownHooks().destroySigningParameters, &FreeArchiveSigningParameters);
    void* stored = archive.get()->signingParameters;
    ASSERT_NE(stored, nullptr);
    // The second call changes the lengths to 3, 300 and 0, so a string that kept its old size or
    // old bytes would show in the comparison after the close.
    ASSERT_TRUE(SetArchiveSigningParameters(archive.handle(), d.data(), 3, n2.data(), 300, nullptr, 0,
                                            "second signer"));
    EXPECT_EQ(archive.get()->signingParameters, stored) << "a later call replaces the strings in place";

    // Nothing reads them: the archive still authenticates with its real key.
    std::uint32_t result = 0;
    EXPECT_TRUE(SFileAuthenticateArchiveEx(archive.handle(), &result, signer_.modulus.data(), 256,
                                           signer_.exponent.data(), 4, ""));

    // The hook is replaced after the parameters were set, because the assertion above finds the
    // default one installed by then. It is put back after the close so that later archives are
    // freed normally.
    GetArchiveTeardownHooks().destroySigningParameters = RecordAndFree;
    const ArchiveHandle handle = archive.handle();
    // The false result does not mean the archive is still open: its handle no longer resolves
    // afterwards. That is why the scoped handle is set to 0, which keeps its destructor from
    // closing it again.
    EXPECT_FALSE(SFileCloseArchive(handle)) << "closing an archive that holds signing parameters fails";
    *archive.out() = 0;
    GetArchiveTeardownHooks().destroySigningParameters = FreeArchiveSigningParameters;
    // The expected values follow from the second call: three bytes of d, all 300 bytes of n2,
    // nothing for the null string, and the new name.
    const std::vector<std::string> expected = {std::string(3, '\x3D'), std::string(300, '\x44'), "",
                                               "second signer"};
    EXPECT_EQ(g_freedStrings, expected);
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);

    // The default hook frees them (the leak checker of the sanitizer run sees the rest).
    ScopedArchive again;
    OpenSigned(again, signer_);
    // Even parameters that are mostly null create a record, and its presence alone makes the close
    // fail.
    ASSERT_TRUE(SetArchiveSigningParameters(again.handle(), e.data(), 4, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(SFileCloseArchive(again.handle()));
    *again.out() = 0;

    ScopedArchive plain;
    OpenSigned(plain, signer_);
    EXPECT_TRUE(SFileCloseArchive(plain.handle())) << "without parameters the close succeeds";
    *plain.out() = 0;
}

TEST(SignatureHasher, PieceSizesDoNotChangeTheDigestOrTheTail) {
    std::mt19937 rng(24);
    // The hasher holds back the last k + 4 bytes, which may be the block: 4, 25 and 260 bytes for
    // these key lengths. The constant seed of the generator makes a failure repeatable.
    for (std::uint32_t k : {0u, 21u, 256u}) {
        Bytes data(9000);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        SignatureHasher* whole = SignatureHasher::Create(k, 4);
        // Feeding the data in one call gives the reference that the piecewise runs are compared
        // with.
        whole->Feed(data.data(), data.size());
        for (int round = 0; round < 20; ++round) {
            SignatureHasher* pieces = SignatureHasher::Create(k, 4);
            std::size_t at = 0;
            while (at < data.size()) {
                // Odd rounds use pieces below 40 bytes, shorter than the 260-byte tail, and even
                // rounds go up to 699, longer than it. A piece can also be empty, and such a call
                // must change nothing.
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
        // The digest must leave out the held tail: for a 256-byte key it covers 9000 - 260 = 8740
        // bytes. Comparing with a plain SHA-1 keeps both ways of feeding from being wrong
        // together.
        Corvanth::Util::SHA1::Compute(expected, data.data(), data.size() - (k + 4));
        EXPECT_EQ(std::memcmp(whole->DigestSoFar().data(), expected, 20), 0);
        EXPECT_EQ(std::memcmp(whole->Tail(), data.data() + data.size() - (k + 4), k + 4), 0);
        SignatureHasher::Destroy(whole);
    }
}

TEST(SignatureHasher, ShortStreamLeavesTheTailPartlyFilledAndFails) {
    Bytes modulus(21, 0xEE);
    // The data begins with the right magic but fills just 7 of the 25 tail bytes, so the refusal
    // has to come from the length.
    Bytes data = {'N', 'G', 'I', 'S', 1, 2, 3};
    SignatureHasher* h = SignatureHasher::Create(21, 4);
    h->Feed(data.data(), data.size());
    EXPECT_EQ(h->HeldBytes(), 7u);
    EXPECT_EQ(h->TailLength(), 25u);
    std::uint8_t e[4] = {1, 0, 1, 0};
    // This call also releases the hasher, so no Destroy follows and the pointer must not be used
    // again.
    EXPECT_FALSE(SignatureHasher::VerifyAndDestroy(h, modulus.data(), e));
}

TEST(ArchiveSigningParameters, StoredCopiesAreReplacedInTheSameRecordAndFreed) {
    void* slot = nullptr;
    const Bytes e = {1, 0, 1, 0}, big(300, 0x5A), d(256, 0xA5);
    // The call finds an empty slot and puts a new record into it; the later call finds that record
    // and reuses it, so pointers to it stay good.
    StoreArchiveSigningParameters(slot, e.data(), 4, big.data(), 300, d.data(), 256, "package signer");
    ASSERT_NE(slot, nullptr);
    auto* p = static_cast<ArchiveSigningParameters*>(slot);
    EXPECT_EQ(Bytes(p->first.data(), p->first.data() + p->first.size()), e);
    EXPECT_EQ(Bytes(p->second.data(), p->second.data() + p->second.size()), big);
    EXPECT_EQ(Bytes(p->third.data(), p->third.data() + p->third.size()), d);
    EXPECT_EQ(p->name, "package signer");
    // Null with length 0 clears a string instead of keeping the old one, and a null name becomes
    // an empty one.
    StoreArchiveSigningParameters(slot, nullptr, 0, e.data(), 4, nullptr, 0, nullptr);
    EXPECT_EQ(slot, p) << "a later call replaces the strings in the same record";
    EXPECT_EQ(p->first.size(), 0u);
    EXPECT_EQ(p->second.size(), 4u);
    EXPECT_EQ(p->name, "");
    FreeArchiveSigningParameters(slot);
    // Releasing nothing is allowed, so a teardown need not test the slot first.
    FreeArchiveSigningParameters(nullptr);
}

TEST(ArchiveSigningParameters, WipeClearsEveryByteOfTheRoom) {
    WipedBytes bytes(4);
    const Bytes secret(40, 0x77);
    bytes.Assign(secret.data(), secret.size());
    // The pointer is taken before the wipe and read after it, which relies on Wipe keeping the
    // memory allocated while the size drops to 0.
    const std::uint8_t* room = bytes.data();
    bytes.Wipe();
    EXPECT_EQ(bytes.size(), 0u);
    for (std::size_t i = 0; i < secret.size(); ++i)
        EXPECT_EQ(room[i], 0) << i;
}

TEST(ArchiveSignatureStub, CryptoFallbackAlwaysFailsWithResultZero) {
    // The starting value differs from the expected result, so the test sees that the function
    // writes it. The last error still says not authenticated, although the result says unreadable.
    std::uint32_t result = 5;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(nullptr, nullptr, &result));
    EXPECT_EQ(result, kSignatureUnreadable);
    EXPECT_EQ(SFileGetLastError(), kErrorNotAuthenticated);
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(nullptr, nullptr, nullptr));
}

}  // namespace
