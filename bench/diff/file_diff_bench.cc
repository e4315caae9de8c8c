// The comparison of the largest files the diff accepts: two 1 MiB texts of ~60-byte lines
// with 5% of the lines changed (spread over the file), and the answer the socket sends.
// Goal: under 300 ms per comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "projects/file_diff.h"

namespace {

struct Texts {
  std::string target, origin;
};

Texts makeTexts(double changed) {
  std::mt19937 rng(42);
  Texts t;
  int line = 0;
  while (t.target.size() < (1u << 20) - 80) {
    std::string l = "line " + std::to_string(line++) + " of the generated text, padding: ";
    while (l.size() < 59) l.push_back(static_cast<char>('a' + rng() % 26));
    l.push_back('\n');
    t.target += l;
    if (std::uniform_real_distribution<double>(0, 1)(rng) < changed) {
      std::string c = l;
      c[c.size() - 2] = c[c.size() - 2] == 'Z' ? 'Y' : 'Z';
      t.origin += c;
    } else {
      t.origin += l;
    }
  }
  return t;
}

void BM_UnifiedDiff1MiB5Percent(benchmark::State& state) {
  const Texts t = makeTexts(0.05);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string diff = quorvane::projects::UnifiedDiff("/bench.txt", t.target, t.origin);
    size = diff.size();
    benchmark::DoNotOptimize(diff);
  }
  state.counters["diff_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(t.target.size() + t.origin.size()));
}
BENCHMARK(BM_UnifiedDiff1MiB5Percent)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UnifiedDiffIdentical1MiB(benchmark::State& state) {
  const Texts t = makeTexts(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvane::projects::UnifiedDiff("/bench.txt", t.target, t.origin));
  }
}
BENCHMARK(BM_UnifiedDiffIdentical1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
