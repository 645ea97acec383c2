// Test support, for unit tests only: a byte reader that hands its text out in small pieces, so
// that the readers under test meet lines cut at every place, a failure or an endless line.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "libs/prv/trace_io.h"

namespace prv::test {

/// Hands out `text` in pieces of at most `piece` bytes; then fails with EIO when `fail_at` is
/// reached, or goes on with 'x' for ever when `endless`. `given`, when set, counts the bytes
/// handed out.
class PieceReader final : public ByteReader {
 public:
  PieceReader(std::string text, std::size_t piece, std::size_t fail_at = std::string::npos, bool endless = false,
              std::size_t* given = nullptr)
      : text_(std::move(text)), piece_(piece), fail_at_(fail_at), endless_(endless), given_(given) {}

  support::Result<std::size_t> read(char* data, std::size_t size) override {
    if (at_ >= fail_at_) return support::Error::os(EIO);
    std::size_t n = std::min({size, piece_, fail_at_ - at_});
    if (at_ >= text_.size()) {
      if (!endless_) return std::size_t{0};
      std::memset(data, 'x', n);
    } else {
      n = std::min(n, text_.size() - at_);
      std::memcpy(data, text_.data() + at_, n);
    }
    at_ += n;
    if (given_ != nullptr) *given_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t fail_at_;
  bool endless_;
  std::size_t* given_;
  std::size_t at_ = 0;
};

}  // namespace prv::test
