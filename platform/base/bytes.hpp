/*
 * Converts between text and bytes and holds secrets in move-only owners. as_bytes and as_chars
 * return views that own nothing, while to_bytes and concat copy. Both secret classes clear
 * themselves through wipe(), which their destructors call. A pointer, view or span taken from a
 * secret reaches its storage directly, so it must not outlive the owner.
 */
#pragma once
// Byte containers used across the system. Secrets live in `SecretBytes` or
// `SecretArray<N>`, which wipe their memory when released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorstine {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Overwrites memory in a way the compiler may not elide.
void secure_wipe(void* data, std::size_t size) noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { auto v = as_bytes(s); return {v.begin(), v.end()}; }
// Joins the parts in the order given; an empty part adds nothing. The result is plain Bytes, which
// is freed without wiping.
inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Constant-time comparison of two equally long byte strings; different
// lengths compare unequal.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// A fixed-size secret that wipes itself. Copying is explicit (`clone`), so a
// secret is never duplicated by accident.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(const ByteArray<N>& src) noexcept : bytes_(src) {}
  // Copies only a view of exactly N bytes; a view of another length leaves the zeros of the fill
  // in place.
  explicit SecretArray(ByteView src) noexcept {
    bytes_.fill(0);
    if (src.size() == N) std::copy(src.begin(), src.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  // The bytes sit inside the object, so a move has to copy them; without the wipe of the source
  // the secret would exist twice.
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    // Without the self-check, assigning an object to itself would wipe its own secret.
    if (this != &o) { bytes_ = o.bytes_; o.wipe(); }
    return *this;
  }
  ~SecretArray() { wipe(); }

  SecretArray clone() const noexcept { return SecretArray(bytes_); }
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  ByteView view() const noexcept { return {bytes_.data(), N}; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  const ByteArray<N>& array() const noexcept { return bytes_; }

 private:
  ByteArray<N> bytes_;
};

// A variable-length secret that wipes itself.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(ByteView src) : bytes_(src.begin(), src.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // The heap buffer itself changes hands, so no second copy arises and the source is left empty.
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    // The old buffer is wiped first because the vector's move assignment frees it without clearing
    // it.
    if (this != &o) { wipe(); bytes_ = std::move(o.bytes_); }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(view()); }
  // Zeroes the content but keeps the length: a wiped 32-byte secret still has size() 32 and
  // empty() stays false.
  void wipe() noexcept { if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  // No member resizes this vector in place: a reallocation would free the old buffer with the
  // secret still in it.
  Bytes bytes_;
};

}  // namespace halvorstine
