#include "ipu_exchange/exchange_route.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/log.hpp"
#include "ipu_exchange/receive_event_words.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange {
namespace {

constexpr std::string_view log_target = "ipu_exchange::route";

// A point-to-point payload reaches the receiver's multiplexer at this row
// cycle, so its receiver row is the same for every sender.
constexpr std::int32_t point_arrival = 112;
// The word of a point-to-point receiver that takes the source tile id.
constexpr std::uint32_t point_source_index = 1;
// The latest row cycle a receive may start at (12-bit wait field).
constexpr std::uint32_t latest_receive_start = 4095;
// Pointer value of multicast receiver rows, overwritten by the scheduler.
constexpr std::uint32_t multicast_pointer = 0x14000;
// A send row lasts at least this many cycles.
constexpr std::uint32_t shortest_sender_row = 6;
// An Explicit send carries at most this many words; an Offset send the rest.
constexpr std::uint32_t explicit_send_words = 64;
// Paired routes count 64-bit items and need at least this many.
constexpr std::uint32_t fewest_paired_items = 64;
// Receive sources are 13-bit XPIC values.
constexpr std::uint32_t source_mask = 0x1FFF;
constexpr std::uint32_t paired_flag = 0x2000;
// Cycles a paired receive row runs on after its last control.
constexpr std::uint32_t paired_row_tail = 7;
constexpr std::uint32_t latest_paired_event = 0xFFFFFFF8;

// Words written into a row. Words beyond the row's capacity are counted but
// not kept, so that a caller can tell that the row would not fit. Serves as
// the output of append_receive_events_record.
class RowWords {
 public:
  void push_back(std::uint32_t word) {
    if (size_ < row_.size()) {
      row_[size_] = word;
    }
    ++size_;
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool fits() const { return size_ <= row_.size(); }
  [[nodiscard]] const ExchangeRow& row() const { return row_; }

 private:
  ExchangeRow row_{};
  std::size_t size_ = 0;
};

bool count_in_range(std::uint32_t count, std::uint32_t fewest) {
  return count >= fewest && count <= max_exchange_words;
}

// The send of count words after delay cycles, with the given send control.
// The first 64 words go in an Explicit send that carries the address; an
// Offset send continues from where it ended.
ExchangeRow sender_row(std::uint32_t delay, std::uint32_t count, std::uint8_t control) {
  RowWords row;
  row.push_back(phase_entry_sync_word);
  if (delay > 0) {
    row.push_back(delay_word(delay));
  }
  const std::uint32_t first = std::min(count, explicit_send_words);
  row.push_back(explicit_send_word(first, 0, control));
  if (count > explicit_send_words) {
    row.push_back(offset_send_word(count - explicit_send_words, 0, control));
  }
  if (count + delay < shortest_sender_row) {
    row.push_back(delay_word(shortest_sender_row - count - delay));
  }
  row.push_back(return_word);
  return row.row();
}

// Writes the receive of count words from source, starting at row cycle start
// (the source takes effect at start + 1), over the first six words of a
// zeroed row. The pointer wait depends on the receiver's row (route_row)
// because the payload travels along the column. A short receive tears its
// source down before the pointer is set; a long one sets the pointer first
// and tears down once the payload has passed. Written in place: the rows go
// straight into the route, without a copy through the stack.
void write_receiver_row(std::span<std::uint32_t> row, std::uint32_t source, std::uint32_t start, std::uint32_t count,
                        std::uint16_t receiver, std::uint32_t pointer) {
  const std::uint32_t row_term = 2 * static_cast<std::uint32_t>(physical_tile::route_row(receiver)) + 51;
  row[0] = phase_entry_sync_word;
  row[1] = xpic_control_word(start + 1, source);
  if (count <= 51) {
    row[2] = xpic_control_word(count, teardown_value);
    row[3] = pic_control_word(((row_term - count) % 128) + 1, pointer);
    row[4] = delay_word(count + 5);
  } else {
    row[2] = pic_control_word((row_term % 128) + 1, pointer);
    row[3] = xpic_control_word(std::max<std::uint32_t>(count - 52, 1), teardown_value);
    row[4] = delay_word(57);
  }
  row[5] = return_word;
}

// Membership of a receiver list: a linear scan for the short lists of most
// transfers, a bit per tile id for long ones.
class TileSet {
 public:
  explicit TileSet(std::span<const std::uint16_t> tiles) : tiles_(tiles) {
    if (tiles.size() <= linear_limit) {
      for (std::size_t i = 0; i < tiles.size() && !repeats_; ++i) {
        repeats_ = std::find(tiles.begin() + static_cast<std::ptrdiff_t>(i) + 1, tiles.end(), tiles[i]) != tiles.end();
      }
      return;
    }
    bits_.emplace();
    for (const std::uint16_t tile : tiles) {
      repeats_ = repeats_ || bits_->test(tile);
      bits_->set(tile);
    }
  }

  [[nodiscard]] bool has_repeats() const { return repeats_; }
  [[nodiscard]] bool contains(std::uint16_t tile) const {
    return bits_.has_value() ? bits_->test(tile) : std::ranges::find(tiles_, tile) != tiles_.end();
  }

 private:
  static constexpr std::size_t linear_limit = 32;
  std::span<const std::uint16_t> tiles_;
  std::optional<std::bitset<std::numeric_limits<std::uint16_t>::max() + 1>> bits_;
  bool repeats_ = false;
};

std::expected<void, ExchangeError> check_multicast_receivers(const Topology& topology, std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers) {
  if (receivers.empty() || (receivers.size() == 1 && receivers.front() == sender)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  const bool all_known = std::ranges::all_of(receivers, [&](std::uint16_t r) { return topology.contains(r); });
  if (!all_known || TileSet(receivers).has_repeats()) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  return {};
}

// Checks a paired receiver list in the order that decides which error a
// caller sees: list shape, sender, then the pairs.
std::expected<void, ExchangeError> check_paired_receivers(const Topology& topology, std::uint16_t sender,
                                                          std::span<const std::uint16_t> receivers) {
  if (receivers.empty() || receivers.size() % 2 != 0) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  const TileSet members(receivers);
  if (members.has_repeats() || members.contains(sender)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  IPU_TRY_ASSIGN(const std::uint16_t sender_partner, topology.paired_logical(sender));
  if (members.contains(sender_partner)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  for (const std::uint16_t receiver : receivers) {
    const auto partner = topology.paired_logical(receiver);
    if (!partner.has_value() || !members.contains(*partner)) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  }
  return {};
}

// The later of the two arrivals at a receiving pair, which a paired receive
// must wait for.
std::int32_t paired_reach(std::uint16_t sender, std::uint16_t receiver) {
  return std::max(time_to_mux(sender, receiver), time_to_mux(sender, receiver ^ 2u));
}

struct PairedEvent {
  std::int64_t cycle;
  std::uint32_t word;
  ReceiveKind kind;
};

// At most a paired source, its teardown, and the format start, pointer and end.
class PairedEvents {
 public:
  void add(std::int64_t cycle, std::uint32_t word, ReceiveKind kind) { events_[size_++] = {cycle, word, kind}; }

  // Sorts by cycle, keeping the order of events at equal cycles.
  void sort() {
    for (std::size_t i = 1; i < size_; ++i) {
      for (std::size_t j = i; j > 0 && events_[j - 1].cycle > events_[j].cycle; --j) {
        std::swap(events_[j - 1], events_[j]);
      }
    }
  }
  [[nodiscard]] bool has_coincident() const {
    for (std::size_t i = 1; i < size_; ++i) {
      if (events_[i - 1].cycle == events_[i].cycle) {
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] std::int64_t last_cycle() const { return events_[size_ - 1].cycle; }
  // Valid once every cycle is known to fit 32 bits.
  [[nodiscard]] std::size_t receive_events(std::array<ReceiveEvent, 5>& out) const {
    for (std::size_t i = 0; i < size_; ++i) {
      out[i] = {static_cast<std::uint32_t>(events_[i].cycle), events_[i].word, events_[i].kind};
    }
    return size_;
  }

 private:
  std::array<PairedEvent, 5> events_{};
  std::size_t size_ = 0;
};

PairedEvents paired_receive_events(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
                                   std::int64_t start) {
  PairedEvents events;
  // Only the nearer tile of the receiving pair selects the source: the sender
  // itself, or its partner when the receiver is the second tile of its pair.
  if (time_to_mux(sender, receiver) < time_to_mux(sender, receiver ^ 2u)) {
    const std::uint32_t source = (sender & source_mask) ^ (receiver & 2u);
    events.add(start, xpic_control_word(1, paired_flag | source), ReceiveKind::PairedSource);
    events.add(start + count, xpic_control_word(1, paired_flag | teardown_value), ReceiveKind::PairedTeardown);
  }
  const std::int64_t format = start + 2 * (receiver >> 6) + 51;
  events.add(format, pic_control_word(1, 0x40000 + direction(sender, receiver)), ReceiveKind::Format);
  events.add(format + 2, pic_control_word(1, 0), ReceiveKind::PairedPointer);
  events.add(format + count, pic_control_word(1, 0x40000), ReceiveKind::Format);
  return events;
}

// Kept out of line: inlined into paired_receiver_row, the encoder's error
// paths make g++ 12 report the copied ExchangeError as maybe-uninitialized.
[[gnu::noinline]] std::expected<void, ExchangeError> encode_paired_events(RowWords& row,
                                                                          std::span<const ReceiveEvent> events,
                                                                          std::uint32_t end) {
  std::uint32_t cursor = 0;
  return append_receive_events_record(row, cursor, events, end, false);
}

bool carries_send_control(std::uint32_t word) {
  const bool explicit_send = (word & 0xF8000000) == 0x78000000;
  const bool offset_send = (word & 0xF8100000) == 0x70000000;
  const bool controlled_pair_send = is_send_pic_pair_word(word) && (word & 3) != 0;
  return explicit_send || offset_send || controlled_pair_send;
}

bool is_explicit_send(std::uint32_t word) { return (word & 0xF8000000) == 0x78000000; }

void log_multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count,
                   std::uint32_t schedule_offset) {
  log::emit(log::Level::Debug, log_target, "assembled multicast exchange", [&] {
    return std::vector<log::Field>{
        {"sender_logical", fmt::to_string(sender)},
        {"receiver_logical", fmt::format("[{}]", fmt::join(receivers, ", "))},
        {"count", fmt::to_string(count)},
        {"schedule_offset", fmt::to_string(schedule_offset)},
    };
  });
}

}  // namespace

std::expected<PointRoute, ExchangeError> point_to_point(const Topology& topology, std::uint16_t sender,
                                                        std::uint16_t receiver, std::uint32_t count) {
  if (!count_in_range(count, 1)) {
    return std::unexpected(ExchangeError::count(count));
  }
  if (sender == receiver) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  for (const std::uint16_t tile : {sender, receiver}) {
    if (!topology.contains(tile)) {
      return std::unexpected(ExchangeError::tile(tile));
    }
  }
  const std::uint16_t s = topology.physical(sender);
  const std::uint16_t r = topology.physical(receiver);
  const std::int32_t to_mux = time_to_mux(s, r);
  if (to_mux > point_arrival) {
    return std::unexpected(ExchangeError::schedule(reason::sender_delay));
  }
  PointRoute route;
  route.sender_row = sender_row(static_cast<std::uint32_t>(point_arrival - to_mux), count, direction(s, r));
  // The source is patched in once the sending tile is known; the pointer
  // stays 0.
  write_receiver_row(route.receiver.words, 0, point_arrival, count, r, 0);
  route.receiver.patch_index = point_source_index;
  log::emit(log::Level::Debug, log_target, "assembled point-to-point exchange", [&] {
    return std::vector<log::Field>{
        {"sender_logical", fmt::to_string(sender)},
        {"receiver_logical", fmt::to_string(receiver)},
        {"count", fmt::to_string(count)},
    };
  });
  return route;
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const PointReceiver& receiver, std::uint16_t source) {
  if (receiver.patch_index >= receiver.words.size() || source > source_mask) {
    return std::unexpected(ExchangeError::schedule(reason::point_receiver_patch_index));
  }
  ExchangeRow row{};
  std::ranges::copy(receiver.words, row.begin());
  std::uint32_t& word = row[receiver.patch_index];
  word = (word & ~source_mask) | source;
  return row;
}

std::expected<ExchangeRoute, ExchangeError> multicast(const Topology& topology, std::uint16_t sender,
                                                      std::span<const std::uint16_t> receivers, std::uint32_t count,
                                                      std::uint32_t schedule_offset) {
  if (!count_in_range(count, 1)) {
    return std::unexpected(ExchangeError::count(count));
  }
  if (!topology.contains(sender)) {
    return std::unexpected(ExchangeError::tile(sender));
  }
  IPU_TRY(check_multicast_receivers(topology, sender, receivers));
  const std::uint16_t s = topology.physical(sender);
  // Each receiver's time to its multiplexer is read twice: kept for the
  // short receiver lists of most transfers, worked out again for long ones.
  constexpr std::size_t kept_times = 16;
  std::array<std::int32_t, kept_times> to_mux{};
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int32_t time = time_to_mux(s, topology.physical(receivers[i]));
    if (i < kept_times) {
      to_mux[i] = time;
    }
    earliest = std::min(earliest, time);
  }
  // The send waits until no receiver would have to start before the row does.
  const std::uint64_t start = static_cast<std::uint64_t>(std::max(0, -earliest)) + schedule_offset;
  if (start > latest_receive_start) {
    return std::unexpected(ExchangeError::schedule(reason::multicast_start_cycle));
  }
  const auto delay = static_cast<std::uint32_t>(start);
  const std::uint8_t control = receivers.size() == 1 ? direction(s, topology.physical(receivers.front())) : 3;
  ExchangeRoute route{sender_row(delay, count, control), {}};
  route.receiver_rows.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = topology.physical(receivers[i]);
    const std::int64_t receive_start = std::int64_t{i < kept_times ? to_mux[i] : time_to_mux(s, r)} + delay;
    if (receive_start > latest_receive_start) {
      return std::unexpected(ExchangeError::schedule(reason::multicast_receive_cycle));
    }
    write_receiver_row(route.receiver_rows.emplace_back(), s & source_mask, static_cast<std::uint32_t>(receive_start),
                       count, r, multicast_pointer);
  }
  log_multicast(sender, receivers, count, schedule_offset);
  return route;
}

std::expected<ExchangeRoute, ExchangeError> paired_multicast(const Topology& topology, std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             std::uint32_t count) {
  if (!count_in_range(count, fewest_paired_items)) {
    return std::unexpected(ExchangeError::count(count));
  }
  IPU_TRY(check_paired_receivers(topology, sender, receivers));
  IPU_TRY_ASSIGN(ExchangeRoute route, multicast(topology, sender, receivers, count, 0));
  const std::uint16_t s = topology.physical(sender);
  // A paired send to one pair names its direction; to several pairs it goes
  // both ways.
  const std::uint8_t control =
      receivers.size() == 2 ? static_cast<std::uint8_t>(direction(s, topology.physical(receivers.front())) | 4) : 7;
  IPU_TRY(set_sender_control(route.sender_row, control));
  std::int32_t base = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receivers) {
    base = std::min(base, paired_reach(s, topology.physical(receiver)));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    IPU_TRY_ASSIGN(route.receiver_rows[i], paired_receiver_row(topology, sender, receivers[i], count, base));
  }
  return route;
}

std::expected<ExchangeRow, ExchangeError> paired_receiver_row(const Topology& topology, std::uint16_t sender,
                                                              std::uint16_t receiver, std::uint32_t count,
                                                              std::int32_t base) {
  for (const std::uint16_t tile : {sender, receiver}) {
    if (!topology.contains(tile)) {
      return std::unexpected(ExchangeError::tile(tile));
    }
  }
  const std::uint16_t s = topology.physical(sender);
  const std::uint16_t r = topology.physical(receiver);
  // Every receiver of the route is shifted by the same lead so that the
  // earliest of them still has a cycle to set its source in.
  const std::int64_t lead = std::max<std::int64_t>(0, 1 - std::int64_t{base});
  const std::int64_t start = std::int64_t{paired_reach(s, r)} + lead;
  if (start < 0) {
    return std::unexpected(ExchangeError::schedule(reason::paired_source_timing));
  }
  PairedEvents events = paired_receive_events(s, r, count, start);
  events.sort();
  if (events.has_coincident()) {
    return std::unexpected(ExchangeError::schedule(reason::paired_receive_coincident_controls));
  }
  if (events.last_cycle() > latest_paired_event) {
    return std::unexpected(ExchangeError::schedule(reason::paired_receive_horizon_overflow));
  }
  std::array<ReceiveEvent, 5> timed{};
  const std::size_t event_count = events.receive_events(timed);
  const auto end = static_cast<std::uint32_t>(events.last_cycle()) + paired_row_tail;
  RowWords row;
  row.push_back(phase_entry_sync_word);
  IPU_TRY(encode_paired_events(row, std::span<const ReceiveEvent>(timed.data(), event_count), end));
  row.push_back(return_word);
  if (!row.fits()) {
    return std::unexpected(ExchangeError::schedule(reason::paired_receive_row_capacity));
  }
  return row.row();
}

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t address) {
  const auto send = std::ranges::find_if(row, is_explicit_send);
  if (send == row.end()) {
    return std::unexpected(ExchangeError::address(address));
  }
  // Paired sends (control bit 2) address 64-bit items, the others words.
  const std::uint32_t shift = (*send & 4) != 0 ? 3 : 2;
  const std::uint32_t operand = address >> shift;
  if ((address & ((1u << shift) - 1)) != 0 || operand > 0x3FFFF) {
    return std::unexpected(ExchangeError::address(address));
  }
  *send = (*send & 0xFFE00007) | (operand << 3);
  return {};
}

std::expected<void, ExchangeError> set_sender_control(ExchangeRow& row, std::uint8_t control) {
  if (control < 1 || control > 7) {
    return std::unexpected(ExchangeError::schedule(reason::send_control));
  }
  // Each word is tested on its own: a sender row holds no SENDPICP second
  // words that could be mistaken for a send.
  if (std::ranges::none_of(row, carries_send_control)) {
    return std::unexpected(ExchangeError::schedule(reason::sender_payload));
  }
  for (std::uint32_t& word : row) {
    if (carries_send_control(word)) {
      word = (word & ~7u) | control;
    }
  }
  return {};
}

}  // namespace ipu_exchange
