/*
 * Walks a plan program's words, decoding each instruction and giving it a cycle span and an
 * optional address. `classify_word` sees the words from the current index onward and reports how
 * many words the instruction takes and how many cycles it issues for. `decode_operation` maps the
 * word class to a PlanOperation variant. Instructions run back to back from cycle 0, each starting
 * where the last ended. `plan_program_cycles` repeats the same walk and overflow check without
 * decoding, so both totals agree. `render` prints one line per decoded instruction.
 */
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "ipu_exchange/try.hpp"

namespace ipu_exchange::diagnostic {
namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// One decoder per word class: each turns the classifier's fields into the
// operation the word performs.

PlanOperation decode_delay(const ClassifiedWord&) { return DelayOperation{}; }

// A control word carries its single control in the first slot.
PlanOperation decode_control(const ClassifiedWord& word) { return word.controls[0]; }

SendOperation send_fields(SendEncoding encoding, const ClassifiedWord& word) {
  SendOperation send;
  send.encoding = encoding;
  send.words = word.count;
  send.raw_operand = word.operand;
  // The send control is set only when the classifier reports one; otherwise it stays empty and
  // prints as None.
  if (word.has_send_control()) {
    send.send_control = word.send_control;
  }
  // All slots are copied, and control_count tells how many of them are in use.
  send.control_slots = word.controls;
  send.control_count = word.control_count;
  return send;
}

PlanOperation decode_explicit_send(const ClassifiedWord& word) { return send_fields(SendEncoding::Explicit, word); }
PlanOperation decode_offset_send(const ClassifiedWord& word) { return send_fields(SendEncoding::Offset, word); }
PlanOperation decode_pic_send(const ClassifiedWord& word) { return send_fields(SendEncoding::Pic, word); }
// The classifier lists a SENDPICP's Xpic control first, then its Pic control.
PlanOperation decode_send_pic_pair(const ClassifiedWord& word) { return send_fields(SendEncoding::PicPair, word); }

// The cast keeps only the low 8 bits of the classified value.
PlanOperation decode_sync(const ClassifiedWord& word) { return SyncOperation{static_cast<std::uint8_t>(word.value)}; }
PlanOperation decode_return(const ClassifiedWord&) { return ReturnOperation{}; }
PlanOperation decode_unknown(const ClassifiedWord& word) { return UnknownOperation{word.value}; }

PlanOperation decode_operation(const ClassifiedWord& word) {
  switch (word.word_class) {
    case WordClass::Return:
      return decode_return(word);
    case WordClass::Delay:
      return decode_delay(word);
    case WordClass::XpicControl:
    case WordClass::PicControl:
      return decode_control(word);
    case WordClass::SendPicPair:
      return decode_send_pic_pair(word);
    case WordClass::PicSend:
      return decode_pic_send(word);
    case WordClass::ExplicitSend:
      return decode_explicit_send(word);
    case WordClass::OffsetSend:
      return decode_offset_send(word);
    case WordClass::Sync:
      return decode_sync(word);
    case WordClass::Unknown:
      return decode_unknown(word);
  }
  // Reached only for a class value outside the listed enumerators; it decodes as Unknown rather
  // than failing.
  return decode_unknown(word);
}

// Words are 4 bytes apart, so base 0x40000 at index 3 gives 0x4000C. The sum is formed in 64 bits
// so that passing the 32-bit range can be caught and reported. With no base the address is empty,
// and render falls back to the word index.
std::expected<std::optional<std::uint32_t>, ExchangeError> instruction_address(std::optional<std::uint32_t> base,
                                                                               std::size_t index) {
  if (!base) {
    return std::nullopt;
  }
  const std::uint64_t address = std::uint64_t{*base} + 4 * std::uint64_t{index};
  if (address > u32_max) {
    return std::unexpected(ExchangeError::schedule(reason::diagnostic_row_address_overflow));
  }
  return static_cast<std::uint32_t>(address);
}

// The instruction classified as `word`, at word `index`, issuing at `cycle`.
std::expected<DecodedPlanInstruction, ExchangeError> timed_instruction(const ClassifiedWord& word, std::size_t index,
                                                                       std::uint32_t cycle,
                                                                       std::optional<std::uint32_t> base) {
  IPU_TRY_ASSIGN(const std::optional<std::uint32_t> address, instruction_address(base, index));
  // Written as a subtraction so the check itself cannot wrap; e.g. cycle 0xFFFFFFF0 with 0x20
  // cycles fails.
  if (word.cycles > u32_max - cycle) {
    return std::unexpected(ExchangeError::schedule(reason::diagnostic_event_horizon_overflow));
  }
  return DecodedPlanInstruction{decode_operation(word), address, static_cast<std::uint32_t>(index), cycle,
                                cycle + word.cycles};
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                          std::optional<std::uint32_t> base_address) {
  PlanProgramDiagnostic diagnostic;
  diagnostic.instructions.reserve(words.size());
  std::uint32_t cycle = 0;
  std::size_t index = 0;
  while (index < words.size()) {
    // The classifier gets the rest of the program, so a multi-word instruction can read its
    // following words; index then skips word.size words.
    IPU_TRY_ASSIGN(const ClassifiedWord word, classify_word(words.subspan(index)));
    IPU_TRY_ASSIGN(DecodedPlanInstruction instruction, timed_instruction(word, index, cycle, base_address));
    // With words taking 3 and then 5 cycles, the spans are 0..3 and 3..8, and diagnostic.cycles
    // becomes 8.
    cycle = instruction.end;
    index += word.size;
    diagnostic.instructions.push_back(std::move(instruction));
  }
  diagnostic.cycles = cycle;
  diagnostic.words = static_cast<std::uint32_t>(words.size());
  return diagnostic;
}

// Same walk as diagnose_plan_program, with the same overflow error, but without decoding or
// addresses.
std::expected<std::uint32_t, ExchangeError> plan_program_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t cycle = 0;
  std::size_t index = 0;
  while (index < words.size()) {
    IPU_TRY_ASSIGN(const ClassifiedWord word, classify_word(words.subspan(index)));
    if (word.cycles > u32_max - cycle) {
      return std::unexpected(ExchangeError::schedule(reason::diagnostic_event_horizon_overflow));
    }
    cycle += word.cycles;
    index += word.size;
  }
  return cycle;
}

std::string PlanProgramDiagnostic::render() const {
  fmt::memory_buffer out;
  for (const DecodedPlanInstruction& instruction : instructions) {
    if (instruction.address) {
      // A hex address padded to five digits, e.g. 0x100 prints as "0x00100".
      fmt::format_to(std::back_inserter(out), "0x{:05x}", *instruction.address);
    } else {
      fmt::format_to(std::back_inserter(out), "word+{}", instruction.word);
    }
    fmt::format_to(std::back_inserter(out), " cycles={}..{} {}\n", instruction.start, instruction.end,
                   debug_form(instruction.operation));
  }
  return fmt::to_string(out);
}

}  // namespace ipu_exchange::diagnostic
