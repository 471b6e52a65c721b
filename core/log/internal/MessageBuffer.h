// The storage a statement's message is collected in, as the stream buffer of
// the statement's MessageStream. Seen by Log.h so that the plain parts of a
// message (texts, characters, numbers) go into it inline. Owned by one thread's
// statement buffers; only that thread uses it.
#pragma once

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <streambuf>
#include <string>
#include <string_view>

namespace zntv::log::internal {

// The put area is the whole of `storage_`, which only grows, so a thread's
// later statements write into memory that is already there.
class MessageBuffer final : public std::streambuf {
  public:
    void Reset();
    // The message so far, up to its first NUL.
    std::string_view Text() const {
        const size_t size = static_cast<size_t>(pptr() - pbase());
        const void* nul = std::memchr(pbase(), '\0', size);
        return {pbase(), nul ? static_cast<size_t>(static_cast<const char*>(nul) - pbase()) : size};
    }

    void Append(const char* text, size_t size) {
        if (static_cast<size_t>(epptr() - pptr()) < size)
            Grow(size);
        std::memcpy(pptr(), text, size);
        if (size <= INT_MAX)
            pbump(static_cast<int>(size));
        else
            Advance(size);
    }

    // Writes an integer in decimal, straight into the storage.
    template <typename V>
    void AppendDecimal(V value) {
        constexpr size_t kMostDigits = 48;  // any integer type, with its sign
        if (static_cast<size_t>(epptr() - pptr()) < kMostDigits)
            Grow(kMostDigits);
        char* const end = std::to_chars(pptr(), pptr() + kMostDigits, value).ptr;
        pbump(static_cast<int>(end - pptr()));
    }

    // A message longer than this does not keep its storage for later statements.
    static constexpr size_t kKeptCapacity = 64 * 1024;

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        Append(text, static_cast<size_t>(count));
        return count;
    }

  private:
    static constexpr size_t kInitialSize = 256;

    // Makes room for `more` characters after those written so far.
    void Grow(size_t more);
    // pbump takes an int; a message may be longer.
    void Advance(size_t count);

    std::string storage_;
};

}  // namespace zntv::log::internal
