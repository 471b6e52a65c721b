#include "archive/BigNumber.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "archive/FormatConstants.h"

namespace Corvanth::Dunvex::BigNum {

namespace {

using Word = std::uint32_t;
using Wide = std::uint64_t;

std::size_t Len(const BigDigits& d) {
    return d.digits.size() > d.start ? d.digits.size() - d.start : 0;
}
const Word* Ptr(const BigDigits& d) {
    return d.digits.data() + d.start;
}
Word* Ptr(BigDigits& d) {
    return d.digits.data() + d.start;
}
// The length without the zero words at the top.
std::size_t Eff(const BigDigits& d) {
    std::size_t n = Len(d);
    const Word* p = Ptr(d);
    while (n > 0 && p[n - 1] == 0)
        --n;
    return n;
}
Word At(const BigDigits& d, std::size_t i) {
    return i < Len(d) ? Ptr(d)[i] : 0;
}
void Trim(BigDigits& d) {
    while (d.digits.size() > d.start && d.digits.back() == 0)
        d.digits.pop_back();
}
void Clear(BigDigits& d) {
    d.digits.clear();
    d.start = 0;
}
// `p` must not point into `r`.
void AssignRange(BigDigits& r, const Word* p, std::size_t n) {
    r.start = 0;
    r.digits.assign(p, p + n);
}
void AssignSmall(BigDigits& r, Word v) {
    r.start = 0;
    r.digits.assign(1, v);
}
void MoveInto(BigDigits& r, BigDigits& from) {
    r.digits.swap(from.digits);
    std::swap(r.start, from.start);
}

int LeadingZeros(Word w) {
    return w == 0 ? 32 : __builtin_clz(w);
}

// Scratch numbers from a workspace's pool, given back when the scope ends.
class Scratch {
  public:
    Scratch(BigNumber& ws, int k) : ws_(ws), base_(ws.depth), k_(k) {
        if (base_ + static_cast<std::uint32_t>(k) > kTemporaries)
            std::abort();  // a nesting deeper than the pool is a fault of this file
        ws.depth += k;
        for (int i = 0; i < k; ++i)
            Clear(ws.temporaries[base_ + i]);
    }
    ~Scratch() { ws_.depth -= k_; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    BigDigits& operator[](int i) { return ws_.temporaries[base_ + i]; }

  private:
    BigNumber& ws_;
    std::uint32_t base_;
    int k_;
};

int CompareD(const BigDigits& a, const BigDigits& b) {
    std::size_t la = Eff(a), lb = Eff(b);
    if (la != lb)
        return la > lb ? 1 : -1;
    const Word* pa = Ptr(a);
    const Word* pb = Ptr(b);
    for (std::size_t i = la; i-- > 0;)
        if (pa[i] != pb[i])
            return pa[i] > pb[i] ? 1 : -1;
    return 0;
}

// The outputs below never share storage with an input.
void AddD(BigDigits& out, const BigDigits& a, const BigDigits& b) {
    std::size_t n = std::max(Len(a), Len(b));
    Clear(out);
    out.digits.resize(n);
    Wide carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide s = Wide{At(a, i)} + At(b, i) + carry;
        out.digits[i] = static_cast<Word>(s);
        carry = s >> 32;
    }
    if (carry)
        out.digits.push_back(static_cast<Word>(carry));
}

void SubD(BigDigits& out, const BigDigits& a, const BigDigits& b) {
    std::size_t n = std::max(Len(a), Len(b));
    Clear(out);
    out.digits.resize(n);
    Wide borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide s = Wide{At(a, i)} - At(b, i) - borrow;
        out.digits[i] = static_cast<Word>(s);
        borrow = s >> 63;
    }
}

void AddSmallD(BigDigits& out, const BigDigits& a, Word v) {
    std::size_t n = Len(a);
    AssignRange(out, Ptr(a), n);
    Wide carry = v;
    for (std::size_t i = 0; carry != 0; ++i) {
        if (i == out.digits.size()) {
            out.digits.push_back(static_cast<Word>(carry));
            break;
        }
        Wide s = Wide{out.digits[i]} + carry;
        out.digits[i] = static_cast<Word>(s);
        carry = s >> 32;
    }
}

void SubSmallD(BigDigits& out, const BigDigits& a, Word v) {
    std::size_t n = Len(a);
    AssignRange(out, Ptr(a), n);
    Wide borrow = v;
    for (std::size_t i = 0; borrow != 0 && i < n; ++i) {
        Wide s = Wide{out.digits[i]} - borrow;
        out.digits[i] = static_cast<Word>(s);
        borrow = (s >> 63) & 1;
    }
}

void MulSmallD(BigDigits& out, const BigDigits& a, Word v) {
    std::size_t n = Len(a);
    const Word* p = Ptr(a);
    Clear(out);
    out.digits.resize(n);
    Wide carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide t = Wide{p[i]} * v + carry;
        out.digits[i] = static_cast<Word>(t);
        carry = t >> 32;
    }
    if (carry)
        out.digits.push_back(static_cast<Word>(carry));
}

Word RemSmall(const BigDigits& a, Word v) {
    const Word* p = Ptr(a);
    Wide rem = 0;
    for (std::size_t i = Len(a); i-- > 0;)
        rem = ((rem << 32) | p[i]) % v;
    return static_cast<Word>(rem);
}

// q may be null.
Word DivSmallD(BigDigits* q, const BigDigits& a, Word v) {
    std::size_t n = Len(a);
    const Word* p = Ptr(a);
    if (q) {
        Clear(*q);
        q->digits.resize(n);
    }
    Wide rem = 0;
    for (std::size_t i = n; i-- > 0;) {
        Wide cur = (rem << 32) | p[i];
        if (q)
            q->digits[i] = static_cast<Word>(cur / v);
        rem = cur % v;
    }
    if (q)
        Trim(*q);
    return static_cast<Word>(rem);
}

void MulD(BigDigits& out, const BigDigits& a, const BigDigits& b) {
    std::size_t la = Eff(a), lb = Eff(b);
    Clear(out);
    if (la == 0 || lb == 0)
        return;
    out.digits.assign(la + lb, 0);
    const Word* pa = Ptr(a);
    const Word* pb = Ptr(b);
    Word* r = out.digits.data();
    for (std::size_t i = 0; i < la; ++i) {
        Wide carry = 0;
        Wide ai = pa[i];
        for (std::size_t j = 0; j < lb; ++j) {
            Wide t = ai * pb[j] + r[i + j] + carry;
            r[i + j] = static_cast<Word>(t);
            carry = t >> 32;
        }
        r[i + lb] = static_cast<Word>(carry);
    }
    Trim(out);
}

void SqrD(BigDigits& out, const BigDigits& a) {
    std::size_t n = Eff(a);
    Clear(out);
    if (n == 0)
        return;
    out.digits.assign(2 * n, 0);
    const Word* p = Ptr(a);
    Word* r = out.digits.data();
    // The cross products once, then doubled, then the squares on the diagonal.
    for (std::size_t i = 0; i < n; ++i) {
        Wide carry = 0;
        Wide ai = p[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            Wide t = ai * p[j] + r[i + j] + carry;
            r[i + j] = static_cast<Word>(t);
            carry = t >> 32;
        }
        r[i + n] = static_cast<Word>(carry);
    }
    Word top = 0;
    for (std::size_t i = 0; i < 2 * n; ++i) {
        Word w = r[i];
        r[i] = (w << 1) | top;
        top = w >> 31;
    }
    Wide carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide sq = Wide{p[i]} * p[i];
        Wide lo = Wide{r[2 * i]} + static_cast<Word>(sq) + carry;
        r[2 * i] = static_cast<Word>(lo);
        Wide hi = Wide{r[2 * i + 1]} + (sq >> 32) + (lo >> 32);
        r[2 * i + 1] = static_cast<Word>(hi);
        carry = hi >> 32;
    }
    Trim(out);
}

// out = the n words at p shifted left by s bits (0 to 31), in `outLength` words.
void ShiftBitsInto(BigDigits& out, const Word* p, std::size_t n, int s, std::size_t outLength) {
    Clear(out);
    out.digits.assign(outLength, 0);
    for (std::size_t i = 0; i < n; ++i) {
        out.digits[i] |= p[i] << s;
        if (s && i + 1 < outLength)
            out.digits[i + 1] |= p[i] >> (32 - s);
    }
}

void ShiftLeftD(BigDigits& out, const BigDigits& a, std::uint32_t k) {
    std::size_t n = Eff(a);
    Clear(out);
    if (n == 0)
        return;
    std::size_t words = k / 32;
    int bits = static_cast<int>(k % 32);
    out.digits.assign(n + words + 1, 0);
    const Word* p = Ptr(a);
    for (std::size_t i = 0; i < n; ++i) {
        out.digits[i + words] |= p[i] << bits;
        if (bits)
            out.digits[i + words + 1] |= p[i] >> (32 - bits);
    }
    Trim(out);
}

void ShiftRightD(BigDigits& out, const BigDigits& a, std::uint32_t k) {
    std::size_t n = Eff(a);
    std::size_t words = k / 32;
    int bits = static_cast<int>(k % 32);
    Clear(out);
    if (words >= n)
        return;
    const Word* p = Ptr(a);
    out.digits.assign(n - words, 0);
    for (std::size_t i = words; i < n; ++i) {
        Word w = p[i] >> bits;
        if (bits && i + 1 < n)
            w |= p[i + 1] << (32 - bits);
        out.digits[i - words] = w;
    }
    Trim(out);
}

// W (d + 1 words) >= B (d words)?
bool WindowAtLeast(const Word* w, const Word* b, std::size_t d) {
    if (w[d] != 0)
        return true;
    for (std::size_t i = d; i-- > 0;)
        if (w[i] != b[i])
            return w[i] > b[i];
    return true;
}

// q and r may be null; neither may share storage with a, b or each other. A
// zero divisor gives quotient 0 and the dividend as remainder.
void DivModD(BigDigits* q, BigDigits* r, const BigDigits& a, const BigDigits& b, BigNumber& ws) {
    std::size_t la = Eff(a), lb = Eff(b);
    if (la < lb || lb == 0) {
        if (r)
            AssignRange(*r, Ptr(a), la);
        if (q)
            Clear(*q);
        return;
    }
    if (lb == 1) {
        Word rem = DivSmallD(q, a, Ptr(b)[0]);
        if (r) {
            Clear(*r);
            if (rem)
                r->digits.push_back(rem);
        }
        return;
    }
    Scratch s(ws, 2);
    BigDigits& A = s[0];
    BigDigits& B = s[1];
    int shift = LeadingZeros(Ptr(b)[lb - 1]);
    ShiftBitsInto(A, Ptr(a), la, shift, la + 1);
    ShiftBitsInto(B, Ptr(b), lb, shift, lb);
    const std::size_t d = lb;
    const Word g = B.digits[d - 1];
    const std::size_t qn = la - d + 1;
    if (q) {
        Clear(*q);
        q->digits.assign(qn, 0);
    }
    Word* pa = A.digits.data();
    const Word* pb = B.digits.data();
    for (std::size_t j = qn; j-- > 0;) {
        Word* w = pa + j;  // the window: words j to j + d
        // Divided by g + 1, the estimate never exceeds the true digit.
        Wide qhat = g == 0xFFFFFFFFu ? w[d] : ((Wide{w[d]} << 32) | w[d - 1]) / (Wide{g} + 1);
        if (qhat) {
            Wide carry = 0, borrow = 0;
            for (std::size_t i = 0; i < d; ++i) {
                Wide prod = qhat * pb[i] + carry;
                carry = prod >> 32;
                Wide diff = Wide{w[i]} - static_cast<Word>(prod) - borrow;
                w[i] = static_cast<Word>(diff);
                borrow = diff >> 63;
            }
            w[d] = static_cast<Word>(Wide{w[d]} - carry - borrow);
        }
        while (WindowAtLeast(w, pb, d)) {
            ++qhat;
            Wide borrow = 0;
            for (std::size_t i = 0; i < d; ++i) {
                Wide diff = Wide{w[i]} - pb[i] - borrow;
                w[i] = static_cast<Word>(diff);
                borrow = diff >> 63;
            }
            w[d] = static_cast<Word>(Wide{w[d]} - borrow);
        }
        if (q)
            q->digits[j] = static_cast<Word>(qhat);
    }
    if (q)
        Trim(*q);
    if (r) {
        // Only the low d words can be non-zero now.
        Clear(*r);
        r->digits.assign(d, 0);
        for (std::size_t i = 0; i < d; ++i) {
            Word v = pa[i] >> shift;
            if (shift)
                v |= pa[i + 1] << (32 - shift);
            r->digits[i] = v;
        }
        Trim(*r);
    }
}

void ModD(BigDigits& out, const BigDigits& a, const BigDigits& m, BigNumber& ws) {
    DivModD(nullptr, &out, a, m, ws);
}

void ModPowD(BigDigits& out, const BigDigits& a, const BigDigits& e, const BigDigits& m, BigNumber& ws) {
    std::size_t le = Eff(e);
    if (le == 0) {
        AssignSmall(out, 1);
        return;
    }
    Scratch s(ws, 5);
    BigDigits* powers[4] = {nullptr, &s[0], &s[1], &s[2]};
    BigDigits& acc = s[3];
    BigDigits& prod = s[4];
    ModD(*powers[1], a, m, ws);
    SqrD(prod, *powers[1]);
    ModD(*powers[2], prod, m, ws);
    MulD(prod, *powers[2], *powers[1]);
    ModD(*powers[3], prod, m, ws);
    AssignSmall(acc, 1);
    const Word* pe = Ptr(e);
    for (std::size_t wi = le; wi-- > 0;) {
        Word word = pe[wi];
        int bit = 30;
        if (wi == le - 1)
            while (bit > 0 && ((word >> bit) & 3) == 0)
                bit -= 2;
        for (; bit >= 0; bit -= 2) {
            SqrD(prod, acc);
            ModD(acc, prod, m, ws);
            SqrD(prod, acc);
            ModD(acc, prod, m, ws);
            Word group = (word >> bit) & 3;
            if (group) {
                MulD(prod, acc, *powers[group]);
                ModD(acc, prod, m, ws);
            }
        }
    }
    MoveInto(out, acc);
}

void GcdD(BigDigits& out, const BigDigits& a, const BigDigits& b, BigNumber& ws) {
    Scratch s(ws, 3);
    BigDigits* x = &s[0];
    BigDigits* y = &s[1];
    BigDigits* t = &s[2];
    bool aLarger = CompareD(a, b) >= 0;
    AssignRange(*x, Ptr(aLarger ? a : b), Eff(aLarger ? a : b));
    AssignRange(*y, Ptr(aLarger ? b : a), Eff(aLarger ? b : a));
    while (Eff(*y) != 0) {
        ModD(*t, *x, *y, ws);
        std::swap(x, y);  // x = old y
        std::swap(y, t);  // y = remainder
    }
    AssignRange(out, Ptr(*x), Eff(*x));
}

bool IsSmall(const BigDigits& d, Word v) {
    std::size_t n = Eff(d);
    return v == 0 ? n == 0 : n == 1 && Ptr(d)[0] == v;
}

constexpr Word kSmallPrimes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,   61,   67,   71,
    73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151,  157,  163,  167,
    173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257,  263,  269,  271,
    277, 281, 283, 293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373,  379,  383,  389,
    397, 401, 409, 419, 421, 431, 433, 439, 443, 449, 457, 461, 463, 467, 479, 487,  491,  499,  503,
    509, 521, 523, 541, 547, 557, 563, 569, 571, 577, 587, 593, 599, 601, 607, 613,  617,  619,  631,
    641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709, 719, 727, 733, 739,  743,  751,  757,
    761, 769, 773, 787, 797, 809, 811, 821, 823, 827, 829, 839, 853, 857, 859, 863,  877,  881,  883,
    887, 907, 911, 919, 929, 937, 941, 947, 953, 967, 971, 977, 983, 991, 997, 1009, 1013, 1019, 1021,
};
static_assert(sizeof(kSmallPrimes) / sizeof(kSmallPrimes[0]) == 171);

bool IsProbablePrimeD(const BigDigits& x, BigNumber& ws) {
    std::size_t n = Eff(x);
    if (n == 0 || (Ptr(x)[0] & 1) == 0)
        return false;
    for (Word p : kSmallPrimes)
        if (RemSmall(x, p) == 0 && !IsSmall(x, p))
            return false;
    Scratch s(ws, 5);
    BigDigits& xm1 = s[0];
    BigDigits& d = s[1];
    BigDigits& y = s[2];
    BigDigits& base = s[3];
    BigDigits& prod = s[4];
    SubSmallD(xm1, x, 1);
    if (Eff(xm1) != 0) {
        std::uint32_t t = 0;
        while (((At(xm1, t / 32) >> (t % 32)) & 1) == 0)
            ++t;
        ShiftRightD(d, xm1, t);
        for (int i = 0; i < 6; ++i) {
            AssignSmall(base, kSmallPrimes[i]);
            if (CompareD(base, x) >= 0)
                break;
            ModPowD(y, base, d, x, ws);
            if (IsSmall(y, 1) || CompareD(y, xm1) == 0)
                continue;
            bool witness = true;
            for (std::uint32_t j = 1; j < t; ++j) {
                SqrD(prod, y);
                ModD(y, prod, x, ws);
                if (CompareD(y, xm1) == 0) {
                    witness = false;
                    break;
                }
                if (IsSmall(y, 1))
                    break;
            }
            if (witness)
                return false;
        }
    }
    AssignSmall(base, 2);
    ModPowD(y, base, x, x, ws);
    return IsSmall(y, 2);
}

void BytesOf(const BigDigits& d, std::vector<std::uint8_t>& out) {
    std::size_t n = Len(d);
    const Word* p = Ptr(d);
    for (std::size_t i = 0; i < n; ++i) {
        Word w = p[i];
        int count = 4;
        if (i + 1 == n)
            while (count > 0 && ((w >> (8 * (count - 1))) & 0xFF) == 0)
                --count;
        for (int b = 0; b < count; ++b)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
}

void PrefixedOf(const BigDigits& d, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> value;
    BytesOf(d, value);
    std::vector<std::uint8_t> digits;
    for (std::size_t n = value.size(); n > 0; n /= 255)
        digits.push_back(static_cast<std::uint8_t>(n % 255));
    out.insert(out.end(), digits.rbegin(), digits.rend());
    out.push_back(255);
    out.insert(out.end(), value.begin(), value.end());
}

std::size_t CopyOut(const std::vector<std::uint8_t>& from, std::uint8_t* buffer, std::size_t size) {
    std::size_t n = std::min(size, from.size());
    if (n)
        std::memcpy(buffer, from.data(), n);
    return n;
}

void DecimalOf(const BigDigits& d, BigNumber& ws, std::string& text) {
    Scratch s(ws, 2);
    BigDigits* x = &s[0];
    BigDigits* q = &s[1];
    AssignRange(*x, Ptr(d), Eff(d));
    std::size_t first = text.size();
    do {
        Word rem = DivSmallD(q, *x, 10);
        text.push_back(static_cast<char>('0' + rem));
        std::swap(x, q);
    } while (Eff(*x) != 0);
    std::reverse(text.begin() + static_cast<std::ptrdiff_t>(first), text.end());
}

// Runs `f` into a scratch number of r's pool and moves the result into r, so
// that r may also be an operand.
template <typename F>
void Into(BigNumber* r, F f) {
    Scratch s(*r, 1);
    f(s[0]);
    MoveInto(r->value, s[0]);
}

}  // namespace

BigNumber* New() {
    return new BigNumber();
}

void Free(BigNumber* number) {
    delete number;
}

void Copy(BigNumber* r, const BigNumber* a) {
    if (r != a)
        r->value = a->value;
}
void SetZero(BigNumber* r) {
    Clear(r->value);
}
void SetOne(BigNumber* r) {
    AssignSmall(r->value, 1);
}
void SetSmall(BigNumber* r, std::uint32_t v) {
    AssignSmall(r->value, v);
}
void SetPowerOfTwo(BigNumber* r, std::uint32_t k) {
    Clear(r->value);
    r->value.digits.assign(k / 32 + 1, 0);
    r->value.digits.back() = Word{1} << (k % 32);
}
void GetLowDigit(const BigNumber* a, std::uint32_t* v) {
    *v = At(a->value, 0);
}

int Compare(const BigNumber* a, const BigNumber* b) {
    return CompareD(a->value, b->value);
}
bool IsZero(const BigNumber* a) {
    return Eff(a->value) == 0;
}
bool IsOne(const BigNumber* a) {
    return IsSmall(a->value, 1);
}
bool IsEven(const BigNumber* a) {
    return (At(a->value, 0) & 1) == 0;
}
bool IsOdd(const BigNumber* a) {
    return !IsEven(a);
}
void BitLength(const BigNumber* a, std::uint32_t* n) {
    std::size_t len = Eff(a->value);
    *n =
        len == 0 ? 0 : static_cast<std::uint32_t>(32 * (len - 1) + 32 - LeadingZeros(Ptr(a->value)[len - 1]));
}

void Add(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) { AddD(out, a->value, b->value); });
}
void Subtract(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) { SubD(out, a->value, b->value); });
}
void AddSmall(BigNumber* r, const BigNumber* a, std::uint32_t v) {
    Into(r, [&](BigDigits& out) { AddSmallD(out, a->value, v); });
}
void SubtractSmall(BigNumber* r, const BigNumber* a, std::uint32_t v) {
    Into(r, [&](BigDigits& out) { SubSmallD(out, a->value, v); });
}
void Increment(BigNumber* r, const BigNumber* a) {
    AddSmall(r, a, 1);
}
void Decrement(BigNumber* r, const BigNumber* a) {
    SubtractSmall(r, a, 1);
}
void MultiplyBySmall(BigNumber* r, const BigNumber* a, std::uint32_t v) {
    Into(r, [&](BigDigits& out) { MulSmallD(out, a->value, v); });
}
void DivideBySmall(BigNumber* q, const BigNumber* a, std::uint32_t v, std::uint32_t* rem) {
    Word left = 0;
    Into(q, [&](BigDigits& out) { left = DivSmallD(&out, a->value, v); });
    if (rem)
        *rem = left;
}
void Multiply(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) { MulD(out, a->value, b->value); });
}
void Square(BigNumber* r, const BigNumber* a) {
    Into(r, [&](BigDigits& out) { SqrD(out, a->value); });
}
void Divide(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) { DivModD(&out, nullptr, a->value, b->value, *r); });
}
void Modulo(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) { ModD(out, a->value, b->value, *r); });
}
void ModMul(BigNumber* r, const BigNumber* a, const BigNumber* b, const BigNumber* m) {
    Into(r, [&](BigDigits& out) {
        Scratch s(*r, 1);
        MulD(s[0], a->value, b->value);
        ModD(out, s[0], m->value, *r);
    });
}
void Pow(BigNumber* r, const BigNumber* a, std::uint32_t v) {
    Into(r, [&](BigDigits& out) {
        if (v == 0) {
            AssignSmall(out, 1);
            return;
        }
        Scratch s(*r, 1);
        AssignRange(out, Ptr(a->value), Eff(a->value));
        for (int bit = 30 - LeadingZeros(v); bit >= 0; --bit) {
            SqrD(s[0], out);
            MoveInto(out, s[0]);
            if ((v >> bit) & 1) {
                MulD(s[0], out, a->value);
                MoveInto(out, s[0]);
            }
        }
    });
}
void ModPow(BigNumber* r, const BigNumber* a, const BigNumber* e, const BigNumber* m) {
    Into(r, [&](BigDigits& out) { ModPowD(out, a->value, e->value, m->value, *r); });
}
void Gcd(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) { GcdD(out, a->value, b->value, *r); });
}
void ModInverse(BigNumber* r, const BigNumber* a, const BigNumber* m) {
    Into(r, [&](BigDigits& out) {
        Scratch s(*r, 6);
        BigDigits* q = &s[0];
        BigDigits* sv = &s[1];
        BigDigits* x = &s[2];
        BigDigits* y = &s[3];
        BigDigits* t = &s[4];
        BigDigits* h = &s[5];
        AssignRange(*q, Ptr(a->value), Eff(a->value));
        AssignRange(*sv, Ptr(m->value), Eff(m->value));
        AssignSmall(*x, 1);
        bool positive = true;
        while (Eff(*sv) != 0) {
            DivModD(t, h, *q, *sv, *r);
            // f = x + t y, kept in t; then x = y, y = f.
            MulD(out, *t, *y);
            AddD(*t, *x, out);
            std::swap(x, y);
            std::swap(y, t);
            std::swap(q, sv);
            std::swap(sv, h);
            if (Eff(*sv) != 0)
                positive = !positive;
        }
        if (positive)
            SubD(out, m->value, *x);
        else
            AssignRange(out, Ptr(*x), Len(*x));
        Trim(out);
    });
}

void And(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) {
        std::size_t n = std::max(Len(a->value), Len(b->value));
        out.digits.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.digits[i] = At(a->value, i) & At(b->value, i);
    });
}
void Or(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) {
        std::size_t n = std::max(Len(a->value), Len(b->value));
        out.digits.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.digits[i] = At(a->value, i) | At(b->value, i);
    });
}
void Xor(BigNumber* r, const BigNumber* a, const BigNumber* b) {
    Into(r, [&](BigDigits& out) {
        std::size_t n = std::max(Len(a->value), Len(b->value));
        out.digits.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.digits[i] = At(a->value, i) ^ At(b->value, i);
    });
}
void Not(BigNumber* r, const BigNumber* a) {
    Into(r, [&](BigDigits& out) {
        std::size_t n = Len(a->value);
        out.digits.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.digits[i] = ~At(a->value, i);
    });
}
void ShiftLeft(BigNumber* r, const BigNumber* a, std::uint32_t k) {
    Into(r, [&](BigDigits& out) { ShiftLeftD(out, a->value, k); });
}
void ShiftRight(BigNumber* r, const BigNumber* a, std::uint32_t k) {
    Into(r, [&](BigDigits& out) { ShiftRightD(out, a->value, k); });
}

bool IsProbablePrime(const BigNumber* a) {
    BigNumber workspace;
    return IsProbablePrimeD(a->value, workspace);
}

void FindPrime(BigNumber* r, std::uint32_t bits, const BigNumber* seed, const BigNumber* e) {
    Into(r, [&](BigDigits& out) {
        // Three scratch numbers at most stay taken across the primality test,
        // which nests its own, the modular power's and the division's.
        Scratch s(*r, 3);
        BigDigits& low = s[0];   // 2^(bits-2)
        BigDigits& high = s[1];  // 2^bits - 2
        BigDigits& t = s[2];
        Clear(low);
        low.digits.assign((bits - 2) / 32 + 1, 0);
        low.digits.back() = Word{1} << ((bits - 2) % 32);
        ShiftLeftD(t, low, 2);
        SubSmallD(high, t, 2);
        Trim(high);
        {
            Scratch u(*r, 2);
            MulSmallD(u[0], low, 3);
            ModD(u[1], seed->value, low, *r);
            AddD(out, u[0], u[1]);
        }
        if ((At(out, 0) & 1) == 0) {
            AddSmallD(t, out, 1);
            MoveInto(out, t);
        }
        const bool anyE = IsSmall(e->value, 1);
        for (;;) {
            if (IsProbablePrimeD(out, *r)) {
                if (anyE)
                    break;
                Scratch g(*r, 2);
                SubSmallD(g[0], out, 1);
                GcdD(g[1], g[0], e->value, *r);
                if (IsSmall(g[1], 1))
                    break;
            }
            AddSmallD(t, out, 2);
            if (CompareD(t, high) > 0) {
                SubD(out, t, low);
                Trim(out);
            } else {
                MoveInto(out, t);
            }
        }
    });
}

void Random(BigNumber* r, const BigNumber* limit, BigNumber* state) {
    Wide st = Format::kRandomSeed;
    if (Len(state->value) > 1)
        st = Wide{At(state->value, 0)} | (Wide{At(state->value, 1)} << 32);
    Into(r, [&](BigDigits& out) {
        Scratch s(*r, 2);
        BigDigits& shifted = s[0];
        BigDigits& term = s[1];
        Clear(out);
        for (std::size_t i = 0, n = Eff(limit->value); i < n; ++i) {
            unsigned __int128 x = static_cast<unsigned __int128>(st) * Format::kRandomMultiplier;
            x += x >> 16;
            st = static_cast<Wide>(x);
            // result = result x 2^32 + state + state / 2^32
            ShiftLeftD(shifted, out, 32);
            Clear(term);
            term.digits = {static_cast<Word>(st), static_cast<Word>(st >> 32)};
            AddD(out, shifted, term);
            AddSmallD(shifted, out, static_cast<Word>(st >> 32));
            MoveInto(out, shifted);
        }
        ModD(shifted, out, limit->value, *r);
        MoveInto(out, shifted);
        Trim(out);
    });
    Clear(state->value);
    state->value.digits = {static_cast<Word>(st), static_cast<Word>(st >> 32)};
}

void FromBytes(BigNumber* r, const std::uint8_t* bytes, std::size_t length) {
    Clear(r->value);
    r->value.digits.assign((length + 3) / 4, 0);
    for (std::size_t i = 0; i < length; ++i)
        r->value.digits[i / 4] |= Word{bytes[i]} << (8 * (i % 4));
}

void ToBytes(BigNumber* a, std::vector<std::uint8_t>& out, bool append) {
    if (!append)
        out.clear();
    BytesOf(a->value, out);
}
std::size_t ToBytes(BigNumber* a, std::uint8_t* buffer, std::size_t size) {
    a->bytes.clear();
    BytesOf(a->value, a->bytes);
    return CopyOut(a->bytes, buffer, size);
}
const std::uint8_t* ToBytes(BigNumber* a, std::size_t* length) {
    a->bytes.clear();
    BytesOf(a->value, a->bytes);
    *length = a->bytes.size();
    return a->bytes.data();
}
void ToBytesFixed(BigNumber* a, std::uint8_t* buffer, std::size_t length) {
    std::size_t n = ToBytes(a, buffer, length);
    if (n < length)
        std::memset(buffer + n, 0, length - n);
}

void FromDecimalString(BigNumber* r, const char* text) {
    Into(r, [&](BigDigits& out) {
        Scratch s(*r, 1);
        Clear(out);
        for (const char* c = text; *c; ++c) {
            MulSmallD(s[0], out, 10);
            AddSmallD(out, s[0], static_cast<Word>(*c - '0'));
        }
    });
}
void ToDecimalString(BigNumber* a, std::string& out, bool append) {
    if (!append)
        out.clear();
    DecimalOf(a->value, *a, out);
}
std::size_t ToDecimalString(BigNumber* a, char* buffer, std::size_t size) {
    const char* text = ToDecimalString(a);
    std::size_t length = std::strlen(text);
    if (buffer && size > 0) {
        std::size_t n = std::min(length, size - 1);
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return length;
}
const char* ToDecimalString(BigNumber* a) {
    std::string text;
    DecimalOf(a->value, *a, text);
    a->bytes.assign(text.begin(), text.end());
    a->bytes.push_back(0);
    return reinterpret_cast<const char*>(a->bytes.data());
}

void FromPrefixedBytes(BigNumber* r, const std::uint8_t* bytes, std::size_t length, std::size_t* consumed) {
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i < length && bytes[i] != 255; ++i)
        n = n > length ? n : n * 255 + bytes[i];  // past the input the exact count no longer matters
    if (i < length)
        ++i;
    std::size_t take = std::min(n, length - i);
    FromBytes(r, bytes + i, take);
    if (consumed)
        *consumed = i + take;
}
void ToPrefixedBytes(BigNumber* a, std::vector<std::uint8_t>& out, bool append) {
    if (!append)
        out.clear();
    PrefixedOf(a->value, out);
}
std::size_t ToPrefixedBytes(BigNumber* a, std::uint8_t* buffer, std::size_t size) {
    a->bytes.clear();
    PrefixedOf(a->value, a->bytes);
    return CopyOut(a->bytes, buffer, size);
}
const std::uint8_t* ToPrefixedBytes(BigNumber* a, std::size_t* length) {
    a->bytes.clear();
    PrefixedOf(a->value, a->bytes);
    *length = a->bytes.size();
    return a->bytes.data();
}

}  // namespace Corvanth::Dunvex::BigNum
