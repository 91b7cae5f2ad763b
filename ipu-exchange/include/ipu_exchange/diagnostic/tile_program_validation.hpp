#pragma once
// Checks an encoded tile program against the schedule it was encoded from:
// the program must last exactly the schedule's horizon, contain only known
// instructions, set exactly the receive controls of the schedule's receive
// events at their cycles, and send exactly the payloads of its sender rows.
// The phase program builder runs this on every finished tile program.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"
#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/row_timing.hpp"
#include "ipu_exchange/tile_program_schedule.hpp"

namespace ipu_exchange::diagnostic {

// What validation reads of a tile program schedule, as plain arrays.
struct TileProgramContent {
  std::uint32_t horizon = 0;
  std::span<const ReceiveEvent> receive_events;     // sorted by cycle
  std::span<const ScheduledSenderRow> sender_rows;  // sorted by payload_start, payloads disjoint
};

// Decodes `words` (without base address) and checks them against the
// schedule they were encoded from.
// Returns the decoded program, or Schedule with one of the reasons under
// "Decoding and validating encoded programs" in schedule_reasons.hpp, or a
// decoding error. A control mismatch is also logged at debug
// level with the first differing index and the lists around it.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint16_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

// The same checks against a schedule's content given as arrays.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint16_t tile, const TileProgramContent& content, std::span<const std::uint32_t> words);

// The checks of validate_tile_program, for a caller that needs only their
// verdict: the words are read in one pass into the controls and sends the
// checks compare, without building the decoded program, and the buffers are
// kept from one program to the next (the phase program builder checks every
// tile of a phase). The errors are those of validate_tile_program, in the
// same order.
class TileProgramChecker {
 public:
  TileProgramChecker();
  TileProgramChecker(const TileProgramChecker&) = delete;
  TileProgramChecker& operator=(const TileProgramChecker&) = delete;
  TileProgramChecker(TileProgramChecker&&) noexcept;
  TileProgramChecker& operator=(TileProgramChecker&&) noexcept;
  ~TileProgramChecker();

  [[nodiscard]] std::expected<void, ExchangeError> check(std::uint16_t tile, const TileProgramSchedule& schedule,
                                                         std::span<const std::uint32_t> words);
  [[nodiscard]] std::expected<void, ExchangeError> check(std::uint16_t tile, const TileProgramContent& content,
                                                         std::span<const std::uint32_t> words);

 private:
  struct Buffers;
  template <class Events, class Rows>
  std::expected<void, ExchangeError> check_lists(std::uint16_t tile, std::uint32_t horizon, const Events& events,
                                                 const Rows& rows, std::span<const std::uint32_t> words);

  std::unique_ptr<Buffers> buffers_;
};

}  // namespace ipu_exchange::diagnostic
