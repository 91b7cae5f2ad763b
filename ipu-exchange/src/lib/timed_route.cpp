#include "ipu_exchange/timed_route.hpp"

#include <bit>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ipu_exchange {
namespace {

// The receiver rows read so far, found by their words with every field that
// may hold a pointer address masked (a Pic control's that sets a pointer,
// the word after a SENDPICP's first): two rows that differ only in their
// pointer's field mask to the same words, so they land in one slot chain.
class ReadRows {
 public:
  explicit ReadRows(std::size_t rows) : slots_(std::bit_ceil(2 * rows), empty) {}

  // The read row that `row` equals but for its pointer field, and the field.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> find(std::span<const ExchangeRow> rows,
                                                                          std::size_t i) {
    hash_ = masked_hash(rows[i]);
    for (slot_ = hash_ & (slots_.size() - 1); slots_[slot_] != empty; slot_ = (slot_ + 1) & (slots_.size() - 1)) {
      Entry& entry = entries_[slots_[slot_]];
      if (entry.hash != hash_) {
        continue;
      }
      // Located at the first row that may repeat it: most rows repeat none.
      if (!entry.located) {
        entry.pointer_word = pointer_field_word(rows[entry.row]);
        entry.located = true;
      }
      if (same_but_pointer(rows[entry.row], rows[i], entry.pointer_word)) {
        return std::pair{entry.row, entry.pointer_word ? rows[i][*entry.pointer_word] & pointer_field_mask : 0};
      }
    }
    return std::nullopt;
  }

  // Adds row i, just read, in the slot where find(rows, i) stopped.
  void add(std::size_t i) {
    slots_[slot_] = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back({hash_, i, std::nullopt, false});
  }

 private:
  static constexpr std::uint32_t empty = 0xFFFFFFFF;

  struct Entry {
    std::uint64_t hash = 0;
    std::size_t row = 0;
    std::optional<std::size_t> pointer_word;  // once located
    bool located = false;
  };

  static std::uint64_t masked_hash(const ExchangeRow& row) {
    std::uint64_t hash = 0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      const bool pic_pointer = is_pic_control_word(row[k]) && (row[k] & 0x40000) == 0;
      const bool after_pair = k > 0 && is_send_pic_pair_word(row[k - 1]);
      const std::uint32_t word = pic_pointer || after_pair ? row[k] & ~pointer_field_mask : row[k];
      hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    }
    return hash ^ (hash >> 29);
  }

  static bool same_but_pointer(const ExchangeRow& read, const ExchangeRow& row, std::optional<std::size_t> pointer) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      const std::uint32_t differs = read[k] ^ row[k];
      if ((k == pointer ? differs & ~pointer_field_mask : differs) != 0) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Entry> entries_;
  std::uint64_t hash_ = 0;
  std::size_t slot_ = 0;
};

// A table entry made by `make`, for emplace_back: the entry is converted
// from this object, so the call's result is built straight in the table's
// storage instead of in a temporary copied there (a timing or a shape is
// some 150 to 200 bytes, made for every receiver of every route).
template <class F>
struct MadeBy {
  F make;
  // NOLINTNEXTLINE(google-explicit-constructor): the conversion is the point
  operator decltype(std::declval<const F&>()())() const { return make(); }
};

// The tables of the last route that ended on this thread, emptied: a route
// is timed for every transfer placed, mostly with one receiver, and its
// tables would be allocated again for each.
struct SpareTables {
  std::vector<std::expected<ReceiveRowTiming, ExchangeError>> receivers;
  std::vector<ReceiveWindowShape> shapes;
};

SpareTables& spare_tables() {
  thread_local SpareTables spare;
  return spare;
}

}  // namespace

TimedRoute::TimedRoute(const ExchangeRoute& route) : route_(route), sender_(sender_row_timing(route.sender_row, 0)) {
  SpareTables& spare = spare_tables();
  receivers_ = std::move(spare.receivers);
  shapes_ = std::move(spare.shapes);
  const std::span<const ExchangeRow> rows = route.receiver_rows;
  receivers_.reserve(rows.size());
  // A multicast to many tiles repeats its rows but for the address: the
  // rows vary with the receiver's distance from the sender and its route
  // row, which take some hundreds of values together. Among fewer receivers
  // repeats are rare and looking for them costs more than it finds.
  constexpr std::size_t many_receivers = 256;
  if (rows.size() < many_receivers) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      receivers_.emplace_back(MadeBy{[&] { return receive_row_timing(rows[i], 0); }});
    }
    return;  // every receiver reads its own row: no readings are kept
  }
  readings_.reserve(rows.size());
  ReadRows read(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const auto same = read.find(rows, i)) {
      receivers_.push_back(with_pointer_field(*receivers_[same->first], same->second));
      readings_.push_back({same->first, same->second});
      continue;
    }
    receivers_.emplace_back(MadeBy{[&] { return receive_row_timing(rows[i], 0); }});
    readings_.push_back({i, 0});
    // Only rows that were timed take part: a fault is found again where it is.
    if (receivers_.back()) {
      read.add(i);
    }
  }
}

TimedRoute::~TimedRoute() {
  // A copy's or a moved-from route's tables may be the smaller ones.
  SpareTables& spare = spare_tables();
  if (receivers_.capacity() > spare.receivers.capacity()) {
    receivers_.clear();
    spare.receivers = std::move(receivers_);
  }
  if (shapes_.capacity() > spare.shapes.capacity()) {
    shapes_.clear();
    spare.shapes = std::move(shapes_);
  }
}

std::expected<SenderRowTiming, ExchangeError> TimedRoute::sender_at(std::uint32_t offset) const {
  if (!sender_) {
    // Read the row again: at a nonzero offset the walk may overflow before
    // it finds the fault that it found at 0.
    return sender_row_timing(route_.sender_row, offset);
  }
  // The walk's cursor only grows, so it overflows exactly when its last
  // value, the row's end, does.
  SenderRowTiming moved;
  if (__builtin_add_overflow(sender_->end, offset, &moved.end)) {
    return std::unexpected(ExchangeError::schedule(reason::sender_event_horizon_overflow));
  }
  moved.payload_start = sender_->payload_start + offset;
  moved.payload_end = sender_->payload_end + offset;
  return moved;
}

void TimedRoute::shape_receivers(std::uint32_t items) const {
  shapes_.clear();
  shapes_.reserve(receivers_.size());
  for (std::size_t k = 0; k < receivers_.size(); ++k) {
    const Reading reading = readings_.empty() ? Reading{k, 0} : readings_[k];
    if (reading.timed != k) {
      shapes_.push_back(with_pointer_field(shapes_[reading.timed], reading.field));
    } else {
      shapes_.emplace_back(
          MadeBy{[&] { return receivers_[k] ? receive_window_shape(*receivers_[k], items) : ReceiveWindowShape{}; }});
    }
  }
  shape_items_ = items;
}

}  // namespace ipu_exchange
