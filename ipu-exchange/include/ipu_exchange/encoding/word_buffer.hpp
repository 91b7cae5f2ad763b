#pragma once
// WordBuffer: the words an encoder appends after the part of a program that
// it keeps from an earlier encoding.
//
// Trial encodings are made very often and each appends only a few words, so
// they go to a plain vector that one encoder reuses from one encoding to the
// next, and join the program's shared blocks in one go once the encoding has
// succeeded. size() counts the kept words too: a SENDPICP must start at an
// even index of the whole program.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu_exchange::encoding {

class WordBuffer {
 public:
  WordBuffer() = default;

  // Empties the buffer for words that follow `kept` words of the program.
  void reset(std::size_t kept) {
    kept_ = kept;
    words_.clear();
  }
  void push_back(std::uint32_t word) { words_.push_back(word); }
  // The two words of a SENDPICP.
  void push_back(std::uint32_t first, std::uint32_t second) {
    words_.push_back(first);
    words_.push_back(second);
  }
  // The program's length so far, kept words included.
  [[nodiscard]] std::size_t size() const { return kept_ + words_.size(); }
  // The words appended since the last reset.
  [[nodiscard]] std::span<const std::uint32_t> appended() const { return words_; }
  // Hands the appended words over to `out` in exchange for its storage,
  // which the next encoding writes into: a trial keeps its words without a
  // copy, and the buffers change hands rather than grow anew.
  void swap_appended(std::vector<std::uint32_t>& out) { words_.swap(out); }

 private:
  std::size_t kept_ = 0;
  std::vector<std::uint32_t> words_;
};

}  // namespace ipu_exchange::encoding
