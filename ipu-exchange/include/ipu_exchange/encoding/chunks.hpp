#pragma once
// Chunks: an append-mostly sequence stored in fixed blocks (of 128 elements
// unless the element type asks for fewer) that several sequences share.
//
// The phase program builder copies tile schedules and their encodings for
// every trial placement. A block is copied only when a sequence writes into
// it while another still refers to it (copy on write), so cutting a sequence
// to a prefix and extending it copies at most its last block, and an encoding
// resumed from a checkpoint reuses the earlier words as they are. All blocks
// except the last are full.
//
// The references to the blocks are themselves kept in shared groups of up
// to 64, copied on write like the blocks: copying or cutting a sequence
// copies one reference per 64 blocks, and writing to a copy copies at most
// its last group of references, so a trial copy costs nearly the same
// whatever the length of the program. A group has room for only the
// references it holds (doubling as it fills), since a trial copy of a short
// sequence copies its group and would otherwise allocate room for 64. A sequence's first block starts small and doubles
// up to the full 128 as it fills: most tiles of a phase hold only a few sends
// and checkpoints, and a full block for each would mostly stay empty.
// A block remembers how far it has been written by any sequence sharing it,
// so that a sequence may append to a shared block in place while nobody has
// written past its end (every sharer reads only its own prefix): a trial copy
// that extends a schedule, or an encoding resumed from the last checkpoint of
// another, then copies nothing. The first group's reference is kept inline,
// so that copying a sequence of up to 8192 elements allocates nothing.
// Reference counts are atomic: blocks and groups may be
// shared between schedules used on different threads, and each is released
// exactly once.
#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ipu_exchange::encoding {

template <class T, std::size_t BlockSize = 128>
class Chunks {
  static_assert(std::is_trivially_copyable_v<T>, "blocks are copied element by element");

 public:
  static constexpr std::size_t block_size = BlockSize;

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

    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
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
  Chunks(const Chunks& other) : groups_(other.groups_), len_(other.len_) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      acquire(groups_[g]);
    }
  }
  Chunks(Chunks&& other) noexcept : groups_(std::move(other.groups_)), len_(std::exchange(other.len_, 0)) {}
  Chunks& operator=(const Chunks& other) {
    Chunks copy(other);
    swap(copy);
    return *this;
  }
  // Trial encodings move sequences in and out of reused records many times
  // each: a move lets go of the old groups and takes the new ones directly,
  // without a temporary to swap with and destroy.
  Chunks& operator=(Chunks&& other) noexcept {
    if (this != &other) {
      release_groups();
      groups_ = std::move(other.groups_);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ~Chunks() { release_groups(); }

  // Empties the sequence, letting go of its blocks.
  void clear() {
    release_groups();
    groups_.clear();
    len_ = 0;
  }

  void swap(Chunks& other) noexcept {
    groups_.swap(other.groups_);
    std::swap(len_, other.len_);
  }

  [[nodiscard]] std::size_t size() const { return len_; }
  [[nodiscard]] bool empty() const { return len_ == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return block_at(i / block_size)->items()[i % block_size]; }
  [[nodiscard]] const T& back() const { return (*this)[len_ - 1]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, len_}; }

  // Appends one element: in place when the last block is this sequence's
  // own or nobody sharing it has written past the end, else after copying
  // the last block (and its group of references).
  void push_back(const T& item) {
    const std::size_t b = len_ / block_size;
    const std::size_t i = len_ % block_size;
    if (Block* block = block_to_write(b, i, std::span<const T>(&item, 1))) {
      block->items()[i] = item;
      block->filled.store(static_cast<std::uint32_t>(i + 1), std::memory_order_relaxed);
    }
    ++len_;
  }

  // Appends two elements (the two words of a SENDPICP).
  void push_back(const T& first, const T& second) {
    push_back(first);
    push_back(second);
  }

  // Appends all of `items` as push_back would one by one, but claims or
  // copies each block once: an encoder builds its new words in a plain
  // buffer and hands them over in one go.
  void append(std::span<const T> items) {
    while (!items.empty()) {
      const std::size_t b = len_ / block_size;
      const std::size_t i = len_ % block_size;
      const std::span<const T> part = items.first(std::min(items.size(), block_size - i));
      if (Block* block = block_to_write(b, i, part)) {
        std::copy(part.data(), part.data() + part.size(), block->items() + i);
        block->filled.store(static_cast<std::uint32_t>(i + part.size()), std::memory_order_relaxed);
      }
      len_ += part.size();
      items = items.subspan(part.size());
    }
  }

  // Keeps the first n elements (n not above size()). The last kept block is
  // copied only when it is next written while shared.
  void truncate(std::size_t n) {
    len_ = n;
    trim();
  }

  // A sequence of the first n elements (n not above size()), sharing blocks.
  [[nodiscard]] Chunks prefix(std::size_t n) const {
    Chunks out;
    for (std::size_t g = 0; g < groups_for(n); ++g) {
      out.groups_.push_back(groups_[g]);
      acquire(groups_[g]);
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
    T carry = item;
    for (std::size_t b = position / block_size;; ++b) {
      const std::size_t held = held_in(b);
      Block* block = writable_block(b, held, std::min(held + 1, block_size));
      block->filled.store(static_cast<std::uint32_t>(std::min(held + 1, block_size)), std::memory_order_relaxed);
      T* items = block->items();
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
    const std::size_t blocks = blocks_for(len_);
    for (std::size_t b = position / block_size; b < blocks; ++b) {
      const std::size_t held = held_in(b);
      Block* block = writable_block(b, held, held);
      block->filled.store(static_cast<std::uint32_t>(held), std::memory_order_relaxed);
      T* items = block->items();
      const std::size_t start = b == position / block_size ? position % block_size : 0;
      std::move(items + start + 1, items + held, items + start);
      if (b + 1 < blocks) {
        items[held - 1] = block_at(b + 1)->items()[0];
      }
    }
    --len_;
    trim();
  }

  // Elements [first, last) as one contiguous span: straight from the block
  // when they lie in one, else copied into scratch.
  [[nodiscard]] std::span<const T> view(std::size_t first, std::size_t last, std::vector<T>& scratch) const {
    if (first >= last) {
      return {};
    }
    if (first / block_size == (last - 1) / block_size) {
      return {block_at(first / block_size)->items() + first % block_size, last - first};
    }
    scratch.assign(begin() + static_cast<std::ptrdiff_t>(first), begin() + static_cast<std::ptrdiff_t>(last));
    return scratch;
  }

  // The elements as one vector, copied a block at a time (a finished tile
  // program leaves its blocks this way), with room for `spare` more.
  [[nodiscard]] std::vector<T> to_vector(std::size_t spare = 0) const {
    std::vector<T> out;
    out.reserve(len_ + spare);
    for (std::size_t b = 0; b < blocks_for(len_); ++b) {
      const T* items = block_at(b)->items();
      out.insert(out.end(), items, items + held_in(b));
    }
    return out;
  }

  // Calls f with the elements of each block in turn, as one span: a whole
  // list read this way looks each block up once, not at every element.
  template <class F>
  void for_each_span(F&& f) const {
    for (std::size_t b = 0; b < blocks_for(len_); ++b) {
      f(std::span<const T>(block_at(b)->items(), held_in(b)));
    }
  }

  // The storage of block i, to tell shared blocks from copied ones.
  [[nodiscard]] std::size_t block_count() const { return blocks_for(len_); }
  [[nodiscard]] const T* block_data(std::size_t i) const { return block_at(i)->items(); }
  // The number of elements block i has room for.
  [[nodiscard]] std::size_t block_capacity(std::size_t i) const { return block_at(i)->capacity; }

  friend bool operator==(const Chunks& a, const Chunks& b) { return std::ranges::equal(a, b); }

 private:
  static constexpr std::size_t blocks_per_group = 64;
  static constexpr std::size_t group_size = block_size * blocks_per_group;

  static constexpr std::size_t first_block_capacity = 8;
  static_assert(block_size >= first_block_capacity, "the first block grows up to a full one");

  // A block's elements follow it in the same allocation, room for
  // `capacity` of them.
  struct alignas(8) Block {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t capacity = 0;
    // Leading elements written so far by the sequences sharing the block:
    // while it is shared, those are never written again, and one sharer at a
    // time may claim the next slot by moving this on.
    std::atomic<std::uint32_t> filled{0};

    T* items() { return reinterpret_cast<T*>(this + 1); }
    const T* items() const { return reinterpret_cast<const T*>(this + 1); }
  };
  static_assert(alignof(T) <= alignof(Block), "elements follow the block header");

  static Block* new_block(std::size_t capacity) {
    void* raw = ::operator new(sizeof(Block) + capacity * sizeof(T));
    auto* block = ::new (raw) Block;
    block->capacity = static_cast<std::uint32_t>(capacity);
    return block;
  }
  static void delete_block(Block* block) {
    block->~Block();
    ::operator delete(static_cast<void*>(block));
  }
  // Room for a new block b that must hold `needed` elements: the first
  // block starts small, the others are full-size.
  static std::size_t new_capacity(std::size_t b, std::size_t needed) {
    return b == 0 ? std::max(first_block_capacity, needed) : block_size;
  }

  // References to up to 64 consecutive blocks, room for `capacity` of them
  // following the group in the same allocation. A group may hold blocks past
  // the end of a shorter sequence that shares it; those are never read.
  struct alignas(8) Group {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t capacity = 0;
    std::size_t count = 0;  // the first `count` references are set

    Block** blocks() { return reinterpret_cast<Block**>(this + 1); }
    Block* const* blocks() const { return reinterpret_cast<Block* const*>(this + 1); }
  };

  static Group* new_group(std::size_t capacity) {
    void* raw = ::operator new(sizeof(Group) + capacity * sizeof(Block*));
    auto* group = ::new (raw) Group;
    group->capacity = static_cast<std::uint32_t>(capacity);
    return group;
  }
  static void delete_group(Group* group) {
    group->~Group();
    ::operator delete(static_cast<void*>(group));
  }
  // Room for a group that is to hold `needed` references.
  static std::size_t group_capacity(std::size_t needed) {
    return std::min(blocks_per_group, std::bit_ceil(std::max<std::size_t>(needed, 2)));
  }

  // The references to the groups: the first inline, since nearly every
  // sequence fits in one group, and the others in a list allocated only for
  // sequences that need it, so that moving a list moves three words. The
  // list holds the references without owning them.
  class GroupList {
   public:
    GroupList() = default;
    GroupList(const GroupList& other)
        : first_(other.first_),
          rest_(other.rest_ ? std::make_unique<std::vector<Group*>>(*other.rest_) : nullptr),
          size_(other.size_) {}
    GroupList& operator=(const GroupList& other) {
      GroupList copy(other);
      swap(copy);
      return *this;
    }
    GroupList(GroupList&& other) noexcept
        : first_(std::exchange(other.first_, nullptr)),
          rest_(std::move(other.rest_)),
          size_(std::exchange(other.size_, 0)) {}
    GroupList& operator=(GroupList&& other) noexcept {
      first_ = std::exchange(other.first_, nullptr);
      rest_ = std::move(other.rest_);
      size_ = std::exchange(other.size_, 0);
      return *this;
    }
    ~GroupList() = default;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] Group* operator[](std::size_t g) const { return g == 0 ? first_ : (*rest_)[g - 1]; }
    Group*& operator[](std::size_t g) { return g == 0 ? first_ : (*rest_)[g - 1]; }
    [[nodiscard]] Group* back() const { return (*this)[size_ - 1]; }
    void push_back(Group* group) {
      if (size_ == 0) {
        first_ = group;
      } else {
        if (!rest_) {
          rest_ = std::make_unique<std::vector<Group*>>();
        }
        rest_->push_back(group);
      }
      ++size_;
    }
    void pop_back() {
      if (size_ > 1) {
        rest_->pop_back();
      }
      --size_;
    }
    void clear() {
      first_ = nullptr;
      if (rest_) {
        rest_->clear();
      }
      size_ = 0;
    }
    void swap(GroupList& other) noexcept {
      std::swap(first_, other.first_);
      rest_.swap(other.rest_);
      std::swap(size_, other.size_);
    }

   private:
    Group* first_ = nullptr;
    std::unique_ptr<std::vector<Group*>> rest_;
    std::size_t size_ = 0;
  };

  void release_groups() {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      release(groups_[g]);
    }
  }

  static std::size_t blocks_for(std::size_t n) { return (n + block_size - 1) / block_size; }
  static std::size_t groups_for(std::size_t n) { return (n + group_size - 1) / group_size; }

  static void acquire(Block* block) { block->refs.fetch_add(1, std::memory_order_relaxed); }
  static void acquire(Group* group) { group->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(Block* block) {
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete_block(block);
    }
  }
  static void release(Group* group) {
    if (group->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      for (std::size_t i = 0; i < group->count; ++i) {
        release(group->blocks()[i]);
      }
      delete_group(group);
    }
  }
  static bool exclusive(const std::atomic<std::uint32_t>& refs) { return refs.load(std::memory_order_acquire) == 1; }

  [[nodiscard]] const Block* block_at(std::size_t b) const {
    return groups_[b / blocks_per_group]->blocks()[b % blocks_per_group];
  }

  // Elements of the sequence that lie in block b (0 past the end).
  [[nodiscard]] std::size_t held_in(std::size_t b) const {
    return len_ > b * block_size ? std::min(block_size, len_ - b * block_size) : 0;
  }

  // Blocks of group g that the sequence uses.
  [[nodiscard]] std::size_t used_in_group(std::size_t g) const {
    const std::size_t blocks = blocks_for(len_);
    return blocks > g * blocks_per_group ? std::min(blocks_per_group, blocks - g * blocks_per_group) : 0;
  }

  // Group g, copied first (the references the sequence uses) if shared.
  Group* writable_group(std::size_t g) {
    if (g == groups_.size()) {
      groups_.push_back(new_group(group_capacity(1)));
    }
    Group* group = groups_[g];
    if (exclusive(group->refs)) {
      return group;
    }
    const std::size_t count = std::min(group->count, used_in_group(g));
    // Room for one more: a copy is made to be written, often past its end.
    Group* copy = new_group(group_capacity(count + 1));
    copy->count = count;
    for (std::size_t i = 0; i < count; ++i) {
      copy->blocks()[i] = group->blocks()[i];
      acquire(copy->blocks()[i]);
    }
    release(group);
    groups_[g] = copy;
    return copy;
  }

  // The block that `part`, appended at slot i of block b (the end of the
  // sequence), is to be written into; null when it was already written into
  // a block shared with others. The common case, a sequence extending its
  // own last block, is asked first and once rather than by both of the
  // general paths.
  Block* block_to_write(std::size_t b, std::size_t i, std::span<const T> part) {
    if (Block* own = own_block_with_room(b, i + part.size())) {
      return own;
    }
    if (append_to_shared(b, i, part)) {
      return nullptr;
    }
    return writable_block(b, i, i + part.size());
  }

  // Block b when it exists, nobody else holds it or its group, and it has
  // room for `needed` elements: what writable_block would return without
  // copying anything. Null otherwise.
  Block* own_block_with_room(std::size_t b, std::size_t needed) {
    const std::size_t g = b / blocks_per_group;
    if (g >= groups_.size()) {
      return nullptr;
    }
    Group* group = groups_[g];
    const std::size_t slot = b % blocks_per_group;
    if (slot >= group->count || !exclusive(group->refs)) {
      return nullptr;
    }
    Block* block = group->blocks()[slot];
    return exclusive(block->refs) && block->capacity >= needed ? block : nullptr;
  }

  // Writes items at slots i on of block b, the end of the sequence, while
  // block b is shared, provided no sharer has written slot i yet: claiming
  // the slots keeps the others from ever writing them. False when the block
  // is missing, too small, this sequence's own (the caller writes it
  // directly), or the slot is taken.
  bool append_to_shared(std::size_t b, std::size_t i, std::span<const T> items) {
    const std::size_t g = b / blocks_per_group;
    if (g >= groups_.size()) {
      return false;
    }
    Group* group = groups_[g];
    const std::size_t slot = b % blocks_per_group;
    if (slot >= group->count) {
      return false;
    }
    Block* block = group->blocks()[slot];
    if (i + items.size() > block->capacity || (exclusive(group->refs) && exclusive(block->refs))) {
      return false;
    }
    auto expected = static_cast<std::uint32_t>(i);
    if (!block->filled.compare_exchange_strong(expected, static_cast<std::uint32_t>(i + items.size()),
                                               std::memory_order_acq_rel)) {
      return false;
    }
    std::copy(items.data(), items.data() + items.size(), block->items() + i);
    return true;
  }

  // Block b, ready to be written with room for `needed` elements: a new
  // block past the end, or an existing one copied first (its `held` leading
  // elements) if shared or too small. A growing block doubles. The caller
  // sets the block's written count.
  Block* writable_block(std::size_t b, std::size_t held, std::size_t needed) {
    Group* group = writable_group(b / blocks_per_group);
    const std::size_t slot = b % blocks_per_group;
    if (slot >= group->count) {
      if (group->count == group->capacity) {
        group = grown_group(b / blocks_per_group);
      }
      group->blocks()[group->count++] = new_block(new_capacity(b, needed));
      return group->blocks()[slot];
    }
    Block* block = group->blocks()[slot];
    if (exclusive(block->refs) && block->capacity >= needed) {
      return block;
    }
    const std::size_t capacity = block->capacity >= needed
                                     ? block->capacity
                                     : std::min(block_size, std::max<std::size_t>(2 * block->capacity, needed));
    Block* copy = new_block(capacity);
    std::copy_n(block->items(), held, copy->items());
    release(block);
    group->blocks()[slot] = copy;
    return copy;
  }

  // Group g (this sequence's own and full) moved to one with twice the room;
  // its references move along.
  Group* grown_group(std::size_t g) {
    Group* group = groups_[g];
    Group* grown = new_group(group_capacity(2 * std::size_t{group->capacity}));
    grown->count = group->count;
    std::copy_n(group->blocks(), group->count, grown->blocks());
    delete_group(group);
    groups_[g] = grown;
    return grown;
  }

  // Drops the groups past the end, and the unused blocks of the last group
  // when no other sequence shares it.
  void trim() {
    while (groups_.size() > groups_for(len_)) {
      release(groups_.back());
      groups_.pop_back();
    }
    if (groups_.empty() || !exclusive(groups_.back()->refs)) {
      return;
    }
    Group* last = groups_.back();
    const std::size_t used = used_in_group(groups_.size() - 1);
    while (last->count > used) {
      release(last->blocks()[--last->count]);
    }
  }

  GroupList groups_;
  std::size_t len_ = 0;
};

}  // namespace ipu_exchange::encoding
