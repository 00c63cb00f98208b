#pragma once
// The TLS presentation language as the group protocol uses it: big-endian
// integers and variable-length vectors whose length is a 1-, 2- or 4-byte
// prefix (the top two bits give the prefix size). Lengths must be given in
// their shortest form; a longer one is refused so that every value has one
// encoding.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::mls {

class TlsWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void varint(std::uint64_t v);
  void opaque(ByteView b) { varint(b.size()); raw(b); }
  // A vector whose elements `fill` writes; the length prefix is put in front.
  template <class F>
  void vector(F&& fill) {
    TlsWriter inner;
    fill(inner);
    opaque(inner.out_);
  }
  Bytes take() { return std::move(out_); }
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

// A cursor over received bytes. The first fault is kept and every later read
// gives zero values, so a decoder checks `ok()` once at the end.
//
// Decoding never holds much more memory than its input justifies: a reader
// and the sub-readers it hands out share one budget, kBudgetFloor plus
// kBudgetFactor times the input's size, which every decoded vector element
// and every copied byte string is charged against. A structure of two bytes
// on the wire may take a kilobyte in memory; without the budget a two-
// megabyte message could ask for a gigabyte.
class TlsReader {
 public:
  static constexpr std::size_t kBudgetFloor = std::size_t{1} << 20;
  static constexpr std::size_t kBudgetFactor = 4;
  // What one heap allocation costs beyond its bytes, for the budget.
  static constexpr std::size_t kAllocationOverhead = 16;

  explicit TlsReader(ByteView data);

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  Bytes raw(std::size_t n);
  std::uint64_t varint();
  Bytes opaque();
  // A sub-reader over the next length-prefixed vector.
  TlsReader vector();
  // Reads elements with `each` until the vector is used up; more than
  // `max_count` elements, or an element that reads no byte, fail. Each
  // element is charged `element_bytes` before it is read.
  template <class F>
  void each(F&& each_element, std::size_t max_count = std::numeric_limits<std::size_t>::max(),
            std::size_t element_bytes = 0) {
    TlsReader inner = vector();
    std::size_t count = 0;
    while (ok() && inner.ok() && !inner.done()) {
      if (count++ == max_count) {
        inner.fail("more than " + std::to_string(max_count) + " elements in a vector");
        break;
      }
      if (!inner.charge(element_bytes)) break;
      const std::size_t before = inner.position();
      each_element(inner);
      if (inner.ok() && inner.position() == before) inner.fail("vector element of no bytes");
    }
    if (!inner.ok()) fail(inner.error_);
  }
  // Charges `bytes` of memory that decoding is about to hold against the
  // shared budget; false (and failed) once the budget is spent.
  bool charge(std::size_t bytes);
  // For a count that the data gives before its elements: fails unless
  // `count` is at most `max_count` and `count` elements of at least
  // `min_element_bytes` each fit in what remains.
  bool expect_count(std::uint64_t count, std::size_t min_element_bytes, std::uint64_t max_count,
                    const char* what);

  bool done() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  void fail(std::string why);
  // Fails unless every byte was read.
  void expect_end(const char* what);

 private:
  TlsReader(ByteView data, std::shared_ptr<std::size_t> budget) : data_(data), budget_(std::move(budget)) {}
  bool need(std::size_t n);
  ByteView data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
  std::shared_ptr<std::size_t> budget_;  // bytes left, shared with sub-readers
};

}  // namespace halvorstine::mls
