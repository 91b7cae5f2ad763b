/*
 * Writes a self-contained HTML report by splitting a fixed template at a marker comment: create
 * writes the part before it, write_phase appends one JSON data script per phase, add_summary
 * collects summary figures in memory, and finish writes those as one more script, then the rest of
 * the template, and closes the file. Calls must come in that order, since output is streamed to
 * the file as it goes and only finish emits the template's tail. All JSON passes through a stream
 * that escapes '<', so no data can end a script element early.
 */
#include "html_report.hpp"

#include <rapidjson/writer.h>

#include "html_report_template.hpp"
#include "ipu_exchange/topology.hpp"
#include "output_file.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;

constexpr std::string_view data_marker = "<!-- phase data -->";

// JSON inside a <script> element must not contain "</script>"; a '<' can
// only occur inside a JSON string, where "\u003c" means the same.
class ScriptSafeStream {
 public:
  using Ch = char;
  // Meets rapidjson's output stream interface: the Writer calls Put for each character and Flush
  // at the end.
  explicit ScriptSafeStream(OutputFile& file) : file_(&file) {}
  void Put(char c) {
    if (c == '<') {
      file_->write("\\u003c");
    } else {
      file_->put(c);
    }
  }
  // Nothing to flush: each character has already gone to the file.
  void Flush() {}

 private:
  OutputFile* file_;
};

using Json = rapidjson::Writer<ScriptSafeStream>;

void text(Json& json, std::string_view value) {
  // Passing the length lets the string hold any bytes, with no reliance on a terminating zero.
  json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::uint32_t kind_code(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return 0;
    case ExchangeActivityKind::Receive:
      return 1;
    case ExchangeActivityKind::PartnerBusy:
      return 2;
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

}  // namespace

// Kept behind a pointer so HtmlReport moves cheaply; the out-of-line constructors and destructor
// below are defined here, where State is complete.
struct HtmlReport::State {
  explicit State(OutputFile opened) : file(std::move(opened)) {}
  OutputFile file;
  std::string header;
  std::vector<PhaseSummary> summaries;
};

PhaseSummary PhaseSummary::from_phase_line(std::uint32_t phase, std::string_view line) {
  // Splits on single spaces and keeps fields containing '=': "a=1 x b=c=d" gives (a, 1) and (b,
  // c=d), dropping x and any empty field from doubled spaces.
  PhaseSummary summary{.phase = phase, .figures = {}};
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    const std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      summary.figures.push_back(
          PhaseFigure{.key = std::string(field.substr(0, equals)), .value = std::string(field.substr(equals + 1))});
    }
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  }
  return summary;
}

std::expected<HtmlReport, BenchError> HtmlReport::create(const std::filesystem::path& path, std::string_view header) {
  auto file = OutputFile::create(path, OutputFile::Compression::None);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto state = std::make_unique<State>(std::move(*file));
  state->header = header;
  // The template's head up to the marker goes out now; its tail is written by finish.
  state->file.write(html_report_template.substr(0, html_report_template.find(data_marker)));
  return HtmlReport(std::move(state));
}

HtmlReport::HtmlReport(std::unique_ptr<State> state) : state_(std::move(state)) {}
HtmlReport::HtmlReport(HtmlReport&&) noexcept = default;
HtmlReport& HtmlReport::operator=(HtmlReport&&) noexcept = default;
HtmlReport::~HtmlReport() = default;

// Flat number arrays keep the page small and quick to parse at tens of
// thousands of activities; the page's script documents each tuple.
void HtmlReport::write_phase(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                             const ipu_codegen::exchange::PhysicalExchangePhase& output,
                             const PhaseTimeline& timeline) {
  OutputFile& file = state_->file;
  file.write("<script type=\"application/json\" class=\"phase-data\">");
  ScriptSafeStream stream(file);
  Json json(stream);
  json.StartObject();
  json.Key("phase");
  json.Uint(problem.phase);
  json.Key("horizonCycles");
  json.Uint(output.horizon_cycles);
  json.Key("tiles");  // logical, physical, send busy, receive busy
  json.StartArray();
  for (std::size_t tile = 0; tile < timeline.tiles.size(); ++tile) {
    json.Uint(static_cast<unsigned>(tile));
    // Physical ids always come from the c600 table, looked up by logical index.
    json.Uint(ipu_exchange::Topology::c600().physical(static_cast<std::uint16_t>(tile)));
    json.Uint64(timeline.tiles[tile].send_cycles);
    json.Uint64(timeline.tiles[tile].receive_cycles);
  }
  json.EndArray();
  json.Key("transfers");  // source, words, width (0 Word32, 1 Paired64), destinations, completion, predecessor or -1
  json.StartArray();
  for (std::size_t t = 0; t < timeline.transfers.size(); ++t) {
    // problem.transfers and timeline.transfers are read at the same index, so the timeline must
    // list transfers in the problem's order.
    const auto& transfer = problem.transfers[t];
    const TransferTiming& timing = timeline.transfers[t];
    json.Uint(timing.source);
    json.Uint(transfer.words);
    json.Uint(transfer.width == ipu_codegen::exchange::ExchangeItemWidth::Word32 ? 0 : 1);
    json.Uint64(transfer.destinations.size());
    json.Uint(timing.completion_cycle);
    // A missing critical predecessor is written as -1, hence a signed value.
    json.Int64(timing.critical_predecessor ? static_cast<std::int64_t>(*timing.critical_predecessor) : -1);
  }
  json.EndArray();
  json.Key("activities");  // tile, kind (0 Send, 1 Receive, 2 PartnerBusy), transfer, start, end, memory end, address
  json.StartArray();
  for (std::size_t tile = 0; tile < output.activities.size(); ++tile) {
    // Activities are grouped by tile, each as seven numbers: two tiles with three activities in
    // all give 21.
    for (const ExchangeActivity& activity : output.activities[tile]) {
      json.Uint(static_cast<unsigned>(tile));
      json.Uint(kind_code(activity.kind));
      json.Uint(activity.transfer);
      json.Uint(activity.start_cycle);
      json.Uint(activity.end_cycle);
      json.Uint(activity.memory_end_cycle);
      json.Uint(activity.address);
    }
  }
  json.EndArray();
  json.Key("dependencies");  // earlier, later
  json.StartArray();
  for (const auto& dependency : timeline.dependencies) {
    json.Uint(dependency.earlier);
    json.Uint(dependency.later);
  }
  json.EndArray();
  json.Key("criticalPath");
  json.StartArray();
  for (const std::uint32_t transfer : timeline.critical_path) {
    json.Uint(transfer);
  }
  json.EndArray();
  json.EndObject();
  file.write("</script>\n");
}

// Summaries are only kept here; they reach the file in finish.
void HtmlReport::add_summary(PhaseSummary summary) { state_->summaries.push_back(std::move(summary)); }

std::expected<void, BenchError> HtmlReport::finish() {
  OutputFile& file = state_->file;
  file.write("<script type=\"application/json\" id=\"summary-data\">");
  ScriptSafeStream stream(file);
  Json json(stream);
  json.StartObject();
  json.Key("header");
  text(json, state_->header);
  json.Key("phases");
  json.StartArray();
  for (const PhaseSummary& summary : state_->summaries) {
    json.StartObject();
    json.Key("phase");
    json.Uint(summary.phase);
    json.Key("figures");
    json.StartArray();
    for (const PhaseFigure& figure : summary.figures) {
      json.StartArray();
      text(json, figure.key);
      text(json, figure.value);
      json.EndArray();
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  file.write("</script>\n");
  const std::size_t marker = html_report_template.find(data_marker);
  // Skips past the marker itself, so it does not appear in the page.
  file.write(html_report_template.substr(marker + data_marker.size()));
  // The file is closed here, so finish must be the last call.
  return file.close();
}

}  // namespace ploverkit
