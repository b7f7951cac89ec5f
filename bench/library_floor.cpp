// The least a conversion can cost when it reads as seaslab's reader must: every file mapped
// into memory once (the kernel's cached pages, not copied), then for every field the
// library's calls on that memory (nc_open_mem,
// three look-ups, two attributes, twelve hyperslabs, close) and a write of the field's
// bytes. Nothing is checked, copied again, unpacked or placed. bench/run times it beside
// seaslab to show how much of a run is the library's and the kernel's.
//   library_floor OUT FILE... (anomalies of 1945 to 1993, every month)
#include <fcntl.h>
#include <netcdf.h>
#include <netcdf_mem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: library_floor OUT FILE...\n");
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0)
    return 1;
  constexpr long kChunk = 10541;
  std::vector<short> lon(kChunk), lat(kChunk), value(kChunk);
  std::vector<float> field(180 * 360);
  struct Mapped {
    void *bytes;
    std::size_t size;
  };
  std::vector<Mapped> files;
  for (int k = 2; k < argc; ++k) {
    int in = open(argv[k], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
      return 1;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void *bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
    if (bytes == MAP_FAILED)
      return 1;
    files.push_back({bytes, size});
    close(in);
  }
  for (int year = 45; year <= 93; ++year)
    for (int month = 1; month <= 12; ++month)
      for (int k = 2; k < argc; ++k) {
        const Mapped &file = files[static_cast<std::size_t>(k - 2)];
        int ncid;
        if (nc_open_mem(argv[k], NC_NOWRITE, file.size, file.bytes, &ncid) != NC_NOERR)
          return 3;
        int lon_id = ncvarid(ncid, "lon"), lat_id = ncvarid(ncid, "lat");
        int anom_id = ncvarid(ncid, "anom");
        float scale, offset;
        ncattget(ncid, anom_id, "scale_factor", &scale);
        ncattget(ncid, anom_id, "add_offset", &offset);
        for (long first = 0; first < 4 * kChunk; first += kChunk) {
          long start[3] = {first}, count[3] = {kChunk};
          ncvarget(ncid, lon_id, start, count, lon.data());
          ncvarget(ncid, lat_id, start, count, lat.data());
          long field_start[3] = {year - 45, month - 1, first}, field_count[3] = {1, 1, kChunk};
          ncvarget(ncid, anom_id, field_start, field_count, value.data());
        }
        ncclose(ncid);
        // The pages stay cached; unmapped from the process, its resident memory is that of
        // one field's reads, as seaslab's.
        madvise(file.bytes, file.size, MADV_DONTNEED);
        field[0] = static_cast<float>(lon[0] + lat[0] + value[0]) * scale + offset;
        if (write(out, field.data(), field.size() * sizeof(float)) !=
            static_cast<ssize_t>(field.size() * sizeof(float)))
          return 1;
      }
  return close(out) == 0 ? 0 : 1;
}
