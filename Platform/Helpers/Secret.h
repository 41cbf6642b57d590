#pragma once
// Secrets inside the helpers: bytes that are zeroed before their memory is
// given back, a locked (never swapped) buffer for a parked secret, and the
// small JSON and Base64 readers that parse a secret without leaving copies.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Helpers {

void wipe(void* data, std::size_t size);
void wipe(std::string& text); // its whole capacity

template <class T> struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    template <class U> ZeroingAllocator(const ZeroingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const ZeroingAllocator<U>&) const { return true; }
};

// No small-buffer storage: every byte lives in memory the allocator zeroes.
using SecretBytes = std::vector<char, ZeroingAllocator<char>>;
inline std::string_view view(const SecretBytes& b) { return {b.data(), b.size()}; }

// A fixed-size buffer locked into memory (mlock), zeroed on clear and at its end.
class LockedBuffer {
public:
    explicit LockedBuffer(std::size_t capacity);
    ~LockedBuffer();
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;
    bool locked() const { return locked_; }
    bool assign(std::string_view bytes); // false when it does not fit
    void clear();
    bool empty() const { return size_ == 0; }
    std::string_view bytes() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0, size_ = 0, mapped_ = 0;
    bool locked_ = false;
};

// One JSON object whose members are strings or Booleans (anything else, and
// anything after the object, refuses the text). Strings are decoded into
// zeroing storage; the last member of a name wins.
struct FlatValue {
    bool isString = false;
    bool boolean = false;
    SecretBytes text;
};
std::optional<std::map<std::string, FlatValue>> parseFlatObject(std::string_view text);
// A JSON string literal of the bytes (quotes included), appended.
void appendJsonString(SecretBytes& out, std::string_view bytes);

std::optional<SecretBytes> base64Decode(std::string_view text);
void base64Append(SecretBytes& out, std::string_view bytes);

} // namespace Platform::Helpers
