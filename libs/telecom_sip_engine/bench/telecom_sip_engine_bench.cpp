// Times the demo run and the per-frame work of the full-duplex agent.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "telecom_bot/demo_runner.hpp"
#include "telecom_bot/engine_core.hpp"
#include "telecom_bot/full_duplex_agent.hpp"
#include "telecom_bot/objection_whisperer.hpp"
#include "kestrova/text/text.hpp"

namespace {

using namespace kestrova::telecom_bot;

std::array<std::uint8_t, MULAW_FRAME_BYTES> frame_of(std::uint8_t byte) {
  std::array<std::uint8_t, MULAW_FRAME_BYTES> frame{};
  frame.fill(byte);
  return frame;
}

// run_demo alone on a freshly built record. Records are built in batches outside the timed region,
// so each timed call meets a record in the state the program gives it (an empty CDR queue), and
// the pause costs nothing per call.
void BM_RunDemo(benchmark::State& state) {
  constexpr std::size_t BATCH = 256;
  std::vector<EngineCore> cores;
  cores.reserve(BATCH);
  std::size_t next = BATCH;
  for (auto _ : state) {
    if (next == BATCH) {
      state.PauseTiming();
      cores.clear();
      for (std::size_t i = 0; i < BATCH; ++i) {
        cores.push_back(EngineCore::create());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto lines = run_demo(cores[next++], kestrova::text::ascii_lower);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_RunDemo);

// What the demo command costs in the engines: build the record, run the demo, drop both.
void BM_CreateRunAndDropDemo(benchmark::State& state) {
  for (auto _ : state) {
    EngineCore core = EngineCore::create();
    auto lines = run_demo(core, kestrova::text::ascii_lower);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_CreateRunAndDropDemo);

void BM_CreateEngineCore(benchmark::State& state) {
  for (auto _ : state) {
    EngineCore core = EngineCore::create();
    benchmark::DoNotOptimize(core);
  }
}
BENCHMARK(BM_CreateEngineCore);

// One silent frame on an idle agent (the demo's step 1), and a loud frame on a speaking agent; a
// barged-in agent stays barged in, so after the first frame both take the same path but the
// decision is still computed each time.
void BM_FullDuplexFrame(benchmark::State& state) {
  EngineCore core = EngineCore::create();
  core.agent_state = state.range(0) == 0 ? AgentState::Idle : AgentState::Speaking;
  const auto frame = frame_of(state.range(0) == 0 ? 0xFF : 0x00);
  for (auto _ : state) {
    auto line = run_full_duplex_frame(core, "call_ai_8899", frame);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FullDuplexFrame)->Arg(0)->Arg(1);

// The whisperer on the demo's sentence. The lower-casing handed in is ASCII-only here: the Unicode
// mapping is the application's, and its cost is not the engines'.
void BM_DetectObjection(benchmark::State& state) {
  const EngineCore core = EngineCore::create();
  for (auto _ : state) {
    auto line = whisper_line(
        detect_objection(core, "Mujhe discount chahiye price bohot costly hai", kestrova::text::ascii_lower));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_DetectObjection);

}  // namespace

BENCHMARK_MAIN();
