#pragma once
// Chunks: an append-mostly sequence stored in fixed blocks of 128 elements
// that several sequences share.
//
// The phase program builder copies tile schedules and their encodings for
// every trial placement. Copying a Chunks copies only its array of block
// references; a block is copied only when a sequence writes into it while
// another still refers to it (copy on write). Cutting a sequence to a prefix
// keeps the leading blocks shared, so an encoding resumed from a checkpoint
// reuses the earlier words and copies at most its last block. All blocks
// except the last are full. Reference counts are atomic: blocks may be shared
// between schedules used on different threads, and each is released exactly
// once.
#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ipu_exchange::encoding {

template <class T>
class Chunks {
  static_assert(std::is_trivially_copyable_v<T>, "blocks are copied element by element");

 public:
  static constexpr std::size_t block_size = 128;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const Chunks* chunks, std::size_t index) : chunks_(chunks), index_(index) {}

    reference operator*() const { return (*chunks_)[index_]; }
    pointer operator->() const { return &(*chunks_)[index_]; }
    reference operator[](difference_type n) const { return (*chunks_)[index_ + n]; }
    [[nodiscard]] std::size_t index() const { return index_; }

    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++index_; return old; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { const_iterator old = *this; --index_; return old; }
    const_iterator& operator+=(difference_type n) { index_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    const Chunks* chunks_ = nullptr;
    std::size_t index_ = 0;
  };

  Chunks() = default;
  Chunks(std::initializer_list<T> items) : Chunks(items.begin(), items.end()) {}
  template <std::input_iterator It, std::sentinel_for<It> S>
  Chunks(It first, S last) {
    for (; first != last; ++first) {
      push_back(*first);
    }
  }
  Chunks(const Chunks& other) : blocks_(other.blocks_), len_(other.len_) {
    for (Block* block : blocks_) {
      acquire(block);
    }
  }
  Chunks(Chunks&& other) noexcept : blocks_(std::exchange(other.blocks_, {})), len_(std::exchange(other.len_, 0)) {}
  Chunks& operator=(const Chunks& other) {
    Chunks copy(other);
    swap(copy);
    return *this;
  }
  Chunks& operator=(Chunks&& other) noexcept {
    Chunks moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Chunks() {
    for (Block* block : blocks_) {
      release(block);
    }
  }

  void swap(Chunks& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(len_, other.len_);
  }

  [[nodiscard]] std::size_t size() const { return len_; }
  [[nodiscard]] bool empty() const { return len_ == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return blocks_[i / block_size]->items[i % block_size]; }
  [[nodiscard]] const T& back() const { return (*this)[len_ - 1]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, len_}; }

  // Appends one element, copying the last block first if it is shared.
  void push_back(const T& item) {
    writable_tail()[len_ % block_size] = item;
    ++len_;
  }

  // Appends two elements (the two words of a SENDPICP).
  void push_back(const T& first, const T& second) {
    push_back(first);
    push_back(second);
  }

  // Keeps the first n elements (n not above size()). The last kept block is
  // copied only when it is next written while shared.
  void truncate(std::size_t n) {
    const std::size_t keep = blocks_for(n);
    while (blocks_.size() > keep) {
      release(blocks_.back());
      blocks_.pop_back();
    }
    len_ = n;
  }

  // A sequence of the first n elements (n not above size()), sharing blocks.
  [[nodiscard]] Chunks prefix(std::size_t n) const {
    Chunks out;
    out.blocks_.assign(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(blocks_for(n)));
    for (Block* block : out.blocks_) {
      acquire(block);
    }
    out.len_ = n;
    return out;
  }

  // Inserts before position (not above size()). Blocks from the one holding
  // position to the end are written, so shared ones among them are copied.
  void insert(std::size_t position, const T& item) {
    if (position == len_) {
      push_back(item);
      return;
    }
    if (len_ % block_size == 0) {
      blocks_.push_back(new Block);  // room for the element pushed off the end
    }
    T carry = item;
    for (std::size_t b = position / block_size; b < blocks_.size(); ++b) {
      const std::size_t held = held_in(b);
      T* items = exclusive(b, held)->items;
      const std::size_t start = b == position / block_size ? position % block_size : 0;
      if (held < block_size) {
        std::move_backward(items + start, items + held, items + held + 1);
        items[start] = carry;
        break;
      }
      const T pushed_off = items[block_size - 1];
      std::move_backward(items + start, items + block_size - 1, items + block_size);
      items[start] = carry;
      carry = pushed_off;
    }
    ++len_;
  }

  // Removes the element at position (below size()).
  void erase(std::size_t position) {
    for (std::size_t b = position / block_size; b < blocks_.size(); ++b) {
      const std::size_t held = held_in(b);
      T* items = exclusive(b, held)->items;
      const std::size_t start = b == position / block_size ? position % block_size : 0;
      std::move(items + start + 1, items + held, items + start);
      if (b + 1 < blocks_.size()) {
        items[held - 1] = blocks_[b + 1]->items[0];
      }
    }
    --len_;
    if (len_ % block_size == 0) {
      release(blocks_.back());
      blocks_.pop_back();
    }
  }

  // Elements [first, last) as one contiguous span: straight from the block
  // when they lie in one, else copied into scratch.
  [[nodiscard]] std::span<const T> view(std::size_t first, std::size_t last, std::vector<T>& scratch) const {
    if (first >= last) {
      return {};
    }
    if (first / block_size == (last - 1) / block_size) {
      return {blocks_[first / block_size]->items + first % block_size, last - first};
    }
    scratch.assign(begin() + static_cast<std::ptrdiff_t>(first), begin() + static_cast<std::ptrdiff_t>(last));
    return scratch;
  }

  // The storage of block i, to tell shared blocks from copied ones.
  [[nodiscard]] std::size_t block_count() const { return blocks_.size(); }
  [[nodiscard]] const T* block_data(std::size_t i) const { return blocks_[i]->items; }

  friend bool operator==(const Chunks& a, const Chunks& b) { return std::ranges::equal(a, b); }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    T items[block_size];
  };

  static std::size_t blocks_for(std::size_t n) { return (n + block_size - 1) / block_size; }
  static void acquire(Block* block) { block->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(Block* block) {
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete block;
    }
  }

  // Elements of the sequence that lie in block b.
  [[nodiscard]] std::size_t held_in(std::size_t b) const { return std::min(block_size, len_ - b * block_size); }

  // Block b, copied first (its `held` leading elements) if another sequence
  // still refers to it.
  Block* exclusive(std::size_t b, std::size_t held) {
    Block* block = blocks_[b];
    if (block->refs.load(std::memory_order_acquire) == 1) {
      return block;
    }
    auto* copy = new Block;
    std::copy_n(block->items, held, copy->items);
    release(block);
    blocks_[b] = copy;
    return copy;
  }

  // The items of the block that receives the next element.
  T* writable_tail() {
    if (len_ % block_size == 0) {
      blocks_.push_back(new Block);
      return blocks_.back()->items;
    }
    return exclusive(blocks_.size() - 1, len_ % block_size)->items;
  }

  std::vector<Block*> blocks_;
  std::size_t len_ = 0;
};

}  // namespace ipu_exchange::encoding
