/*
 * Builds the text shown for a bench error: message() picks a fixed or formatted line by kind,
 * cause() gives the wrapped reason for the four file kinds, and error_report joins the two into
 * the block written to standard error.
 */
#include "bench_error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace ploverkit {

std::string BenchError::message() const {
  switch (kind_) {
    case Kind::IterationsZero:
      return "--iterations must be nonzero";
    case Kind::Open:
      return fmt::format("open {}", path_);
    case Kind::Parse:
      return fmt::format("parse {}", path_);
    case Kind::DuplicatePhase:
      return "--phase contains a duplicate phase ID";
    case Kind::MissingPhase:
      return fmt::format("snapshot does not contain phase {}", phase_);
    case Kind::Scheduler:
    case Kind::Exchange:
      return text_;
    case Kind::OutputChanged:
      return fmt::format("phase {} scheduler/codegen output changed between identical runs", phase_);
    case Kind::TileOutOfRange:
      return fmt::format("logical tile {} is out of range", tile_);
    case Kind::WriteReport:
      return fmt::format("write {}", path_);
    case Kind::IterationsTooMany:
      // tile_ holds the iteration count for this kind, not a tile.
      return fmt::format("--iterations {} is too many: no memory for that many durations", tile_);
    case Kind::WriteOutput:
      return "write standard output";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

std::optional<std::string> BenchError::cause() const {
  switch (kind_) {
    case Kind::Open:
    case Kind::Parse:
    case Kind::WriteReport:
    case Kind::WriteOutput:
      // For WriteOutput path_ is empty and only the reason is kept; an empty reason still counts
      // as a cause and prints as one indented blank line.
      return cause_;
    case Kind::IterationsZero:
    case Kind::DuplicatePhase:
    case Kind::MissingPhase:
    case Kind::Scheduler:
    case Kind::OutputChanged:
    case Kind::TileOutOfRange:
    case Kind::Exchange:
    case Kind::IterationsTooMany:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string error_report(const BenchError& error) {
  std::string report = fmt::format("Error: {}\n", error.message());
  const std::optional<std::string> cause = error.cause();
  if (!cause) {
    return report;
  }
  report += "\nCaused by:\n";
  // Every line of the cause is indented, so a cause that spans lines stays
  // visibly part of it.
  std::string_view rest = *cause;
  while (true) {
    // Example: cause "a\nb" gives "    a\n    b\n"; a trailing newline adds one indented empty
    // line, since find on the empty rest returns npos.
    const std::size_t end = rest.find('\n');
    report += fmt::format("    {}\n", rest.substr(0, end));
    if (end == std::string_view::npos) {
      return report;
    }
    rest.remove_prefix(end + 1);
  }
}

}  // namespace ploverkit
