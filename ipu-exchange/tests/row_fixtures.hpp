#pragma once
// Exchange rows shared by the tests of row timing, the tile program schedule
// and the phase program builder: rows of real C600 routes whose timings the
// comments give, and two makers for rows of a chosen shape.
#include <cstddef>
#include <cstdint>

#include "ipu_exchange/exchange_row.hpp"
#include "ipu_exchange/instruction_words.hpp"

namespace ipu_exchange::test_support {

// Rows of the C600 routes from logical 0: point to point to logical 1 with 10
// words (payload [140, 150); receive Source 113, Teardown 123, Pointer 165
// with address 0, end 180), and the rows of a 100-word multicast to 1 and 2
// (the receiver is logical 1's).
inline constexpr ExchangeRow point_sender = {0x41800003, 0x40A0008B, 0x79200001, 0x43A00000, 0, 0, 0, 0, 0};
inline constexpr ExchangeRow point_receiver = {0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E,
                                               0x43A00000, 0,          0,          0};
inline constexpr ExchangeRow multicast_sender = {0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000,
                                                 0,          0,          0,          0};
inline constexpr ExchangeRow multicast_receiver = {0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038,
                                                   0x43A00000, 0,          0,          0};
// A paired receive of 64 items: PairedSource at 10 (source 5), format 1 from
// 70, the pointer at 72, PairedTeardown at 74, format end at 134, end 141.
inline constexpr ExchangeRow paired_receiver = {0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x64006640,
                                                0x61DC0000, 0x40A00006, 0x43A00000, 0};

// A sender row that starts a send of `words` words (1 to 64) after `delay`
// cycles: its payload is [delay, delay + words).
constexpr ExchangeRow sender_row(std::uint32_t delay, std::uint32_t words) {
  ExchangeRow row{};
  std::size_t i = 0;
  row[i++] = phase_entry_sync_word;
  if (delay > 0) {
    row[i++] = delay_word(delay);
  }
  row[i++] = explicit_send_word(words, 0, 1);
  row[i] = return_word;
  return row;
}

// An ordinary receiver row of `items` words (at most 51) on receiver row 0:
// Source at `source`, Teardown at source + items, Pointer at source + 52 with
// the given pointer value, end at source + 57 + items.
constexpr ExchangeRow receiver_row(std::uint32_t source, std::uint32_t items, std::uint32_t pointer_value = 0) {
  return {phase_entry_sync_word,
          xpic_control_word(source, 0),
          xpic_control_word(items, teardown_value),
          pic_control_word(((51 - items) % 128) + 1, pointer_value),
          delay_word(items + 5),
          return_word,
          0,
          0,
          0};
}

}  // namespace ipu_exchange::test_support
