// Runs one big-number operation per input line and prints its result, so that
// bignum_property_test.py can hold every operation against Python's integers.
//
// A line is an operation name and its arguments, separated by blanks. Numbers
// are hex byte strings, least significant byte first ("-" for no bytes); small
// values and bit counts are decimal. An operation name ending in "!" writes
// its result over its first operand, which shows whether results may alias
// operands. The answer is one line: numbers in the same hex form (as ToBytes
// writes them), small values in decimal, separated by blanks.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/BigNumber.h"

namespace {

namespace bn = Corvanth::Dunvex::BigNum;

// Frees its number when it goes out of scope, so the many early returns in Run need no cleanup.
// Copying is deleted to keep a single owner.
struct Num {
    bn::BigNumber* p = bn::New();
    Num() = default;
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    ~Num() { bn::Free(p); }
};

// Reads two digits per byte and ignores an odd last digit, so "abc" gives only ab. Text that does
// not start with a hex digit makes std::stoul throw.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    if (hex == "-")
        return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    // An empty number still prints a token, so the count of blank-separated fields in an answer
    // does not depend on the values.
    if (bytes.empty())
        return "-";
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

void Load(Num& n, const std::string& hex) {
    std::vector<std::uint8_t> bytes = FromHex(hex);
    bn::FromBytes(n.p, bytes.data(), bytes.size());
}

std::string Show(Num& n) {
    std::vector<std::uint8_t> bytes;
    bn::ToBytes(n.p, bytes, false);
    return Hex(bytes);
}

// Splits the line, loads the first argument into a and lets the first matching name do the work.
// Results go to out, which is a itself for a name ending in "!" and r otherwise.
std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    bool inPlace = !op.empty() && op.back() == '!';
    if (inPlace)
        op.pop_back();
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    // A missing argument reads as "-", so no index runs past the list. As a number that means no
    // bytes, but small() cannot parse it: std::stoul throws, nothing here catches it, and the
    // program ends.
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string("-"); };
    auto small = [&](std::size_t i) { return static_cast<std::uint32_t>(std::stoul(arg(i))); };

    Num a, b, m, r;
    // Done for every operation, even where the first argument is decimal. Decimal digits are valid
    // hex, so the load succeeds and those operations ignore a and read the argument again in their
    // own form.
    Load(a, arg(0));
    bn::BigNumber* out = inPlace ? a.p : r.p;
    // Binary operations on two loaded numbers.
    auto binary = [&](void (*f)(bn::BigNumber*, const bn::BigNumber*, const bn::BigNumber*)) {
        // Only binary operations load b here; the three-operand ones load b and m themselves.
        Load(b, arg(1));
        f(out, a.p, b.p);
        return Show(inPlace ? a : r);
    };
    // Has to pick the same number that out points to, or an in-place run would print the untouched
    // r.
    auto result = [&]() { return Show(inPlace ? a : r); };

    // The library functions are passed as plain pointers, so a function added here must have the
    // signature that binary takes. Division reports only the quotient; the remainder has its own
    // operation, "mod".
    if (op == "add")
        return binary(bn::Add);
    if (op == "sub")
        return binary(bn::Subtract);
    if (op == "mul")
        return binary(bn::Multiply);
    if (op == "div")
        return binary(bn::Divide);
    if (op == "mod")
        return binary(bn::Modulo);
    if (op == "gcd")
        return binary(bn::Gcd);
    if (op == "modinv")
        return binary(bn::ModInverse);
    if (op == "and")
        return binary(bn::And);
    if (op == "or")
        return binary(bn::Or);
    if (op == "xor")
        return binary(bn::Xor);
    if (op == "sqr") {
        bn::Square(out, a.p);
        return result();
    }
    if (op == "not") {
        bn::Not(out, a.p);
        return result();
    }
    if (op == "inc") {
        bn::Increment(out, a.p);
        return result();
    }
    if (op == "dec") {
        bn::Decrement(out, a.p);
        return result();
    }
    if (op == "addsmall") {
        bn::AddSmall(out, a.p, small(1));
        return result();
    }
    if (op == "subsmall") {
        bn::SubtractSmall(out, a.p, small(1));
        return result();
    }
    if (op == "mulsmall") {
        bn::MultiplyBySmall(out, a.p, small(1));
        return result();
    }
    // The remainder comes back apart from the quotient, so the answer has two fields: 17 divided
    // by 5 prints 03 2.
    if (op == "divsmall") {
        std::uint32_t rem = 0;
        bn::DivideBySmall(out, a.p, small(1), &rem);
        return result() + " " + std::to_string(rem);
    }
    if (op == "shl") {
        bn::ShiftLeft(out, a.p, small(1));
        return result();
    }
    if (op == "shr") {
        bn::ShiftRight(out, a.p, small(1));
        return result();
    }
    if (op == "pow") {
        bn::Pow(out, a.p, small(1));
        return result();
    }
    if (op == "modmul") {
        Load(b, arg(1));
        Load(m, arg(2));
        bn::ModMul(out, a.p, b.p, m.p);
        return result();
    }
    // The arguments are base, exponent and modulus. With "!" the result overwrites the base while
    // the other two stay separate numbers.
    if (op == "modpow") {
        Load(b, arg(1));
        Load(m, arg(2));
        bn::ModPow(out, a.p, b.p, m.p);
        return result();
    }
    if (op == "cmp") {
        Load(b, arg(1));
        return std::to_string(bn::Compare(a.p, b.p));
    }
    // The fields are the bit length, the lowest digit, and then zero, one, even and odd as 1 or 0.
    // The reader relies on this order.
    if (op == "info") {
        std::uint32_t bits = 0, low = 0;
        bn::BitLength(a.p, &bits);
        bn::GetLowDigit(a.p, &low);
        return std::to_string(bits) + " " + std::to_string(low) + " " + std::to_string(bn::IsZero(a.p)) +
               " " + std::to_string(bn::IsOne(a.p)) + " " + std::to_string(bn::IsEven(a.p)) + " " +
               std::to_string(bn::IsOdd(a.p));
    }
    if (op == "prime")
        return bn::IsProbablePrime(a.p) ? "1" : "0";
    // The result goes to r whatever the name's ending, so "!" changes nothing here. The same holds
    // for "random", "pow2", "fromdec" and "frompref".
    if (op == "findprime") {  // bits seed e
        Load(b, arg(1));
        Load(m, arg(2));
        bn::FindPrime(r.p, small(0), b.p, m.p);
        return Show(r);
    }
    // The call also updates the state in b, which is printed second so that the caller can pass it
    // to the next line and continue the sequence.
    if (op == "random") {  // limit state
        Load(b, arg(1));
        bn::Random(r.p, a.p, b.p);
        return Show(r) + " " + Show(b);
    }
    if (op == "pow2") {
        bn::SetPowerOfTwo(r.p, small(0));
        return Show(r);
    }
    if (op == "bytes") {  // the loaded bytes, the buffer form and the pointer form
        std::uint8_t buffer[8];
        std::size_t n = bn::ToBytes(a.p, buffer, sizeof buffer);
        std::size_t length = 0;
        const std::uint8_t* p = bn::ToBytes(a.p, &length);
        // The braces build byte vectors from pointer pairs, since a pointer cannot convert to a
        // byte element.
        return Show(a) + " " + Hex({buffer, buffer + n}) + " " + Hex({p, p + length});
    }
    if (op == "fixed") {  // a length
        // The 0xEE filling makes any byte that ToBytesFixed leaves unwritten visible in the
        // answer.
        std::vector<std::uint8_t> buffer(small(1), 0xEE);
        bn::ToBytesFixed(a.p, buffer.data(), buffer.size());
        return Hex(buffer);
    }
    // Prints the same number through all three text forms. The middle one has room for five digits
    // and the terminator, so longer numbers show their leading digits there.
    if (op == "todec") {
        std::string text;
        bn::ToDecimalString(a.p, text, false);
        char head[6];
        bn::ToDecimalString(a.p, head, sizeof head);
        return text + " " + head + " " + bn::ToDecimalString(a.p);
    }
    if (op == "fromdec") {
        bn::FromDecimalString(r.p, arg(0).c_str());
        return Show(r);
    }
    if (op == "topref") {
        std::vector<std::uint8_t> bytes;
        bn::ToPrefixedBytes(a.p, bytes, false);
        return Hex(bytes);
    }
    // Prints how many bytes were consumed, so input with extra bytes after the number shows where
    // reading stopped.
    if (op == "frompref") {
        std::vector<std::uint8_t> bytes = FromHex(arg(0));
        std::size_t consumed = 0;
        bn::FromPrefixedBytes(r.p, bytes.data(), bytes.size(), &consumed);
        return Show(r) + " " + std::to_string(consumed);
    }
    // An empty line or an unlisted name also gets an answer, which keeps the output lines in step
    // with the input lines.
    return "unknown";
}

}  // namespace

int main() {
    // Allowed because all input and output goes through the C++ streams; snprintf only fills a
    // local buffer.
    std::ios::sync_with_stdio(false);
    // std::cin stays tied to std::cout, so the next read flushes the last answer, and a caller can
    // send one line and wait for its reply.
    for (std::string line; std::getline(std::cin, line);)
        std::cout << Run(line) << '\n';
    return 0;
}
