/*
 * Signs and checks archives with RSA over a padded SHA-1 digest, and keeps signing key material
 * with an open archive. A check streams the archive, then the extra string, then the signature
 * block into one SignatureHasher; the order matters because the hasher takes whatever came last as
 * the block. Verification applies the key to that tail through RsaKey and compares the outcome
 * with PaddedDigest. Signing uses the same two helpers, so both sides agree on the layout. The
 * handle calls take the lock and work out the byte range before they pass on to the range check.
 */
#include "archive/ArchiveSignature.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/ArchiveGlobals.h"
#include "archive/FormatConstants.h"
#include "archive/IOStack.h"
#include "archive/LastError.h"
#include "core/debug/ThreadErrorState.h"

namespace Corvanth::Dunvex {

namespace {

// Stores through a volatile pointer, so the compiler cannot drop the clearing
// of memory that is about to be freed.
void WipeMemory(void* p, std::size_t n) {
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

void PostNotAuthenticated(const char* message) {
    SFileSetLastError(kErrorNotAuthenticated);
    Debug::PostError(static_cast<std::int32_t>(kErrorNotAuthenticated), message, kPostSeverity);
}

// The built-in check's failure also runs the not-authenticated stub, which
// still posts its error; it is not handed the caller's result word, so that
// "read and not authentic" never turns into "could not be read".
bool WithStubOnFailure(bool authentic) {
    if (!authentic)
        SFileAuthenticateArchiveCrypto(nullptr, nullptr, nullptr);
    return authentic;
}

}  // namespace

bool SignatureModulusUsable(const std::uint8_t* modulus, std::uint32_t length) {
    // The upper bound keeps k + 4, the length of the hasher's tail, within 32 bits.
    if (modulus == nullptr || length < kMinimumModulusLength || length > UINT32_MAX - sizeof kSignatureMagic)
        return false;
    return std::any_of(modulus, modulus + length, [](std::uint8_t b) { return b != 0; });
}

// For k = 256 the digest fills bytes 0 to 19, filler bytes 20 to 254, and the marker is byte 255,
// the most significant one. A k below 21 would let the digest copy reach the marker or run past
// the buffer, so callers check the modulus first.
std::vector<std::uint8_t> PaddedDigest(const std::uint8_t digest[20], std::uint32_t k) {
    std::vector<std::uint8_t> padded(k, Format::kDigestFiller);
    padded[k - 1] = Format::kDigestMarker;
    std::memcpy(padded.data(), digest, kSignatureDigestLength);
    return padded;
}

RsaKey::RsaKey() : modulus_(BigNum::New()), exponent_(BigNum::New()), work_(BigNum::New()) {}

RsaKey::~RsaKey() {
    BigNum::Free(modulus_);
    BigNum::Free(exponent_);
    BigNum::Free(work_);
}

void RsaKey::Load(const std::uint8_t* modulus, std::uint32_t modulusLength, const std::uint8_t* exponent,
                  std::uint32_t exponentLength) {
    BigNum::FromBytes(modulus_, modulus, modulus ? modulusLength : 0);
    BigNum::FromBytes(exponent_, exponent, exponent ? exponentLength : 0);
}

// Works in place and serves both directions; only the loaded exponent differs. With a toy modulus
// of 33, the value 7 raised to 3 gives 13, and 13 raised to 7 gives 7 again. The key numbers stay
// untouched because the arithmetic runs in work_, so one Load can serve several calls.
void RsaKey::Apply(std::uint8_t* bytes, std::uint32_t k) {
    BigNum::FromBytes(work_, bytes, k);
    BigNum::ModPow(work_, work_, exponent_, modulus_);
    BigNum::ToBytesFixed(work_, bytes, k);
}

// tail_ takes its size from tailLength_, and members are initialised in the order of their
// declaration, so the class must keep tailLength_ declared before tail_.
SignatureHasher::SignatureHasher(std::uint32_t modulusLength, std::uint32_t exponentLength)
    : modulusLength_(modulusLength),
      exponentLength_(exponentLength),
      tailLength_(modulusLength + static_cast<std::uint32_t>(sizeof kSignatureMagic)),
      tail_(tailLength_, 0) {
    Util::SHA1::Init(sha_);
}

SignatureHasher* SignatureHasher::Create(std::uint32_t modulusLength, std::uint32_t exponentLength) {
    // A length whose tail would not fit the 32-bit count gets no tail room; the
    // check refuses such a modulus anyway.
    if (modulusLength > UINT32_MAX - sizeof kSignatureMagic)
        modulusLength = 0;
    // A length replaced by 0 above is also the k that VerifyAndDestroy later reads, so it refuses
    // the modulus there whatever bytes the caller passes.
    return new SignatureHasher(modulusLength, exponentLength);
}

// The destructor is private, so owners outside the class free a hasher through here, for instance
// as the deleter of a unique_ptr.
void SignatureHasher::Destroy(SignatureHasher* hasher) {
    delete hasher;
}

void SignatureHasher::Feed(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::size_t t = tailLength_;
    if (length < t) {
        // Only the oldest held bytes that no longer fit are digested. With a tail of 260, 200
        // bytes held and 100 arriving, 40 go to the digest, 160 move to the front and the new 100
        // fill it up again. The spill never exceeds held_, because length is below t here.
        if (held_ + length > t) {
            std::size_t spill = held_ + length - t;
            Util::SHA1::Update(sha_, tail_.data(), spill);
            std::memmove(tail_.data(), tail_.data() + spill, held_ - spill);
            held_ -= static_cast<std::uint32_t>(spill);
        }
        if (length)
            std::memcpy(tail_.data() + held_, bytes, length);
        held_ += static_cast<std::uint32_t>(length);
        return;
    }
    // A piece at least as long as the tail pushes out everything held. The held bytes are older in
    // the stream, so they must enter the digest before the front of the new piece.
    Util::SHA1::Update(sha_, tail_.data(), held_);
    Util::SHA1::Update(sha_, bytes, length - t);
    if (t)
        std::memcpy(tail_.data(), bytes + (length - t), t);
    held_ = static_cast<std::uint32_t>(t);
}

Util::SHA1Digest SignatureHasher::DigestSoFar() const {
    // Finishing a digest changes its state, so a copy is finished and the running one can take
    // more data.
    Util::SHA1 copy = sha_;
    Util::SHA1Digest digest;
    Util::SHA1::Final(copy, digest.data());
    return digest;
}

bool SignatureHasher::VerifyAndDestroy(SignatureHasher* hasher, const std::uint8_t* modulus,
                                       const std::uint8_t* exponent) {
    // Takes ownership at once, so each early return below also frees the hasher; the caller must
    // not touch it after this call.
    std::unique_ptr<SignatureHasher, void (*)(SignatureHasher*)> h(hasher, &SignatureHasher::Destroy);
    const std::uint32_t k = h->modulusLength_;
    if (h->held_ != h->tailLength_ ||
        std::memcmp(h->tail_.data(), kSignatureMagic, sizeof kSignatureMagic) != 0)
        return false;
    // Must come before PaddedDigest, which relies on k being at least 21.
    if (!SignatureModulusUsable(modulus, k))
        return false;
    Util::SHA1Digest digest;
    Util::SHA1::Final(h->sha_, digest.data());
    std::vector<std::uint8_t> padded = PaddedDigest(digest.data(), k);
    RsaKey key;
    key.Load(modulus, k, exponent, h->exponentLength_);
    std::vector<std::uint8_t> signature(h->tail_.begin() + sizeof kSignatureMagic, h->tail_.end());
    key.Apply(signature.data(), k);
    // Both vectors hold k bytes, so the comparison covers filler and marker as well as the digest.
    return signature == padded;
}

bool VerifySignedBuffer(const void* data, std::size_t length, const std::uint8_t* modulus,
                        std::uint32_t modulusLength, const std::uint8_t* exponent,
                        std::uint32_t exponentLength) {
    if (!SignatureModulusUsable(modulus, modulusLength))
        return false;
    SignatureHasher* hasher = SignatureHasher::Create(modulusLength, exponentLength);
    // A buffer shorter than k + 4 bytes never fills the tail and fails the check. One of exactly k
    // + 4 bytes is a signature over no data.
    hasher->Feed(data, length);
    return SignatureHasher::VerifyAndDestroy(hasher, modulus, exponent);
}

bool SignDigest(const std::uint8_t digest[20], const std::uint8_t* modulus, std::uint32_t modulusLength,
                const std::uint8_t* privateExponent, std::uint32_t privateExponentLength, const void*,
                const void*, std::vector<std::uint8_t>& out) {
    // Cleared before the modulus check, so a refused key cannot leave an earlier signature in the
    // caller's vector.
    out.clear();
    if (!SignatureModulusUsable(modulus, modulusLength))
        return false;
    std::vector<std::uint8_t> block = PaddedDigest(digest, modulusLength);
    RsaKey key;
    key.Load(modulus, modulusLength, privateExponent, privateExponentLength);
    key.Apply(block.data(), modulusLength);
    out.assign(kSignatureMagic, kSignatureMagic + sizeof kSignatureMagic);
    out.insert(out.end(), block.begin(), block.end());
    return true;
}

bool AuthenticateArchiveRangeEx(const ArchiveRangeReader& read, std::uint64_t archiveSize,
                                std::uint32_t* result, const std::uint8_t* modulus,
                                std::uint32_t modulusLength, const std::uint8_t* exponent,
                                std::uint32_t exponentLength, const char* extra) {
    // A pointer with length 0 counts as not given. The built-in key steps in only when both halves
    // are missing, so an exponent passed without a modulus is refused below instead of being
    // paired with the built-in modulus.
    const bool modulusGiven = modulus != nullptr && modulusLength != 0;
    const bool exponentGiven = exponent != nullptr && exponentLength != 0;
    if (!modulusGiven && !exponentGiven) {
        modulus = Format::kBuiltinModulus;
        modulusLength = kBuiltinModulusLength;
        exponent = Format::kBuiltinExponent;
        exponentLength = kBuiltinExponentLength;
    }
    // A missing half is used as passed: as no bytes.
    if (modulus == nullptr)
        modulusLength = 0;
    if (exponent == nullptr)
        exponentLength = 0;
    if (result)
        *result = kSignatureUnreadable;

    // A short or zero modulus would make every archive pass (or reach a
    // division by zero): refuse it as a signature that does not verify.
    if (!SignatureModulusUsable(modulus, modulusLength)) {
        if (result)
            *result = kSignatureNotAuthentic;
        PostNotAuthenticated("SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
        return false;
    }

    std::unique_ptr<SignatureHasher, void (*)(SignatureHasher*)> hasher(
        SignatureHasher::Create(modulusLength, exponentLength), &SignatureHasher::Destroy);
    std::vector<std::uint8_t> buffer(kSignatureReadPiece);
    // A failed piece ends the loop: the digest then covers fewer bytes and the
    // comparison fails.
    for (std::uint64_t at = 0; at < archiveSize;) {
        // The minimum is taken in 64 bits, so the cast cannot lose bits. An archive of 150000
        // bytes is read as 65536, 65536 and 18928.
        auto piece =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kSignatureReadPiece, archiveSize - at));
        if (!read(at, buffer.data(), piece))
            break;
        hasher->Feed(buffer.data(), piece);
        at += piece;
    }
    if (extra)
        hasher->Feed(extra, std::strlen(extra));

    // The block is exactly one tail long, 260 bytes for the built-in key. Feeding it pushes all
    // archive and extra bytes still held into the digest and leaves only the block in the tail. If
    // it cannot be read, the result code stays at unreadable.
    std::vector<std::uint8_t> block(hasher->TailLength());
    if (!read(archiveSize, block.data(), static_cast<std::uint32_t>(block.size())))
        return false;
    hasher->Feed(block.data(), block.size());

    // release() gives up ownership first, since VerifyAndDestroy deletes the hasher itself and a
    // second delete would follow otherwise.
    if (SignatureHasher::VerifyAndDestroy(hasher.release(), modulus, exponent)) {
        if (result)
            *result = kSignatureAuthentic;
        return true;
    }
    if (result)
        *result = kSignatureNotAuthentic;
    PostNotAuthenticated("SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

bool AuthenticateArchiveRange(const ArchiveRangeReader& read, std::uint64_t archiveSize,
                              std::uint32_t* result) {
    return WithStubOnFailure(
        AuthenticateArchiveRangeEx(read, archiveSize, result, nullptr, 0, nullptr, 0, ""));
}

bool SFileAuthenticateArchiveEx(ArchiveHandle handle, std::uint32_t* result, const std::uint8_t* modulus,
                                std::uint32_t modulusLength, const std::uint8_t* exponent,
                                std::uint32_t exponentLength, const char* extra) {
    if (result)
        *result = kSignatureUnreadable;
    ArchiveLock guard(handle);
    DvxArchive* archive = guard.archive();
    if (archive == nullptr)
        return false;
    // The bytes on disk of an archive with unwritten changes are not what a
    // signature could vouch for.
    ArchiveFileRecord* record = GetArchiveFileRecord(archive);
    if (record == nullptr || archive->closeHook != nullptr)
        return false;
    // The record's stack adds the archive's start, so positions count from the header.
    const ArchiveRangeReader read = [record](std::uint64_t position, void* buffer, std::uint32_t length) {
        std::uint32_t got = 0;
        // A short read counts as a failure, so stale buffer bytes never reach the digest.
        return ReadFileRecordAt(record, buffer, position, length, &got) && got == length;
    };
    // An end at or before the start gives size 0, where the unsigned subtraction would otherwise
    // wrap to a huge range.
    const std::uint64_t size =
        archive->archiveEnd > archive->archiveOffset ? archive->archiveEnd - archive->archiveOffset : 0;
    return AuthenticateArchiveRangeEx(read, size, result, modulus, modulusLength, exponent, exponentLength,
                                      extra);
}

bool SFileAuthenticateArchive(ArchiveHandle handle, std::uint32_t* result) {
    // The wrapper sees only the bool, so an invalid handle or pending changes also end with last
    // error 1244 here. The body of the Ex call posts that error only for a refused modulus or a
    // failed comparison.
    return WithStubOnFailure(SFileAuthenticateArchiveEx(handle, result, nullptr, 0, nullptr, 0, ""));
}

bool SFileAuthenticateArchiveCrypto(const void*, const void*, std::uint32_t* result) {
    if (result)
        *result = kSignatureUnreadable;
    PostNotAuthenticated("SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

WipedBytes::~WipedBytes() {
    Wipe();
}

void WipedBytes::Wipe() {
    // Clears the whole storage, not just size_ bytes, and keeps it allocated for the next Assign.
    if (!bytes_.empty())
        WipeMemory(bytes_.data(), bytes_.size());
    size_ = 0;
}

void WipedBytes::Assign(const std::uint8_t* data, std::size_t length) {
    // Wiping first means a shorter string leaves no end of the longer one behind. It also means
    // data must not point into this object's own bytes.
    Wipe();
    if (data == nullptr)
        length = 0;
    // With an inline room of 4, storing 3 bytes allocates 4, storing 6 then allocates 6, and
    // storing 2 after that reuses the 6.
    if (length > bytes_.size() || bytes_.empty()) {
        // The old storage is already clear; the new one is made before it goes.
        std::vector<std::uint8_t> room(std::max(length, inlineRoom_), 0);
        bytes_.swap(room);
    }
    if (length)
        std::memcpy(bytes_.data(), data, length);
    size_ = length;
}

void StoreArchiveSigningParameters(void*& slot, const std::uint8_t* first, std::uint32_t firstLength,
                                   const std::uint8_t* second, std::uint32_t secondLength,
                                   const std::uint8_t* third, std::uint32_t thirdLength, const char* name) {
    if (slot == nullptr)
        slot = new ArchiveSigningParameters();
    auto* parameters = static_cast<ArchiveSigningParameters*>(slot);
    parameters->first.Assign(first, firstLength);
    parameters->second.Assign(second, secondLength);
    parameters->third.Assign(third, thirdLength);
    parameters->name = name ? name : "";
}

bool SetArchiveSigningParameters(ArchiveHandle handle, const std::uint8_t* first, std::uint32_t firstLength,
                                 const std::uint8_t* second, std::uint32_t secondLength,
                                 const std::uint8_t* third, std::uint32_t thirdLength, const char* name) {
    // Installed once, before any archive holds parameters for the teardown to free.
    static const bool hookInstalled = [] {
        // The initialiser of a static local runs once, and other threads making their first call
        // wait for it, so none stores parameters before the hook is set. It runs even when the
        // handle proves invalid.
        GetArchiveTeardownHooks().destroySigningParameters = FreeArchiveSigningParameters;
        return true;
    }();
    (void)hookInstalled;
    ArchiveLock guard(handle);
    DvxArchive* archive = guard.archive();
    if (archive == nullptr)
        return false;
    StoreArchiveSigningParameters(archive->signingParameters, first, firstLength, second, secondLength, third,
                                  thirdLength, name);
    return true;
}

void FreeArchiveSigningParameters(void* parameters) {
    // The slot is untyped, so the pointer must be one that StoreArchiveSigningParameters made; the
    // cast lets delete run the members' destructors.
    auto* p = static_cast<ArchiveSigningParameters*>(parameters);
    if (p == nullptr)
        return;
    p->first.Wipe();
    p->second.Wipe();
    p->third.Wipe();
    delete p;
}

}  // namespace Corvanth::Dunvex
