// Decoding speed of control messages, against a bare JSON parse of the same
// bytes measured in the same run. The decoder also validates, normalises and
// records presence, so it may cost more than the bare parse, but not much.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/control.h"

namespace {

// What a controller sends in a busy session.
constexpr std::array<std::string_view, 11> mix{
    R"({"type":"pointer","x":0.43215,"y":0.67891,"click":false,"display_generation":3})",
    R"({"type":"move","dx":12.5,"dy":-3})",
    R"({"type":"button","button":"left","down":true,"lease":true})",
    R"({"type":"scroll","dy":-1.5})",
    R"({"type":"key","key":"enter"})",
    R"({"type":"text","text":"Meeting notes: call Ana back at 10:30."})",
    R"({"type":"frame_ack","frame_id":123456})",
    R"({"type":"ping"})",
    R"({"type":"input_held"})",
    R"({"type":"shortcut","keys":["mod","c"]})",
    R"({"type":"quality","preset":"smooth"})",
};

const char* const decodeName = "BM_DecodeControl";
const char* const bareName = "BM_BareParse";

void BM_DecodeControl(benchmark::State& state) {
  for (auto _ : state) {
    for (auto m : mix) {
      auto r = quillmar::protocol::DecodeControl(m);
      if (!r.ok()) {
        state.SkipWithError(r.error->text().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mix.size()));
}
BENCHMARK(BM_DecodeControl);

void BM_BareParse(benchmark::State& state) {
  for (auto _ : state) {
    for (auto m : mix) {
      auto j = nlohmann::json::parse(m);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mix.size()));
}
BENCHMARK(BM_BareParse);

// Keeps the CPU time per iteration of each benchmark to print the ratio;
// with repetitions the mean aggregate is used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) {
        auto& [sum, n] = runs_[name];
        sum += run.GetAdjustedCPUTime();
        ++n;
      } else if (run.aggregate_name == "mean") {
        means_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatio() const {
    const auto decode = timeOf(decodeName);
    const auto bare = timeOf(bareName);
    if (decode <= 0 || bare <= 0) return;
    std::printf("ratio_vs_bare_parse (protocol::DecodeControl time / bare parse time): %.2f\n", decode / bare);
  }

 private:
  double timeOf(const std::string& name) const {
    if (auto m = means_.find(name); m != means_.end()) return m->second;
    if (auto r = runs_.find(name); r != runs_.end()) return r->second.first / r->second.second;
    return 0;
  }

  std::map<std::string, std::pair<double, int>> runs_;
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
