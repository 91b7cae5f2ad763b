/*
 * Streams a trace-event JSON document to an output file as phases arrive. create() opens the file
 * and writes the document's opening, leaving the event array open. Each write_phase() appends a
 * phase's process and track metadata, its activity events and its flow pairs. finish() closes the
 * array, the object and the file, so it must come last, and once, for the file to be complete
 * JSON. Process and flow ids come from counters in State that keep rising across phases.
 */
#include "trace_writer.hpp"

#include <fmt/format.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "ipu_exchange/topology.hpp"
#include "output_file.hpp"

namespace ploverkit {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::PhysicalExchangePhase;

struct TraceWriter::State {
  // Members are built in declaration order, which this initializer relies on: the stream wraps
  // file and the writer wraps the stream, so file, stream and json must stay declared in that
  // order.
  explicit State(OutputFile opened) : file(std::move(opened)), stream(file), json(stream) {}

  OutputFile file;
  JsonFileStream stream;
  rapidjson::Writer<JsonFileStream> json;
  // Each write_phase takes the next number, so phases get processes 1, 2, 3 in the order they are
  // written.
  std::uint32_t next_process = 1;
  // Shared by all phases so that no flow id repeats within one trace; each start and finish pair
  // takes one id.
  std::uint64_t next_flow = 1;
};

namespace {

using Json = rapidjson::Writer<JsonFileStream>;

void key(Json& json, std::string_view name) { json.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())); }
void text(Json& json, std::string_view value) {
  json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// A metadata event ("M") naming or ordering a process or a track.
void begin_metadata(Json& json, std::string_view name, std::uint32_t process, std::uint32_t track) {
  // Leaves both the event and its args object open so the caller can add arguments; end_metadata
  // closes the two.
  json.StartObject();
  key(json, "ph");
  text(json, "M");
  key(json, "name");
  text(json, name);
  key(json, "pid");
  json.Uint(process);
  key(json, "tid");
  json.Uint(track);
  key(json, "args");
  json.StartObject();
}
void end_metadata(Json& json) {
  json.EndObject();
  json.EndObject();
}

void write_process(Json& json, std::uint32_t process, std::uint32_t phase) {
  begin_metadata(json, "process_name", process, 0);
  key(json, "name");
  text(json, fmt::format("phase {}", phase));
  end_metadata(json);
  begin_metadata(json, "process_sort_index", process, 0);
  key(json, "sort_index");
  // The sort index is the process number, so phases are listed in the order they were written.
  json.Uint(process);
  end_metadata(json);
}

// The track's name, and where its tile sits on the card: the physical id,
// row (bits 6..10) and column (2 x pair column + parity).
void write_track(Json& json, std::uint32_t process, std::uint16_t tile, bool send) {
  // Tile 3 gets send track 7 and receive track 8; no tile uses track 0, the one the process
  // metadata is written on.
  const std::uint32_t track = send ? send_track(tile) : receive_track(tile);
  const std::uint16_t physical = ipu_exchange::Topology::c600().physical(tile);
  begin_metadata(json, "thread_name", process, track);
  key(json, "name");
  text(json, fmt::format("tile {} {}", tile, send ? "send" : "receive"));
  key(json, "logicalTile");
  json.Uint(tile);
  key(json, "physicalTile");
  json.Uint(physical);
  key(json, "row");
  json.Int(ipu_exchange::physical_tile::row(physical));
  key(json, "column");
  json.Int(2 * ipu_exchange::physical_tile::pair_column(physical) + ipu_exchange::physical_tile::parity(physical));
  end_metadata(json);
  begin_metadata(json, "thread_sort_index", process, track);
  key(json, "sort_index");
  json.Uint(track);
  end_metadata(json);
}

void write_activity(Json& json, std::uint32_t process, std::uint32_t track, const ExchangeActivity& activity,
                    bool critical) {
  json.StartObject();
  key(json, "ph");
  text(json, "X");
  key(json, "name");
  text(json, fmt::format("transfer {}", activity.transfer));
  key(json, "cat");
  text(json, critical ? "critical" : "exchange");
  key(json, "pid");
  json.Uint(process);
  key(json, "tid");
  json.Uint(track);
  key(json, "ts");
  json.Uint(activity.start_cycle);
  key(json, "dur");
  json.Uint(activity.end_cycle - activity.start_cycle);
  key(json, "args");
  json.StartObject();
  key(json, "transfer");
  json.Uint(activity.transfer);
  key(json, "kind");
  text(json, ipu_codegen::exchange::activity_kind_name(activity.kind));
  key(json, "words");
  json.Uint(activity.words);
  key(json, "width");
  text(json, activity.width == ipu_codegen::exchange::ExchangeItemWidth::Word32 ? "Word32" : "Paired64");
  key(json, "address");
  text(json, fmt::format("0x{:x}", activity.address));
  key(json, "destinationCount");
  json.Uint(activity.destination_count);
  key(json, "memoryEndCycle");
  json.Uint(activity.memory_end_cycle);
  json.EndObject();
  json.EndObject();
}

// One end of a flow, bound to the transfer's send event: half a cycle into
// the payload, so the point lies inside the event whatever order a viewer
// reads events of equal time stamps in.
void write_flow_end(Json& json, std::uint32_t process, const TransferTiming& transfer, std::string_view category,
                    std::uint64_t id, bool start) {
  json.StartObject();
  key(json, "ph");
  // An "s" starts a flow and an "f" ends it; "bp":"e" binds the end to the enclosing slice instead
  // of the next one.
  text(json, start ? "s" : "f");
  if (!start) {
    key(json, "bp");
    text(json, "e");
  }
  key(json, "name");
  text(json, category == "critical" ? "critical path" : "dependency");
  key(json, "cat");
  text(json, category);
  key(json, "id");
  json.Uint64(id);
  key(json, "pid");
  json.Uint(process);
  key(json, "tid");
  json.Uint(send_track(transfer.source));
  key(json, "ts");
  // A transfer starting at cycle 40 gets its flow point at 40.5.
  json.Double(transfer.start_cycle + 0.5);
  json.EndObject();
}

}  // namespace

std::expected<TraceWriter, BenchError> TraceWriter::create(const std::filesystem::path& path) {
  // A path that names_gzip_file accepts gets gzip compression; an open failure is returned before
  // any state is built.
  auto file =
      OutputFile::create(path, names_gzip_file(path) ? OutputFile::Compression::Gzip : OutputFile::Compression::None);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto state = std::make_unique<State>(std::move(*file));
  Json& json = state->json;
  json.StartObject();
  key(json, "otherData");
  json.StartObject();
  key(json, "generator");
  text(json, "ploverkit 0.1.0");
  key(json, "timeUnit");
  text(json, "1 cycle is shown as 1 microsecond of trace time");
  json.EndObject();
  key(json, "traceEvents");
  // The array and the object stay open until finish() closes them.
  json.StartArray();
  return TraceWriter(std::move(state));
}

TraceWriter::TraceWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TraceWriter::TraceWriter(TraceWriter&&) noexcept = default;
TraceWriter& TraceWriter::operator=(TraceWriter&&) noexcept = default;
TraceWriter::~TraceWriter() = default;

void TraceWriter::write_phase(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                              const PhysicalExchangePhase& output, const PhaseTimeline& timeline) {
  Json& json = state_->json;
  const std::uint32_t process = state_->next_process++;
  write_process(json, process, problem.phase);
  // Indexed by transfer id, so every id on the critical path and every activity's transfer must be
  // below the transfer count.
  std::vector<bool> critical(timeline.transfers.size(), false);
  for (const std::uint32_t transfer : timeline.critical_path) {
    critical[transfer] = true;
  }
  for (std::size_t tile = 0; tile < output.activities.size(); ++tile) {
    const auto& activities = output.activities[tile];
    if (activities.empty()) {
      continue;
    }
    const auto logical = static_cast<std::uint16_t>(tile);
    write_track(json, process, logical, true);
    write_track(json, process, logical, false);
    for (const bool send : {true, false}) {
      for (const ExchangeActivity& activity : activities) {
        // Any kind other than Receive goes on the send track; the outer loop writes all of a
        // tile's send events before its receive events.
        if ((activity.kind != ExchangeActivityKind::Receive) == send) {
          write_activity(json, process, send ? send_track(logical) : receive_track(logical), activity,
                         critical[activity.transfer]);
        }
      }
    }
  }
  // Each dependency becomes one flow from the earlier transfer's send event to the later one's.
  for (const auto& dependency : timeline.dependencies) {
    const std::uint64_t id = state_->next_flow++;
    write_flow_end(json, process, timeline.transfers[dependency.earlier], "dependency", id, true);
    write_flow_end(json, process, timeline.transfers[dependency.later], "dependency", id, false);
  }
  // One flow per consecutive pair: a path of transfers 4, 7, 2 gives the flows 4 to 7 and 7 to 2,
  // and a path of one transfer or none gives no flow.
  for (std::size_t k = 1; k < timeline.critical_path.size(); ++k) {
    const std::uint64_t id = state_->next_flow++;
    write_flow_end(json, process, timeline.transfers[timeline.critical_path[k - 1]], "critical", id, true);
    write_flow_end(json, process, timeline.transfers[timeline.critical_path[k]], "critical", id, false);
  }
}

std::expected<void, BenchError> TraceWriter::finish() {
  state_->json.EndArray();
  state_->json.EndObject();
  // A closing newline ends the file; close() decides the result of the whole call.
  state_->file.put('\n');
  return state_->file.close();
}

}  // namespace ploverkit
