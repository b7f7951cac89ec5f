// libFuzzer target: a file's bytes through the reader (a field, and the full field of -f),
// the swap and both writers.
//
// The program's own refusals reach the fatal hook, which throws; the netCDF library ends
// the process through exit(), which fuzz_exit.c turns into the same exception. Either way
// the reader's destructors run: its scratch arrays are freed and its file closed.
#include "fatal.h"
#include "grads_data.h"
#include "osma_nc.h"

#include <netcdf.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Ended {
  int status;
};

[[noreturn]] void throw_refusal(int status, std::string_view) { throw Ended{status}; }

bool converting = false; // the library's exits are caught only inside a conversion

struct Target {
  FieldGrid grid, climatology;
  std::string path = "/tmp/seaslab-fuzz-" + std::to_string(getpid()) + ".nc";
  std::FILE *sink = std::fopen("/dev/null", "wb");
  std::FILE *text_sink = std::fopen("/dev/null", "w");
  Target() {
    if (!grid.allocate() || !climatology.allocate() || sink == nullptr || text_sink == nullptr)
      std::abort();
    set_fatal_hook(throw_refusal);
  }
};

// The probe before any output, then one field of the file, as a run with the given settings
// converts it.
void convert_one(Target &t, int month, int year, const RunParameters &p) {
  converting = true;
  try {
    RunParameters run = p;
    run.m1 = run.m2 = month;
    run.y1 = run.y2 = year;
    Probe probe = probe_osma(window_of(run), run.full_field, t.path.c_str());
    if (p.full_field)
      get_full_field(month, year, t.path.c_str(), t.grid, t.climatology, kUnixHost, &probe);
    else
      get_osma(month, year, t.path.c_str(), t.grid, kUnixHost, &probe);
    xswap(t.grid);
    if (p.ascii)
      write_field(t.grid, window_of(p), t.text_sink, p.data_file, kUnixHost);
    else
      write_field(t.grid, window_of(p), fileno(t.sink), p.data_file, kUnixHost);
  } catch (const Ended &) {
    // A library exit leaves its file open: the library's own table is cleared here.
    for (int slot = 1; slot < 16; ++slot)
      nc_close(slot << 16);
  }
  converting = false;
}

} // namespace

// Called by fuzz_exit.c for every exit(): inside a conversion the library's exit becomes
// the exception that unwinds it; anywhere else the process really ends.
extern "C" void seaslab_fuzz_exit(int status) {
  if (converting)
    throw Ended{status};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Target t;
  std::FILE *f = std::fopen(t.path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
    std::abort();
  RunParameters binary, text, full;
  text.ascii = 1;
  text.i1 = 100, text.i2 = 120, text.j1 = 50, text.j2 = 60;
  convert_one(t, 1, 0, binary);
  convert_one(t, 12, 46, text);
  full.full_field = 1; // -f: the climatology and the anomaly of the month, added
  convert_one(t, 2, 45, full);
  return 0;
}
