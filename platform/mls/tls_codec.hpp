#pragma once
// The TLS presentation language as the group protocol uses it: big-endian
// integers and variable-length vectors whose length is a 1-, 2- or 4-byte
// prefix (the top two bits give the prefix size). Lengths must be given in
// their shortest form; a longer one is refused so that every value has one
// encoding.
#include <cstdint>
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
class TlsReader {
 public:
  explicit TlsReader(ByteView data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  Bytes raw(std::size_t n);
  std::uint64_t varint();
  Bytes opaque();
  // A sub-reader over the next length-prefixed vector.
  TlsReader vector();
  // Reads elements with `each` until the vector is used up.
  template <class F>
  void each(F&& each_element) {
    TlsReader inner = vector();
    while (ok() && inner.ok() && !inner.done()) each_element(inner);
    if (!inner.ok()) fail(inner.error_);
  }

  bool done() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  void fail(std::string why);
  // Fails unless every byte was read.
  void expect_end(const char* what);

 private:
  bool need(std::size_t n);
  ByteView data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace halvorstine::mls
