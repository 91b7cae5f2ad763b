#pragma once
// Small snapshots shared by the tests of the bench's reports (phase lines,
// JSON report, run comparison), so that every report is checked on the same
// phases.

namespace ploverkit::test_support {

// Four tiles, phases 3, 1 and 2 in that order: a point-to-point transfer
// (tiles 2 and 3 idle), a multicast and two transfers into tiles 0 and 1.
inline constexpr const char* three_phases = R"({"schema_version":3,"tile_count":4,"phases":[
  {"phase":3,"transfers":[{"source":0,"source_addresses":[4096],"destinations":[{"tile":1,"address":43968}],
    "words":4,"width":"Word32"}]},
  {"phase":1,"transfers":[{"source":2,"source_addresses":[4096],
    "destinations":[{"tile":1,"address":16384},{"tile":3,"address":16384}],"words":16,"width":"Word32"}]},
  {"phase":2,"transfers":[
    {"source":1,"source_addresses":[8192],"destinations":[{"tile":0,"address":12288}],"words":8,"width":"Word32"},
    {"source":3,"source_addresses":[4096],"destinations":[{"tile":1,"address":20480}],"words":6,"width":"Word32"}]}]})";

// Phase 8 cannot be scheduled: the loopback multicast of 29 words has its own
// receive teardown on its send's first cycles, which no send control encodes.
inline constexpr const char* second_phase_fails = R"({"schema_version":3,"tile_count":4,"phases":[
  {"phase":7,"transfers":[{"source":0,"source_addresses":[4096],"destinations":[{"tile":1,"address":8192}],
    "words":4,"width":"Word32"}]},
  {"phase":8,"transfers":[{"source":0,"source_addresses":[4096],
    "destinations":[{"tile":0,"address":32768},{"tile":1,"address":32768}],"words":29,"width":"Word32"}]},
  {"phase":9,"transfers":[{"source":2,"source_addresses":[4096],"destinations":[{"tile":3,"address":8192}],
    "words":4,"width":"Word32"}]}]})";

}  // namespace ploverkit::test_support
