/*
 * Turns decoded plan operations into one-line text for diagnostics. Each overload starts a fresh
 * fmt memory buffer, and `std::visit` with DebugFormAppender picks the writer for the variant's
 * alternative. All writers append to that one buffer through back inserters, and the buffer is
 * turned into a string at the end. Sends and standalone controls share `append_control`, so a
 * control prints the same inside a send's list as on its own.
 */
#include "ipu_exchange/diagnostic/plan_operation.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace ipu_exchange::diagnostic {
namespace {

using Buffer = fmt::memory_buffer;

std::string_view stream_name(IncomingControlStream stream) {
  switch (stream) {
    case IncomingControlStream::Pic:
      return "Pic";
    case IncomingControlStream::Xpic:
      return "Xpic";
  }
  // Reached only for a value outside the listed enumerators; it yields an empty name rather than
  // failing.
  return {};
}

std::string_view encoding_name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return "Explicit";
    case SendEncoding::Offset:
      return "Offset";
    case SendEncoding::Pic:
      return "Pic";
    case SendEncoding::PicPair:
      return "PicPair";
  }
  return {};
}

void append_control(Buffer& out, const IncomingControl& control) {
  fmt::format_to(std::back_inserter(out), "IncomingControl {{ stream: {}, value: {} }}", stream_name(control.stream),
                 control.value);
}

void append_send(Buffer& out, const SendOperation& send) {
  // The iterator returned here keeps appending to the same buffer, so the optional send control
  // follows directly as Some(n) or None.
  auto it = fmt::format_to(std::back_inserter(out), "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ",
                           encoding_name(send.encoding), send.words, send.raw_operand);
  if (send.send_control) {
    fmt::format_to(it, "Some({})", *send.send_control);
  } else {
    fmt::format_to(it, "None");
  }
  fmt::format_to(std::back_inserter(out), ", controls: [");
  // The flag puts ", " only between controls; a send without controls prints "controls: []".
  bool first = true;
  for (const IncomingControl& control : send.controls()) {
    if (!first) {
      fmt::format_to(std::back_inserter(out), ", ");
    }
    first = false;
    append_control(out, control);
  }
  fmt::format_to(std::back_inserter(out), "] }}");
}

struct DebugFormAppender {
  Buffer& out;

  void operator()(const DelayOperation&) const { fmt::format_to(std::back_inserter(out), "Delay"); }
  void operator()(const IncomingControl& control) const {
    // The variant name wraps the struct text, giving e.g. "IncomingControl(IncomingControl {
    // stream: Pic, value: 3 })".
    fmt::format_to(std::back_inserter(out), "IncomingControl(");
    append_control(out, control);
    fmt::format_to(std::back_inserter(out), ")");
  }
  void operator()(const SendOperation& send) const { append_send(out, send); }
  void operator()(const SyncOperation& sync) const { fmt::format_to(std::back_inserter(out), "Sync({})", sync.value); }
  void operator()(const ReturnOperation&) const { fmt::format_to(std::back_inserter(out), "Return"); }
  void operator()(const UnknownOperation& unknown) const {
    fmt::format_to(std::back_inserter(out), "Unknown({})", unknown.word);
  }
};

}  // namespace

std::string debug_form(const PlanOperation& operation) {
  Buffer out;
  std::visit(DebugFormAppender{out}, operation);
  return fmt::to_string(out);
}

std::string debug_form(const IncomingControl& control) {
  Buffer out;
  append_control(out, control);
  return fmt::to_string(out);
}

}  // namespace ipu_exchange::diagnostic
