#include "ipu_exchange/diagnostic/tile_program_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ipu_exchange/log.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange::diagnostic {
namespace {

// A receive control taking effect at `cycle`.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;

  friend bool operator==(const TimedControl&, const TimedControl&) = default;
  // Pic before Xpic at one cycle, then by value.
  friend bool operator<(const TimedControl& a, const TimedControl& b) {
    return std::tuple(a.cycle, a.control.stream, a.control.value) <
           std::tuple(b.cycle, b.control.stream, b.control.value);
  }
};

// Cycles during which the program sends payload.
struct OutgoingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  SendEncoding encoding = SendEncoding::Explicit;
};

struct EncodedActivity {
  std::vector<TimedControl> controls;
  std::vector<OutgoingInterval> outgoing;  // in program order, hence sorted and disjoint
};

std::expected<void, ExchangeError> check_known_instructions(const PlanProgramDiagnostic& program) {
  for (const DecodedPlanInstruction& instruction : program.instructions) {
    if (std::holds_alternative<UnknownOperation>(instruction.operation)) {
      return std::unexpected(ExchangeError::schedule(reason::unknown_encoded_exchange_instruction));
    }
  }
  return {};
}

// A control word acts when it finishes; a send's controls act one cycle
// after it issues. A send with control 0 only sets receive controls.
EncodedActivity encoded_activity(const PlanProgramDiagnostic& program) {
  EncodedActivity activity;
  for (const DecodedPlanInstruction& instruction : program.instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation)) {
      activity.controls.push_back({instruction.end, *control});
    } else if (const auto* send = std::get_if<SendOperation>(&instruction.operation)) {
      for (const IncomingControl& c : send->controls()) {
        activity.controls.push_back({instruction.start + 1, c});
      }
      if (send->send_control != std::optional<std::uint8_t>(0)) {
        activity.outgoing.push_back({instruction.start, instruction.end, send->encoding});
      }
    }
  }
  return activity;
}

// Events and rows come as contiguous spans or as a schedule's shared blocks,
// read a block at a time (an iterator of the blocks looks its block up at
// every step).
template <class T, class F>
void for_each_span(const encoding::Chunks<T>& list, F&& f) {
  list.for_each_span(f);
}

template <class T, class F>
void for_each_span(std::span<const T> list, F&& f) {
  f(list);
}

template <class Events>
void add_scheduled_controls(const Events& events, std::vector<TimedControl>& controls) {
  controls.reserve(controls.size() + events.size());
  for_each_span(events, [&](std::span<const ReceiveEvent> part) {
    for (const ReceiveEvent& event : part) {
      if (is_xpic_side(event.kind)) {
        controls.push_back({event.cycle, {IncomingControlStream::Xpic, event.word & 0x3FFF}});
      } else {
        controls.push_back({event.cycle, {IncomingControlStream::Pic, event.word & 0x7FFFF}});
      }
    }
  });
}

std::string timed_debug_form(const TimedControl& timed) {
  return fmt::format("({}, {})", timed.cycle, debug_form(timed.control));
}

std::string element_at(const std::vector<TimedControl>& list, std::size_t index) {
  return index < list.size() ? fmt::format("Some({})", timed_debug_form(list[index])) : std::string("None");
}

// The elements from three before `first` to three after it, as far as the
// longer list reaches.
std::string window(const std::vector<TimedControl>& list, std::size_t first, std::size_t longer) {
  const std::size_t from = first > 3 ? first - 3 : 0;
  const std::size_t to = std::min({first + 4, longer, list.size()});
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) {
    out += i == from ? "" : ", ";
    out += timed_debug_form(list[i]);
  }
  out += "]";
  return out;
}

void log_control_mismatch(std::uint16_t tile, const std::vector<TimedControl>& actual,
                          const std::vector<TimedControl>& expected) {
  log::emit(log::Level::Debug, "ipu_exchange::diagnostic", "encoded incoming controls differ from the phase schedule",
            [&] {
              const std::size_t first = static_cast<std::size_t>(
                  std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
              const std::size_t longer = std::max(actual.size(), expected.size());
              return std::vector<log::Field>{
                  {"tile", fmt::to_string(tile)},
                  {"first_mismatch", fmt::to_string(first)},
                  {"actual_len", fmt::to_string(actual.size())},
                  {"expected_len", fmt::to_string(expected.size())},
                  {"actual", element_at(actual, first)},
                  {"expected", element_at(expected, first)},
                  {"actual_window", window(actual, first, longer)},
                  {"expected_window", window(expected, first, longer)},
              };
            });
}

// Sorts both lists in place (a program's and a schedule's controls come
// nearly sorted, so a list found sorted is left as it is).
std::expected<void, ExchangeError> check_controls(std::uint16_t tile, std::vector<TimedControl>& actual,
                                                  std::vector<TimedControl>& expected) {
  for (std::vector<TimedControl>* list : {&actual, &expected}) {
    if (!std::is_sorted(list->begin(), list->end())) {
      std::sort(list->begin(), list->end());
    }
  }
  if (actual == expected) {
    return {};
  }
  log_control_mismatch(tile, actual, expected);
  return std::unexpected(ExchangeError::schedule(reason::encoded_incoming_control_mismatch));
}

// The sends overlapping a row's payload must cover it exactly, back to back
// (a long payload is split over several send words).
template <class Rows>
std::expected<void, ExchangeError> check_sender_rows(const Rows& rows, const std::vector<OutgoingInterval>& outgoing) {
  for (const ScheduledSenderRow& row : rows) {
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const OutgoingInterval& i) { return i.end <= row.payload_start; });
    bool joined = it != outgoing.end() && it->start == row.payload_start && it->start < row.payload_end;
    std::uint32_t covered = row.payload_start;
    for (; joined && it != outgoing.end() && it->start < row.payload_end; ++it) {
      joined = it->start == covered;
      covered = it->end;
    }
    if (!joined || covered != row.payload_end) {
      return std::unexpected(ExchangeError::schedule(reason::encoded_sender_interval_mismatch));
    }
  }
  return {};
}

template <class Rows>
std::expected<void, ExchangeError> check_outgoing_inside_rows(const Rows& rows,
                                                              const std::vector<OutgoingInterval>& outgoing) {
  for (const OutgoingInterval& interval : outgoing) {
    // Payloads are disjoint and sorted, so only the last row starting at or
    // before the interval can hold it.
    const auto after = std::partition_point(
        rows.begin(), rows.end(), [&](const ScheduledSenderRow& row) { return row.payload_start <= interval.start; });
    if (after == rows.begin() || std::prev(after)->payload_end < interval.end) {
      return std::unexpected(ExchangeError::schedule(reason::unexpected_encoded_outgoing_interval));
    }
  }
  return {};
}

template <class Events, class Rows>
std::expected<PlanProgramDiagnostic, ExchangeError> validate(std::uint16_t tile, std::uint32_t horizon,
                                                             const Events& events, const Rows& rows,
                                                             std::span<const std::uint32_t> words) {
  IPU_TRY_ASSIGN(PlanProgramDiagnostic program, diagnose_plan_program(words));
  if (program.cycles != horizon) {
    return std::unexpected(ExchangeError::schedule(reason::encoded_tile_horizon_mismatch));
  }
  IPU_TRY(check_known_instructions(program));
  EncodedActivity activity = encoded_activity(program);
  std::vector<TimedControl> expected;
  add_scheduled_controls(events, expected);
  IPU_TRY(check_controls(tile, activity.controls, expected));
  IPU_TRY(check_sender_rows(rows, activity.outgoing));
  IPU_TRY(check_outgoing_inside_rows(rows, activity.outgoing));
  return program;
}

SendEncoding send_encoding(WordClass word_class) {
  switch (word_class) {
    case WordClass::SendPicPair:
      return SendEncoding::PicPair;
    case WordClass::PicSend:
      return SendEncoding::Pic;
    case WordClass::OffsetSend:
      return SendEncoding::Offset;
    default:
      return SendEncoding::Explicit;
  }
}

// The activity of an encoded program read straight from its words, as
// encoded_activity reads it from the decoded program. Returns the program's
// cycles and whether it holds an unknown instruction, or the decoder's error.
struct ReadProgram {
  std::uint32_t cycles = 0;
  bool unknown = false;
};

// A Delay or a control word as read_activity reads it: the cycles it takes
// and the control it sets when it finishes.
struct ReadWord {
  std::uint32_t cycles = 0;
  std::optional<IncomingControl> control;
};

// Reads a Delay, an Xpic control or a Pic control field by field as
// classify_word reads it; absent for any other word.
std::optional<ReadWord> read_plain_word(std::uint32_t word) {
  if (is_delay_word(word)) {
    return ReadWord{delay_word_cycles(word), std::nullopt};
  }
  if (is_xpic_control_word(word)) {
    return ReadWord{xpic_control_wait(word), IncomingControl{IncomingControlStream::Xpic, xpic_control_value(word)}};
  }
  if (is_pic_control_word(word)) {
    return ReadWord{pic_control_wait(word), IncomingControl{IncomingControlStream::Pic, pic_control_value(word)}};
  }
  return std::nullopt;
}

std::expected<ReadProgram, ExchangeError> read_activity(std::span<const std::uint32_t> words,
                                                        EncodedActivity& activity) {
  ReadProgram program;
  std::size_t index = 0;
  while (index < words.size()) {
    // Delays and control words, which programs are mostly made of, are
    // read directly, without building a whole classification.
    if (const std::optional<ReadWord> plain = read_plain_word(words[index])) {
      if (plain->cycles > std::numeric_limits<std::uint32_t>::max() - program.cycles) {
        return std::unexpected(ExchangeError::schedule(reason::diagnostic_event_horizon_overflow));
      }
      program.cycles += plain->cycles;
      if (plain->control) {
        activity.controls.push_back({program.cycles, *plain->control});
      }
      ++index;
      continue;
    }
    IPU_TRY_ASSIGN(const ClassifiedWord word, classify_word(words.subspan(index)));
    const std::uint32_t start = program.cycles;
    if (word.cycles > std::numeric_limits<std::uint32_t>::max() - start) {
      return std::unexpected(ExchangeError::schedule(reason::diagnostic_event_horizon_overflow));
    }
    const std::uint32_t end = start + word.cycles;
    switch (word.word_class) {
      case WordClass::XpicControl:
      case WordClass::PicControl:
        activity.controls.push_back({end, word.controls[0]});
        break;
      case WordClass::SendPicPair:
      case WordClass::PicSend:
      case WordClass::ExplicitSend:
      case WordClass::OffsetSend:
        for (std::size_t c = 0; c < word.control_count; ++c) {
          activity.controls.push_back({start + 1, word.controls[c]});
        }
        if (!word.has_send_control() || word.send_control != 0) {
          activity.outgoing.push_back({start, end, send_encoding(word.word_class)});
        }
        break;
      case WordClass::Unknown:
        program.unknown = true;
        break;
      case WordClass::Return:
      case WordClass::Delay:
      case WordClass::Sync:
        break;
    }
    program.cycles = end;
    index += word.size;
  }
  return program;
}

}  // namespace

struct TileProgramChecker::Buffers {
  EncodedActivity activity;
  std::vector<TimedControl> expected;
  std::vector<ScheduledSenderRow> rows;
};

TileProgramChecker::TileProgramChecker() : buffers_(std::make_unique<Buffers>()) {}
TileProgramChecker::TileProgramChecker(TileProgramChecker&&) noexcept = default;
TileProgramChecker& TileProgramChecker::operator=(TileProgramChecker&&) noexcept = default;
TileProgramChecker::~TileProgramChecker() = default;

std::expected<void, ExchangeError> TileProgramChecker::check(std::uint16_t tile, const TileProgramSchedule& schedule,
                                                             std::span<const std::uint32_t> words) {
  return check_lists(tile, schedule.horizon(), schedule.receive_events(), schedule.sender_rows(), words);
}

std::expected<void, ExchangeError> TileProgramChecker::check(std::uint16_t tile, const TileProgramContent& content,
                                                             std::span<const std::uint32_t> words) {
  return check_lists(tile, content.horizon, content.receive_events, content.sender_rows, words);
}

template <class Events, class Rows>
std::expected<void, ExchangeError> TileProgramChecker::check_lists(std::uint16_t tile, std::uint32_t horizon,
                                                                   const Events& events, const Rows& rows,
                                                                   std::span<const std::uint32_t> words) {
  Buffers& b = *buffers_;
  b.activity.controls.clear();
  b.activity.outgoing.clear();
  IPU_TRY_ASSIGN(const ReadProgram program, read_activity(words, b.activity));
  if (program.cycles != horizon) {
    return std::unexpected(ExchangeError::schedule(reason::encoded_tile_horizon_mismatch));
  }
  if (program.unknown) {
    return std::unexpected(ExchangeError::schedule(reason::unknown_encoded_exchange_instruction));
  }
  b.expected.clear();
  add_scheduled_controls(events, b.expected);
  IPU_TRY(check_controls(tile, b.activity.controls, b.expected));
  // The row checks search the rows: a contiguous copy spares a chunked
  // list's indirection.
  b.rows.clear();
  for_each_span(
      rows, [&](std::span<const ScheduledSenderRow> part) { b.rows.insert(b.rows.end(), part.begin(), part.end()); });
  IPU_TRY(check_sender_rows(b.rows, b.activity.outgoing));
  return check_outgoing_inside_rows(b.rows, b.activity.outgoing);
}

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::uint16_t tile,
                                                                          const TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words) {
  return validate(tile, schedule.horizon(), schedule.receive_events(), schedule.sender_rows(), words);
}

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::uint16_t tile,
                                                                          const TileProgramContent& content,
                                                                          std::span<const std::uint32_t> words) {
  return validate(tile, content.horizon, content.receive_events, content.sender_rows, words);
}

}  // namespace ipu_exchange::diagnostic
