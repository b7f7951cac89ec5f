// libFuzzer target: a file's bytes through the reader, the swap and both writers.
//
// The reader ends the process on every refusal, and so does the netCDF library; here
// exit() returns to the target instead, which then frees what the reader held.
#include "seaslab.h"

#include <netcdf.h>

#include <dlfcn.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

namespace {

std::jmp_buf *escape = nullptr;
std::set<void *> *live_arrays = nullptr; // arrays the reader allocated and holds

} // namespace

extern "C" void exit(int status) noexcept {
  if (escape != nullptr)
    std::longjmp(*escape, 1);
  using Exit = void (*)(int);
  reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"))(status);
  __builtin_unreachable();
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  void *p = std::malloc(size);
  if (live_arrays != nullptr && p != nullptr)
    live_arrays->insert(p);
  return p;
}

void *operator new[](std::size_t size) {
  void *p = std::malloc(size ? size : 1);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void operator delete[](void *p) noexcept {
  if (live_arrays != nullptr)
    live_arrays->erase(p);
  std::free(p);
}

namespace {

struct Target {
  FieldGrid grid;
  std::string path = "/tmp/seaslab-fuzz-" + std::to_string(getpid()) + ".nc";
  std::FILE *sink = std::fopen("/dev/null", "wb");
  std::set<void *> arrays;
  Target() {
    if (!grid.allocate() || sink == nullptr)
      std::abort();
    live_arrays = &arrays;
  }
};

// One field of the file, as a run with the given settings converts it.
void convert_one(Target &t, int month, int year, const RunParameters &p) {
  std::jmp_buf here;
  escape = &here;
  if (setjmp(here) == 0) {
    get_osma(month, year, t.path.c_str(), t.grid);
    xswap(t.grid);
    write_field(t.grid, p, t.sink);
  } else {
    for (void *array : t.arrays)
      std::free(array);
    t.arrays.clear();
    for (int slot = 1; slot < 16; ++slot) // a file left open by a refusal
      nc_close(slot << 16);
  }
  escape = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Target t;
  std::FILE *f = std::fopen(t.path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
    std::abort();
  RunParameters binary, text;
  text.ascii = 1;
  text.i1 = 100, text.i2 = 120, text.j1 = 50, text.j2 = 60;
  convert_one(t, 1, 0, binary);
  convert_one(t, 12, 46, text);
  return 0;
}
