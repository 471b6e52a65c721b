// Archive signatures: proof that an archive is unchanged since it was signed.
//
// A signature block, "NGIS" followed by k signature bytes (least significant
// first, k = the key's modulus length), stands right after the archive's end.
// The check digests the archive's bytes (and an optional extra string) with
// SHA-1, undoes the signature with an RSA public key and compares the result
// with the padded digest. The signed range starts at the archive header: a
// user-data area before it is not covered, and nothing read from there may be
// trusted because an archive authenticates.
//
// A key whose modulus is shorter than 21 bytes (no room for the digest and the
// marker) or whose value is 0 is refused before any arithmetic: the check then
// fails as for a signature that does not verify, and signing fails.
//
// The range, buffer and key calls work on the caller's buffers and on objects
// the caller owns; a hasher or key may be used by one thread at a time. The
// calls that take an archive handle may come from any thread: each holds the
// archive's guard (a reference and its mutex) for its whole run. The last-error
// word and the thread's error record are written as LastError.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "archive/BigNumber.h"
#include "core/util/SHA1.h"

namespace Corvanth::Dunvex {

inline constexpr char kSignatureMagic[4] = {'N', 'G', 'I', 'S'};
inline constexpr std::uint32_t kSignatureDigestLength = 20;
// The shortest modulus that holds the digest and the marker byte.
inline constexpr std::uint32_t kMinimumModulusLength = kSignatureDigestLength + 1;
// The built-in key's form.
inline constexpr std::uint32_t kBuiltinModulusLength = 256;
inline constexpr std::uint32_t kBuiltinExponentLength = 4;
// The archive is streamed through one buffer of this size.
inline constexpr std::uint32_t kSignatureReadPiece = 65536;

// Result codes of an archive check.
inline constexpr std::uint32_t kSignatureUnreadable = 0;  // the archive or its block could not be read
inline constexpr std::uint32_t kSignatureNotAuthentic = 1;
inline constexpr std::uint32_t kSignatureAuthentic = 5;

// Whether a modulus can be used at all: at least 21 bytes and not 0.
bool SignatureModulusUsable(const std::uint8_t* modulus, std::uint32_t length);

// The k bytes that a valid signature of `digest` decodes to: filler bytes, the
// marker byte last, the 20 digest bytes over the first 20. k >= 21.
std::vector<std::uint8_t> PaddedDigest(const std::uint8_t digest[20], std::uint32_t k);

// An RSA key: a modulus and one exponent, both least significant byte first.
class RsaKey {
  public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    void Load(const std::uint8_t* modulus, std::uint32_t modulusLength, const std::uint8_t* exponent,
              std::uint32_t exponentLength);
    // Replaces the k bytes by their value raised to the exponent modulo the
    // modulus, zero-filled above the result's top byte.
    void Apply(std::uint8_t* bytes, std::uint32_t k);

  private:
    BigNum::BigNumber* modulus_;
    BigNum::BigNumber* exponent_;
    BigNum::BigNumber* work_;
};

// Digests everything fed to it except the last k + 4 bytes, which it keeps as
// the tail: the signature block at the end of a stream never enters the
// digest, whatever sizes the pieces come in.
class SignatureHasher {
  public:
    static SignatureHasher* Create(std::uint32_t modulusLength, std::uint32_t exponentLength);
    void Feed(const void* data, std::size_t length);
    // Checks the tail against the digest with the key and destroys the hasher
    // in every case. Fails unless the tail is full and begins with "NGIS", and
    // for a modulus that SignatureModulusUsable refuses. `modulus` holds the k
    // bytes the hasher was made for, `exponent` its exponent length.
    static bool VerifyAndDestroy(SignatureHasher* hasher, const std::uint8_t* modulus,
                                 const std::uint8_t* exponent);
    static void Destroy(SignatureHasher* hasher);

    std::uint32_t TailLength() const { return tailLength_; }
    std::uint32_t HeldBytes() const { return held_; }
    const std::uint8_t* Tail() const { return tail_.data(); }
    // The SHA-1 of what was digested so far; feeding may go on.
    Util::SHA1Digest DigestSoFar() const;

  private:
    SignatureHasher(std::uint32_t modulusLength, std::uint32_t exponentLength);
    ~SignatureHasher() = default;

    std::uint32_t modulusLength_;
    std::uint32_t exponentLength_;
    std::uint32_t held_ = 0;
    std::uint32_t tailLength_;
    std::vector<std::uint8_t> tail_;
    Util::SHA1 sha_;
};

// True when `data` ends with a valid signature block over the bytes before it.
bool VerifySignedBuffer(const void* data, std::size_t length, const std::uint8_t* modulus,
                        std::uint32_t modulusLength, const std::uint8_t* exponent,
                        std::uint32_t exponentLength);

// out = "NGIS" and the padded digest raised to the private exponent modulo the
// modulus (k + 4 bytes). False, with `out` emptied, for a refused modulus. The
// two pointers after the exponent are not used.
bool SignDigest(const std::uint8_t digest[20], const std::uint8_t* modulus, std::uint32_t modulusLength,
                const std::uint8_t* privateExponent, std::uint32_t privateExponentLength, const void* unused1,
                const void* unused2, std::vector<std::uint8_t>& out);

// Reads `length` bytes at `position`, counted from the archive's start (its
// header), into `buffer`; true only when all of them were read.
using ArchiveRangeReader = std::function<bool(std::uint64_t position, void* buffer, std::uint32_t length)>;

// The check of an archive of `archiveSize` bytes (end - start) through its
// reader, once the caller holds the archive and has ruled out what cannot be
// checked: the built-in key when neither a usable modulus nor a usable
// exponent is given (usable: pointer and length both set), else the key as
// passed; the extra string's bytes follow the archive's (null: none). Writes
// the result code when `result` is given; a not-authentic archive sets the
// last error to 1244 and posts it.
bool AuthenticateArchiveRangeEx(const ArchiveRangeReader& read, std::uint64_t archiveSize,
                                std::uint32_t* result, const std::uint8_t* modulus,
                                std::uint32_t modulusLength, const std::uint8_t* exponent,
                                std::uint32_t exponentLength, const char* extra);

// The built-in key with the extra string "". On failure the not-authenticated
// stub runs too, but the result code stays as the check wrote it: 1 for a
// tampered or foreign-signed archive, 0 for an unsigned or unreadable one.
bool AuthenticateArchiveRange(const ArchiveRangeReader& read, std::uint64_t archiveSize,
                              std::uint32_t* result);

// The check of an open archive: its signed range runs from its header to its
// end, read through its backing file's IO stack, and the block follows the
// end. The key and the extra string are as for AuthenticateArchiveRangeEx. The
// result code (when given) is 0 before anything else; false, leaving it 0, for
// an invalid handle, a directory archive (no backing file) and an archive with
// changes waiting to be written (its commit hook is set).
bool SFileAuthenticateArchiveEx(ArchiveHandle handle, std::uint32_t* result, const std::uint8_t* modulus,
                                std::uint32_t modulusLength, const std::uint8_t* exponent,
                                std::uint32_t exponentLength, const char* extra);

// The built-in key with the extra string "". On failure the not-authenticated
// stub runs too, with the result code kept as the check wrote it.
bool SFileAuthenticateArchive(ArchiveHandle handle, std::uint32_t* result);

// Always false: the result code becomes 0 when given, the last error 1244,
// and 1244 is posted. The first two arguments are not used.
bool SFileAuthenticateArchiveCrypto(const void* unused1, const void* unused2, std::uint32_t* result);

// Key material a signing tool keeps with an open archive. Nothing in the
// library reads it; destroying it clears every byte before the storage goes.
class WipedBytes {
  public:
    explicit WipedBytes(std::size_t inlineRoom) : inlineRoom_(inlineRoom) {}
    ~WipedBytes();
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    void Assign(const std::uint8_t* data, std::size_t length);
    void Wipe();
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }

  private:
    std::size_t inlineRoom_;
    std::vector<std::uint8_t> bytes_;  // at least inlineRoom_ long once used
    std::size_t size_ = 0;
};

struct ArchiveSigningParameters {
    // Sized like a public exponent, a modulus and a private exponent of the
    // built-in key's form; they hold the caller's first, second and third
    // string.
    WipedBytes first{4};
    WipedBytes second{256};
    WipedBytes third{256};
    std::string name;
};

// The record side of SetArchiveSigningParameters, on the archive record's
// slot (null until the first call): creates the parameters on first use and
// replaces the three strings and the name.
void StoreArchiveSigningParameters(void*& slot, const std::uint8_t* first, std::uint32_t firstLength,
                                   const std::uint8_t* second, std::uint32_t secondLength,
                                   const std::uint8_t* third, std::uint32_t thirdLength, const char* name);

// Keeps copies of the three strings and the name with the open archive,
// replacing those of an earlier call; false for an invalid handle. Closing an
// archive that holds them reports false.
bool SetArchiveSigningParameters(ArchiveHandle handle, const std::uint8_t* first, std::uint32_t firstLength,
                                 const std::uint8_t* second, std::uint32_t secondLength,
                                 const std::uint8_t* third, std::uint32_t thirdLength, const char* name);

// The teardown's part (its hook takes this function): wipes and frees what
// StoreArchiveSigningParameters made; null is ignored.
void FreeArchiveSigningParameters(void* parameters);

}  // namespace Corvanth::Dunvex
