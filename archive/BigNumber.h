// The archive library's arbitrary-precision arithmetic on non-negative integers:
// enough for the signature check (loading bytes, the modular power, writing
// bytes back) and for making keys (primes, inverses, random numbers).
//
// A `BigNumber` owns its digits, a pool of sixteen scratch numbers and a byte
// vector that holds the last conversion to bytes or text. An operation takes the
// scratch it needs from the pool of its result object and gives it back before
// it returns, so a long computation allocates only when a digit array grows.
// Results may be any of the operands. Preconditions (a >= b for Subtract, a
// non-zero divisor or modulus) are the caller's: nothing here reports errors.
//
// `ModPow` is not constant-time and `Random`/`FindPrime` are not a
// cryptographic generator: none of this may make or hold real secret keys.
// A number may be used by one thread at a time; distinct numbers are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvanth::Dunvex::BigNum {

// A value: the words from `start` to the end of `digits`, least significant
// first. Words below `start` lie outside the value (a division window).
struct BigDigits {
    std::vector<std::uint32_t> digits;
    std::uint32_t start = 0;
};

inline constexpr int kTemporaries = 16;

struct BigNumber {
    BigDigits value;
    BigDigits temporaries[kTemporaries];
    std::uint32_t depth = 0;          // index of the first free temporary
    std::vector<std::uint8_t> bytes;  // the last conversion's output
};

// A zeroed number with an empty pool; Free takes null.
BigNumber* New();
void Free(BigNumber* number);

void Copy(BigNumber* r, const BigNumber* a);
void SetZero(BigNumber* r);
void SetOne(BigNumber* r);
void SetSmall(BigNumber* r, std::uint32_t v);
void SetPowerOfTwo(BigNumber* r, std::uint32_t k);
void GetLowDigit(const BigNumber* a, std::uint32_t* v);

// 1 when a > b, -1 when a < b, 0 when equal.
int Compare(const BigNumber* a, const BigNumber* b);
bool IsZero(const BigNumber* a);
bool IsOne(const BigNumber* a);
bool IsEven(const BigNumber* a);  // zero counts as even
bool IsOdd(const BigNumber* a);
void BitLength(const BigNumber* a, std::uint32_t* n);

void Add(BigNumber* r, const BigNumber* a, const BigNumber* b);
void Subtract(BigNumber* r, const BigNumber* a, const BigNumber* b);
void AddSmall(BigNumber* r, const BigNumber* a, std::uint32_t v);
void SubtractSmall(BigNumber* r, const BigNumber* a, std::uint32_t v);
void Increment(BigNumber* r, const BigNumber* a);
void Decrement(BigNumber* r, const BigNumber* a);
void MultiplyBySmall(BigNumber* r, const BigNumber* a, std::uint32_t v);
void DivideBySmall(BigNumber* q, const BigNumber* a, std::uint32_t v, std::uint32_t* rem);
void Multiply(BigNumber* r, const BigNumber* a, const BigNumber* b);
void Square(BigNumber* r, const BigNumber* a);
void Divide(BigNumber* r, const BigNumber* a, const BigNumber* b);
void Modulo(BigNumber* r, const BigNumber* a, const BigNumber* b);
void ModMul(BigNumber* r, const BigNumber* a, const BigNumber* b, const BigNumber* m);
void Pow(BigNumber* r, const BigNumber* a, std::uint32_t v);
// Exponent 0 gives 1, whatever the modulus (also 1).
void ModPow(BigNumber* r, const BigNumber* a, const BigNumber* e, const BigNumber* m);
void Gcd(BigNumber* r, const BigNumber* a, const BigNumber* b);
// For gcd(a, m) = 1.
void ModInverse(BigNumber* r, const BigNumber* a, const BigNumber* m);

// Word by word over the longer operand, missing words read as 0; Not
// complements each word of a's digit range.
void And(BigNumber* r, const BigNumber* a, const BigNumber* b);
void Or(BigNumber* r, const BigNumber* a, const BigNumber* b);
void Xor(BigNumber* r, const BigNumber* a, const BigNumber* b);
void Not(BigNumber* r, const BigNumber* a);
void ShiftLeft(BigNumber* r, const BigNumber* a, std::uint32_t k);
void ShiftRight(BigNumber* r, const BigNumber* a, std::uint32_t k);

// Trial division by the odd primes up to 1021, Miller-Rabin with the bases 3
// to 17, then a Fermat test to base 2. 0, 1 and every even number (also 2)
// are reported not prime.
bool IsProbablePrime(const BigNumber* a);
// The first candidate from 3 x 2^(bits-2) + (seed mod 2^(bits-2)), made odd and
// stepping by 2 within [3 x 2^(bits-2), 2^bits - 2], that is prime and (unless
// e = 1) has gcd(candidate - 1, e) = 1. bits >= 3.
void FindPrime(BigNumber* r, std::uint32_t bits, const BigNumber* seed, const BigNumber* e);
// A number below `limit` (non-zero), one generator step per word of the limit;
// `state` carries the 64-bit generator state between calls and starts from the
// default seed when it holds at most one word.
void Random(BigNumber* r, const BigNumber* limit, BigNumber* state);

// Bytes least significant first.
void FromBytes(BigNumber* r, const std::uint8_t* bytes, std::size_t length);
// Every byte of the digit range, leaving out only the zero bytes at the top of
// the highest word (a zero without words gives no bytes).
void ToBytes(BigNumber* a, std::vector<std::uint8_t>& out, bool append);
// At most `size` bytes; answers how many were written.
std::size_t ToBytes(BigNumber* a, std::uint8_t* buffer, std::size_t size);
// The object's byte vector, valid until its next conversion.
const std::uint8_t* ToBytes(BigNumber* a, std::size_t* length);
// Exactly `length` bytes: cut at length, zero-filled above the value.
void ToBytesFixed(BigNumber* a, std::uint8_t* buffer, std::size_t length);

// No validation: each character adds (character - '0') after a times ten.
void FromDecimalString(BigNumber* r, const char* text);
void ToDecimalString(BigNumber* a, std::string& out, bool append);
// At most size - 1 characters and a NUL; a null buffer only converts. Answers
// the length of the whole text.
std::size_t ToDecimalString(BigNumber* a, char* buffer, std::size_t size);
const char* ToDecimalString(BigNumber* a);

// The byte length as base-255 digits (most significant first), the byte 255,
// then the bytes as ToBytes writes them.
void FromPrefixedBytes(BigNumber* r, const std::uint8_t* bytes, std::size_t length, std::size_t* consumed);
void ToPrefixedBytes(BigNumber* a, std::vector<std::uint8_t>& out, bool append);
std::size_t ToPrefixedBytes(BigNumber* a, std::uint8_t* buffer, std::size_t size);
const std::uint8_t* ToPrefixedBytes(BigNumber* a, std::size_t* length);

}  // namespace Corvanth::Dunvex::BigNum
