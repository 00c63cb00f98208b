/*
 * Writes and reads the binary encoding of the protocol's messages. Writing appends to a buffer,
 * while reading moves a cursor that checks bounds before each access and stops for good at the
 * first fault. Length-prefixed vectors are read through sub-readers that have their own cursor and
 * error but draw on one shared memory budget.
 */
#include "platform/mls/tls_codec.hpp"

namespace halvorstine::mls {

void TlsWriter::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}
void TlsWriter::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
void TlsWriter::u64(std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
// The top two bits hold the size code and the rest the value: 37 becomes 25, 300 (0x12c) becomes
// 41 2c, and 16384 becomes 80 00 40 00. The last branch writes a prefix that TlsReader::varint
// refuses.
void TlsWriter::varint(std::uint64_t v) {
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v < 0x40000000) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    // Nothing the group sends comes near 1 GiB; a larger length is a bug.
    u32(0xffffffffu);
  }
}

namespace {
std::size_t initial_budget(std::size_t input) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  // Testing by division avoids overflow in the product below; an input too large for the formula
  // gets the maximum. For 2 MiB of input the budget is 1 MiB + 4 * 2 MiB = 9 MiB.
  if (input > (kMax - TlsReader::kBudgetFloor) / TlsReader::kBudgetFactor) return kMax;
  return TlsReader::kBudgetFloor + input * TlsReader::kBudgetFactor;
}
}  // namespace

TlsReader::TlsReader(ByteView data) : data_(data), budget_(std::make_shared<std::size_t>(initial_budget(data.size()))) {}

bool TlsReader::charge(std::size_t bytes) {
  if (failed_) return false;
  // The budget is set to zero on failure, so other readers that share it also fail at their next
  // charge above zero, even though their own error state is untouched.
  if (bytes > *budget_) {
    fail("decoded structure needs more memory than its input justifies at offset " + std::to_string(pos_));
    *budget_ = 0;
    return false;
  }
  *budget_ -= bytes;
  return true;
}

bool TlsReader::expect_count(std::uint64_t count, std::size_t min_element_bytes, std::uint64_t max_count,
                             const char* what) {
  if (failed_) return false;
  if (count > max_count) {
    fail(std::string(what) + ": " + std::to_string(count) + " is more than " + std::to_string(max_count));
    return false;
  }
  // Dividing avoids overflow from a huge count. With 39 bytes left and elements of at least 4
  // bytes, 39 / 4 = 9, so a count of 10 is refused.
  if (min_element_bytes > 0 && count > remaining() / min_element_bytes) {
    fail(std::string(what) + ": " + std::to_string(count) + " elements cannot fit in " +
         std::to_string(remaining()) + " bytes");
    return false;
  }
  return true;
}

void TlsReader::fail(std::string why) {
  // Later faults are often only results of the first one, so the first message stays.
  if (!failed_) {
    failed_ = true;
    error_ = std::move(why);
  }
}
bool TlsReader::need(std::size_t n) {
  if (failed_) return false;
  // Since pos_ never passes the end, the subtraction cannot wrap, whereas pos_ + n could for a
  // large n.
  if (data_.size() - pos_ < n) {
    fail("unexpected end of data at offset " + std::to_string(pos_));
    return false;
  }
  return true;
}
std::uint8_t TlsReader::u8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}
std::uint16_t TlsReader::u16() {
  if (!need(2)) return 0;
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}
std::uint32_t TlsReader::u32() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_++];
  return v;
}
std::uint64_t TlsReader::u64() {
  if (!need(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_++];
  return v;
}
Bytes TlsReader::raw(std::size_t n) {
  if (!need(n)) return {};
  // The charge comes before the copy, so a refused string is never allocated. Empty strings cost
  // nothing.
  if (n > 0 && !charge(n + kAllocationOverhead)) return {};
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}
std::uint64_t TlsReader::varint() {
  if (!need(1)) return 0;
  // The top two bits give the size as a power of two: 0, 1 and 2 mean 1, 2 and 4 bytes, and 3 is
  // invalid.
  const std::uint8_t prefix = data_[pos_] >> 6;
  if (prefix == 3) {
    fail("invalid length prefix at offset " + std::to_string(pos_));
    return 0;
  }
  const std::size_t size = std::size_t{1} << prefix;
  if (!need(size)) return 0;
  std::uint64_t v = data_[pos_] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) v = v << 8 | data_[pos_ + i];
  // The bytes 40 25 hold 37, which fits in one byte, so they are refused. The cursor moves only
  // after this check, which makes the reported offset that of the prefix.
  const bool minimal = size == 1 || (size == 2 && v >= 0x40) || (size == 4 && v >= 0x4000);
  if (!minimal) {
    fail("length not in its shortest form at offset " + std::to_string(pos_));
    return 0;
  }
  pos_ += size;
  return v;
}
Bytes TlsReader::opaque() {
  auto n = varint();
  if (!ok()) return {};
  // The length is compared while still 64 bits wide, before it is narrowed to size_t.
  if (n > remaining()) {
    fail("length " + std::to_string(n) + " beyond the data at offset " + std::to_string(pos_));
    return {};
  }
  return raw(static_cast<std::size_t>(n));
}
// On failure it returns an already failed reader with the same error, so loops over it end at
// once. On success the outer cursor skips the whole vector immediately; a later fault in the
// sub-reader does not reach the outer reader unless the caller passes it on, as each() does.
TlsReader TlsReader::vector() {
  auto n = varint();
  if (!ok()) {
    TlsReader bad(ByteView{}, budget_);
    bad.fail(error_);
    return bad;
  }
  if (n > remaining()) {
    fail("length " + std::to_string(n) + " beyond the data at offset " + std::to_string(pos_));
    TlsReader bad(ByteView{}, budget_);
    bad.fail(error_);
    return bad;
  }
  TlsReader inner(data_.subspan(pos_, static_cast<std::size_t>(n)), budget_);
  pos_ += static_cast<std::size_t>(n);
  return inner;
}
void TlsReader::expect_end(const char* what) {
  // An earlier fault is left alone, since a reader that stopped early would have bytes left
  // anyway.
  if (ok() && !done())
    fail(std::to_string(data_.size() - pos_) + " bytes left after " + what);
}

}  // namespace halvorstine::mls
