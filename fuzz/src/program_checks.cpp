/*
 * Cross-checks a decoded tile program in two ways. check_decoded_program tests the decoder's own
 * bookkeeping against the raw words: instructions laid end to end in words and cycles, addresses
 * tied to the optional base, and one rendered line each. check_program_against_activities tests a
 * scheduled tile's program against that tile's Send activities in a phase. The helpers classify
 * instructions: words_taken advances the word cursor, and is_outgoing picks the sends whose cycle
 * spans and word counts, kept as Outgoing records, are matched in start order against the
 * activities. Each check returns a message naming the first mismatch, or nullopt.
 */
#include "ploverkit_fuzz/program_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

namespace ploverkit_fuzz {
namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_exchange::diagnostic::DecodedPlanInstruction;
using ipu_exchange::diagnostic::PlanProgramDiagnostic;
using ipu_exchange::diagnostic::SendEncoding;
using ipu_exchange::diagnostic::SendOperation;

// Words an instruction occupies: a SENDPICP takes two, everything else one.
std::uint32_t words_taken(const DecodedPlanInstruction& instruction) {
  // get_if yields null for any operation that is not a send, so non-sends take one word.
  const auto* send = std::get_if<SendOperation>(&instruction.operation);
  return send != nullptr && send->encoding == SendEncoding::PicPair ? 2 : 1;
}

// A send puts payload on the exchange unless its control is 0, which only
// sets receive controls.
bool is_outgoing(const DecodedPlanInstruction& instruction) {
  const auto* send = std::get_if<SendOperation>(&instruction.operation);
  // A send whose control field is absent counts as outgoing.
  return send != nullptr && send->send_control.value_or(1) != 0;
}

// The cycle span of one outgoing send, as the decoded instruction reports it, and the payload
// words it sends.
struct Outgoing {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t words = 0;
};

}  // namespace

std::optional<std::string> check_decoded_program(std::span<const std::uint32_t> words,
                                                 std::optional<std::uint32_t> base,
                                                 const PlanProgramDiagnostic& program) {
  // A count mismatch is reported before any per-instruction check.
  if (program.words != words.size()) {
    return fmt::format("decoded {} words of {}", program.words, words.size());
  }
  // Cursors for where the next instruction must begin, in words and in cycles.
  std::uint32_t word = 0;
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < program.instructions.size(); ++i) {
    const DecodedPlanInstruction& instruction = program.instructions[i];
    // No gaps or overlaps are allowed in either words or cycles; an instruction whose end equals
    // its start passes.
    if (instruction.word != word || instruction.start != cycle || instruction.end < instruction.start) {
      return fmt::format("instruction {} at word {} cycles {}..{} does not follow word {} cycle {}", i,
                         instruction.word, instruction.start, instruction.end, word, cycle);
    }
    // With a base, each instruction's address is the byte address of its first word, e.g. base
    // 0x4000 and word 2 give 0x4008; without a base no instruction may carry an address.
    const bool address_right =
        base ? instruction.address.has_value() && *instruction.address == *base + 4 * instruction.word
             : !instruction.address.has_value();
    if (!address_right) {
      return fmt::format("instruction {} has the wrong address", i);
    }
    word += words_taken(instruction);
    cycle = instruction.end;
  }
  // Catches undecoded trailing words and a two-word instruction reaching past the last word, as
  // well as a total cycle count that disagrees.
  if (word != words.size() || program.cycles != cycle) {
    return fmt::format("instructions end at word {} cycle {}, the program at word {} cycle {}", word, cycle,
                       words.size(), program.cycles);
  }
  const std::string text = program.render();
  // An empty program must render as empty text; any other text must end with a newline and hold
  // one per instruction.
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) != program.instructions.size() ||
      (!text.empty() && text.back() != '\n')) {
    return fmt::format("rendering has not one line for each of {} instructions", program.instructions.size());
  }
  return std::nullopt;
}

std::optional<std::string> check_program_against_activities(std::uint16_t tile,
                                                            const ipu_codegen::exchange::PhysicalExchangePhase& phase,
                                                            const PlanProgramDiagnostic& program) {
  // tile must index both tile_horizons and activities; neither lookup is checked here.
  if (program.cycles != phase.tile_horizons[tile]) {
    return fmt::format("tile {} program lasts {} cycles, its horizon is {}", tile, program.cycles,
                       phase.tile_horizons[tile]);
  }
  // An empty program fails here as well.
  if (program.instructions.empty() ||
      !std::holds_alternative<ipu_exchange::diagnostic::ReturnOperation>(program.instructions.back().operation)) {
    return fmt::format("tile {} program does not end with a Return", tile);
  }
  std::vector<Outgoing> outgoing;
  for (const DecodedPlanInstruction& instruction : program.instructions) {
    if (std::holds_alternative<ipu_exchange::diagnostic::UnknownOperation>(instruction.operation)) {
      return fmt::format("tile {} program holds an unknown instruction at word {}", tile, instruction.word);
    }
    if (is_outgoing(instruction)) {
      outgoing.push_back({instruction.start, instruction.end, std::get<SendOperation>(instruction.operation).words});
    }
  }
  std::vector<ExchangeActivity> sends;
  // Receive and PartnerBusy activities play no part in matching sends.
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    if (activity.kind == ExchangeActivityKind::Send) {
      sends.push_back(activity);
    }
  }
  std::sort(sends.begin(), sends.end(),
            [](const ExchangeActivity& a, const ExchangeActivity& b) { return a.start_cycle < b.start_cycle; });
  // Sends issue in program order, so the outgoing intervals are sorted; each
  // Send activity takes the run of them that fills its interval exactly.
  std::size_t next = 0;
  for (const ExchangeActivity& send : sends) {
    std::uint32_t cycle = send.start_cycle;
    std::uint32_t words = 0;
    // Example: an activity over cycles 10..16 with outgoing sends 10..12 of 2 words and 12..16 of
    // 3 words leaves cycle at 16 and words at 5.
    while (next < outgoing.size() && outgoing[next].start == cycle && cycle < send.end_cycle) {
      cycle = outgoing[next].end;
      words += outgoing[next].words;
      ++next;
    }
    // A gap between sends, a run that overshoots the end, or no send at the start all leave cycle
    // short of or past end_cycle.
    if (cycle != send.end_cycle) {
      return fmt::format("tile {} transfer {} sends during cycles {}..{}, its sends reach only cycle {}", tile,
                         send.transfer, send.start_cycle, send.end_cycle, cycle);
    }
    // A paired send counts 64-bit items, two payload words each.
    const std::uint32_t items =
        send.width == ipu_codegen::exchange::ExchangeItemWidth::Paired64 ? send.words / 2 : send.words;
    if (words != items) {
      return fmt::format("tile {} transfer {} sends {} items in its program, {} in its activity", tile, send.transfer,
                         words, items);
    }
  }
  // Outgoing sends left over after every activity is matched fall outside all of them.
  if (next != outgoing.size()) {
    return fmt::format("tile {} program sends during cycles {}..{} outside every Send activity", tile,
                       outgoing[next].start, outgoing[next].end);
  }
  return std::nullopt;
}

}  // namespace ploverkit_fuzz
