#pragma once
// PlanOperation: one instruction of an encoded tile program, read back into
// what it does (wait, set a receive control, send, sync, return), and its
// debug form, which is how the tile dump and logged diagnostics print it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ipu_exchange/instruction_words.hpp"

namespace ipu_exchange::diagnostic {

using ipu_exchange::IncomingControl;
using ipu_exchange::IncomingControlStream;

// How a send word names its payload and whether it carries receive controls.
enum class SendEncoding : std::uint8_t {
  Explicit,  // operand is the address (in words, or items for paired sends)
  Offset,    // operand is an offset, up to 4096 words
  Pic,       // the operand carries one receive control
  PicPair,   // SENDPICP: two words, sets both receive controls
};

struct DelayOperation {
  friend constexpr bool operator==(const DelayOperation&, const DelayOperation&) = default;
};

struct SendOperation {
  SendEncoding encoding = SendEncoding::Explicit;
  std::uint32_t words = 0;
  std::uint32_t raw_operand = 0;
  std::optional<std::uint8_t> send_control;  // absent for Pic sends
  // At most two controls, kept inline so that decoding a program allocates
  // nothing per send.
  std::array<IncomingControl, 2> control_slots{};
  std::uint8_t control_count = 0;

  [[nodiscard]] std::span<const IncomingControl> controls() const {
    return std::span<const IncomingControl>(control_slots.data(), control_count);
  }

  friend bool operator==(const SendOperation& a, const SendOperation& b) {
    const auto ac = a.controls();
    const auto bc = b.controls();
    return a.encoding == b.encoding && a.words == b.words && a.raw_operand == b.raw_operand &&
           a.send_control == b.send_control && std::equal(ac.begin(), ac.end(), bc.begin(), bc.end());
  }
};

struct SyncOperation {
  std::uint8_t value = 0;
  friend constexpr bool operator==(const SyncOperation&, const SyncOperation&) = default;
};

struct ReturnOperation {
  friend constexpr bool operator==(const ReturnOperation&, const ReturnOperation&) = default;
};

struct UnknownOperation {
  std::uint32_t word = 0;  // the raw word
  friend constexpr bool operator==(const UnknownOperation&, const UnknownOperation&) = default;
};

// The variants Delay, IncomingControl, Send, Sync, Return and Unknown. A
// Delay's length is the instruction's end minus its start.
using PlanOperation =
    std::variant<DelayOperation, IncomingControl, SendOperation, SyncOperation, ReturnOperation, UnknownOperation>;

// The debug form, for example "Sync(3)" or
// "Send { encoding: Explicit, words: 10, raw_operand: 0, send_control: Some(1), controls: [] }".
[[nodiscard]] std::string debug_form(const PlanOperation& operation);
[[nodiscard]] std::string debug_form(const IncomingControl& control);

}  // namespace ipu_exchange::diagnostic
