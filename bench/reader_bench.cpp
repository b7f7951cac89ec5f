// Micro-benchmarks of one field's path: the reader, the swap, both writers, the formatter.
//   build/bench/reader_bench [--benchmark_filter=...]
#include "compact_fixture.h"
#include "grads_data.h"
#include "osma_nc.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// A standard compact file with a year of anomalies, written once into tmpfs (or /tmp).
const std::string &sample_file() {
  static const std::string path = [] {
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = dir + "/seaslab-bench-" + std::to_string(getpid()) + ".nc";
    fixture::write_compact(name, fixture::standard_file(fixture::kOceanPoints, 1));
    std::atexit([] { std::remove(path.c_str()); });
    return name;
  }();
  return path;
}

FieldGrid &grid() {
  static FieldGrid g = [] {
    FieldGrid made;
    if (!made.allocate())
      std::abort();
    return made;
  }();
  return g;
}

void BM_ReadClimatology(benchmark::State &state) {
  for (auto _ : state)
    get_osma(1, 0, sample_file().c_str(), grid(), kUnixHost);
}
BENCHMARK(BM_ReadClimatology);

void BM_ReadAnomaly(benchmark::State &state) {
  for (auto _ : state)
    get_osma(6, 45, sample_file().c_str(), grid(), kUnixHost);
}
BENCHMARK(BM_ReadAnomaly);

// The DOS conventions unpack point by point, rounding once as x87 does.
void BM_ReadClimatologyDos(benchmark::State &state) {
  for (auto _ : state)
    get_osma(1, 0, sample_file().c_str(), grid(), kDosHost);
}
BENCHMARK(BM_ReadClimatologyDos);

// One field's worth of the DOS unpacking: Arg(0) sums a double holds exactly (scale 0.01,
// offset 15, as the sample), Arg(1) sums it does not (scale 0.1, offset 1e-8), which take the
// integer rounding.
void BM_UnpackDos(benchmark::State &state) {
  std::vector<short> stored(fixture::kOceanPoints);
  std::mt19937 random(1);
  for (short &v : stored)
    v = static_cast<short>(random());
  float scale = state.range(0) ? 0.1f : 0.01f, offset = state.range(0) ? 1.0e-8f : 15.0f;
  std::vector<float> out(stored.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < stored.size(); ++k)
      out[k] = x87_unpack(stored[k], scale, offset);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UnpackDos)->Arg(0)->Arg(1);

void BM_Swap(benchmark::State &state) {
  for (auto _ : state)
    xswap(grid());
}
BENCHMARK(BM_Swap);

void BM_WriteField(benchmark::State &state) {
  RunParameters p;
  p.ascii = static_cast<int>(state.range(0));
  p.data_file = "/dev/null";
  std::FILE *sink = std::fopen("/dev/null", "wb");
  get_osma(1, 0, sample_file().c_str(), grid(), kUnixHost);
  for (auto _ : state) {
    if (p.ascii)
      write_field(grid(), window_of(p), sink, p.data_file, kUnixHost);
    else
      write_field(grid(), window_of(p), fileno(sink), p.data_file, kUnixHost);
  }
  std::fclose(sink);
}
BENCHMARK(BM_WriteField)->Arg(0)->Arg(1);

// 1024 values of the range of sea and air temperatures.
const std::vector<float> &sea_values() {
  static const std::vector<float> values = [] {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> range(-40.0f, 40.0f);
    std::vector<float> made(1024);
    for (float &x : made)
      x = range(random);
    return made;
  }();
  return values;
}

void BM_FormatE10_3(benchmark::State &state) {
  const std::vector<float> &v = sea_values();
  char text[32];
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_e10_3(text, v[k++ & 1023], kUnixHost));
  }
}
BENCHMARK(BM_FormatE10_3);

void BM_SnprintfE10_3(benchmark::State &state) {
  const std::vector<float> &v = sea_values();
  char text[32];
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%10.3e", v[k++ & 1023]));
  }
}
BENCHMARK(BM_SnprintfE10_3);

} // namespace

BENCHMARK_MAIN();
