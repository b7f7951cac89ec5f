// The compressed chunks of the netCDF-4 output: HDF5's shuffle made by hand here, the chunks
// decoded by zlib (not the compressor that made them), in order whatever the number of
// workers, and a worker's failure ending the run with no file left.
#include "cf_nc.h"
#include "chunk_writer.h"
#include "harness.h"
#include "unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <netcdf.h>
#include <zlib.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <tuple>

namespace {

// The byte b (0 = lowest) of a value's bit pattern.
std::uint8_t byte_of(float value, int b) {
  return static_cast<std::uint8_t>(std::bit_cast<std::uint32_t>(value) >> (8 * b));
}

// HDF5's shuffle, as it sees the values in the file's byte order: plane p holds byte p of
// each value as the file stores it (little-endian: the lowest byte first).
std::vector<std::uint8_t> shuffled_by_hand(const std::vector<float> &values, bool big_endian) {
  const size_t n = values.size();
  std::vector<std::uint8_t> planes(4 * n);
  for (size_t k = 0; k < n; ++k)
    for (int p = 0; p < 4; ++p)
      planes[p * n + k] = byte_of(values[k], big_endian ? 3 - p : p);
  return planes;
}

TEST(ChunkShuffle, BytePlanesInTheFilesByteOrder) {
  const std::vector<float> values = {std::bit_cast<float>(0x11223344u),
                                     std::bit_cast<float>(0xA1B2C3D4u), -1.E10f, 0.0f, 1.5f};
  const bool host_big = std::endian::native == std::endian::big;
  for (bool swap : {false, true}) {
    std::vector<std::uint8_t> got(4 * values.size());
    shuffle_floats(values.data(), values.size(), swap, got.data());
    EXPECT_EQ(got, shuffled_by_hand(values, host_big != swap)) << "swap " << swap;
  }
  // The first value's planes, spelled out for a little-endian file.
  std::vector<std::uint8_t> le = shuffled_by_hand(values, false);
  EXPECT_EQ((std::vector<std::uint8_t>{le[0], le[5], le[10], le[15]}),
            (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t> &chunk, size_t size) {
  std::vector<std::uint8_t> out(size);
  uLongf length = size;
  EXPECT_EQ(uncompress(out.data(), &length, chunk.data(), chunk.size()), Z_OK);
  EXPECT_EQ(length, size);
  return out;
}

// A field of values with runs and noise, as fields have them; different for each k.
std::vector<float> made_field(int k, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = i % 7 == 0 ? -1.E10f : static_cast<float>((i * 2654435761u + k * 97) % 1000) * 0.01f;
  return v;
}

using Stored = std::vector<std::tuple<int, std::int64_t, std::vector<std::uint8_t>>>;

Stored through_pipeline(int threads, int fields, size_t n, DeflateFunction deflate) {
  Stored stored;
  ChunkPipeline pipeline(n, false, threads, deflate,
                         [&](int tag, std::int64_t index, const std::uint8_t *bytes, size_t size) {
                           stored.emplace_back(tag, index,
                                               std::vector<std::uint8_t>(bytes, bytes + size));
                         });
  EXPECT_EQ(pipeline.threads(), threads == kCompressOnCaller ? 0 : threads);
  for (int k = 0; k < fields; ++k) {
    std::vector<float> field = made_field(k, n);
    std::memcpy(pipeline.next(), field.data(), n * sizeof(float));
    pipeline.submit(k % 3, k / 3);
  }
  pipeline.finish();
  return stored;
}

#if defined(__GLIBC__)
// The stack size of each thread that compressed a chunk, as glibc tells it.
std::mutex stacks_mutex;
std::vector<size_t> stacks_seen;
size_t deflate_noting_stack(libdeflate_compressor *compressor, const std::uint8_t *in,
                            size_t in_size, std::uint8_t *out, size_t room) {
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  {
    std::lock_guard lock(stacks_mutex);
    stacks_seen.push_back(size);
  }
  return deflate_fast(compressor, in, in_size, out, room);
}
#endif

// The workers run on stacks of their own size, not the default one of ulimit -s, on which
// six would take more address space than the libraries: the address-space checks count
// that size.
TEST(ChunkPipeline, WorkersRunOnStacksOfTheirOwnSize) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "needs pthread_getattr_np (glibc) to see a thread's stack size";
#else
  stacks_seen.clear();
  through_pipeline(3, 9, 1000, deflate_noting_stack);
  ASSERT_FALSE(stacks_seen.empty());
  for (size_t size : stacks_seen) {
    EXPECT_GE(size, kWorkerStackBytes);
    EXPECT_LE(size, kWorkerStackBytes + (64 << 10)); // a guard page and rounding at most
  }
#endif
}

TEST(ChunkPipeline, ChunksInOrderAndTheSameWhateverTheThreads) {
  const size_t n = 5000;
  const int fields = 23; // more than the slots of the fewest threads
  const bool big = std::endian::native == std::endian::big;
  Stored one = through_pipeline(1, fields, n, deflate_fast);
  ASSERT_EQ(one.size(), static_cast<size_t>(fields));
  for (int k = 0; k < fields; ++k) {
    EXPECT_EQ(std::get<0>(one[k]), k % 3);
    EXPECT_EQ(std::get<1>(one[k]), k / 3);
    EXPECT_EQ(inflated(std::get<2>(one[k]), 4 * n), shuffled_by_hand(made_field(k, n), big))
        << "field " << k;
    EXPECT_LT(std::get<2>(one[k]).size(), 4 * n); // compressed, not stored
  }
  for (int threads : {2, 3, 8, kCompressOnCaller})
    EXPECT_TRUE(through_pipeline(threads, fields, n, deflate_fast) == one) << threads << " threads";
}

// A chunk finished in order is stored by the submit that finds it finished, not when the
// ring of slots comes round to it: a field the disk had no room for then ends the run where
// it was read, not a dozen fields later. The calling thread's own compression finishes each
// chunk within its submit, which makes the order of the two certain.
TEST(ChunkPipeline, AFinishedChunkIsStoredByTheNextSubmit) {
  const size_t n = 1000;
  std::vector<std::int64_t> stored;
  ChunkPipeline pipeline(
      n, false, kCompressOnCaller, deflate_fast,
      [&](int, std::int64_t index, const std::uint8_t *, size_t) { stored.push_back(index); });
  std::vector<std::int64_t> expected;
  for (int k = 0; k < 7; ++k) {
    std::vector<float> field = made_field(k, n);
    std::memcpy(pipeline.next(), field.data(), n * sizeof(float));
    pipeline.submit(0, k);
    expected.push_back(k);
    EXPECT_EQ(stored, expected) << "after field " << k;
  }
  pipeline.finish();
  EXPECT_EQ(stored, expected);
}

// Where the address space limit leaves less than a worker and the rest of the run need, no
// worker starts and the calling thread compresses: the same chunks, none lost.
TEST(ChunkPipelineDeathTest, NoWorkerStartsWhereTheAddressSpaceLeavesNoRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
#if !SEASLAB_HAVE_PROC
  GTEST_SKIP() << harness::kWithoutMappedBytes;
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  const size_t n = 1000;
  const int fields = 7;
  Stored unlimited = through_pipeline(3, fields, n, deflate_fast);
  auto limited_run = [&] {
    // What the process maps now (statm's first field, in pages), and half the reserve more.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur =
        pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + kRunReserveBytes / 2;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(2);
    Stored stored;
    ChunkPipeline pipeline(
        n, false, 6, deflate_fast,
        [&](int tag, std::int64_t index, const std::uint8_t *bytes, size_t size) {
          stored.emplace_back(tag, index, std::vector<std::uint8_t>(bytes, bytes + size));
        });
    const int threads = pipeline.threads();
    for (int k = 0; k < fields; ++k) {
      std::vector<float> field = made_field(k, n);
      std::memcpy(pipeline.next(), field.data(), n * sizeof(float));
      pipeline.submit(k % 3, k / 3);
    }
    pipeline.finish();
    std::fprintf(stderr, "%d workers, %s chunks\n", threads,
                 stored == unlimited ? "the same" : "other");
    std::fflush(stderr);
    _exit(0);
  };
  EXPECT_EXIT(limited_run(), testing::ExitedWithCode(0), "^0 workers, the same chunks\n$");
}

// Fails on the field whose first value is all 0xEE bytes, wherever a worker takes it.
size_t deflate_failing_on_marker(libdeflate_compressor *compressor, const std::uint8_t *in,
                                 size_t in_size, std::uint8_t *out, size_t room) {
  const size_t n = in_size / 4;
  if (in[0] == 0xEE && in[n] == 0xEE && in[2 * n] == 0xEE && in[3 * n] == 0xEE)
    return 0;
  return deflate_fast(compressor, in, in_size, out, room);
}

TEST(ChunkPipeline, AWorkersFailureStopsTheChunksAtTheFailedOne) {
  for (int threads : {1, 4, kCompressOnCaller}) {
    const size_t n = 1000;
    std::vector<std::int64_t> indexes;
    bool failed = false;
    try {
      ChunkPipeline pipeline(
          n, false, threads, deflate_failing_on_marker,
          [&](int, std::int64_t index, const std::uint8_t *, size_t) { indexes.push_back(index); });
      for (int k = 0; k < 12; ++k) {
        std::vector<float> field = made_field(k, n);
        if (k == 5)
          field[0] = std::bit_cast<float>(0xEEEEEEEEu);
        std::memcpy(pipeline.next(), field.data(), n * sizeof(float));
        pipeline.submit(0, k);
      }
      pipeline.finish();
    } catch (const CompressionFailure &) {
      failed = true;
    }
    EXPECT_TRUE(failed) << threads;
    EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 2, 3, 4})) << threads;
  }
}

// --- Through the netCDF output, in process ---

float cf_value(int step, int input, int row, int col) {
  if ((row * 7 + col) % 11 == 0)
    return -1.E10f;
  return static_cast<float>(step * 100 + input * 10) + static_cast<float>(row) * 0.25f -
         static_cast<float>(col) * 0.125f;
}

Window cf_window() {
  RunParameters p;
  p.m1 = 1;
  p.m2 = 6;
  p.i1 = 11, p.i2 = 310, p.idel = 3; // 100 columns
  p.j1 = 21, p.j2 = 160, p.jdel = 2; // 70 rows
  return window_of(p);
}

// No probes: no attributes to copy.
Inputs cf_inputs(const std::string &file) {
  return {{file + ".sst-input", "sst", "sst", {}}, {file + ".air-input", "air", "air", {}}};
}

void write_cf_file(const std::string &file) {
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  const Inputs inputs = cf_inputs(file);
  CfOutput out(file, cf_window(), inputs, false, "seaslab");
  for (int step = 0; step < 6; ++step)
    for (int input = 0; input < static_cast<int>(inputs.size()); ++input) {
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
          grid[r][c] = cf_value(step, input, r, c);
      out.write_field(grid, input);
    }
  out.commit();
}

// The stored chunks of a variable, as HDF5 keeps them, with the filter mask of each.
std::vector<std::vector<std::uint8_t>> raw_chunks(const std::string &file, const char *name,
                                                  int steps) {
  std::vector<std::vector<std::uint8_t>> chunks;
  hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  EXPECT_GE(d, 0) << name;
  for (int t = 0; t < steps; ++t) {
    hsize_t offset[3] = {static_cast<hsize_t>(t), 0, 0}, size = 0;
    EXPECT_GE(H5Dget_chunk_storage_size(d, offset, &size), 0);
    std::vector<std::uint8_t> bytes(size);
    uint32_t mask = 1;
    EXPECT_GE(H5Dread_chunk(d, H5P_DEFAULT, offset, &mask, bytes.data()), 0);
    EXPECT_EQ(mask, 0u) << "every filter applied";
    chunks.push_back(bytes);
  }
  H5Dclose(d);
  H5Fclose(f);
  return chunks;
}

class ThreadsSeam {
public:
  ThreadsSeam(int threads, DeflateFunction deflate = deflate_fast) : saved_(chunk_seams()) {
    chunk_seams().threads = threads;
    chunk_seams().deflate = deflate;
  }
  ~ThreadsSeam() { chunk_seams() = saved_; }

private:
  ChunkSeams saved_;
};

TEST(CfChunks, TheSameStoredBytesWhateverTheThreadsAndTheWindowReadBack) {
  harness::TempDir dir;
  const int steps = 6;
  std::vector<std::vector<std::uint8_t>> first[2];
  for (int threads : {1, 2, 5, kCompressOnCaller}) {
    ThreadsSeam seam(threads);
    const std::string file = dir / ("t" + std::to_string(threads) + ".nc");
    write_cf_file(file);
    const Inputs inputs = cf_inputs(file);
    int ncid;
    ASSERT_EQ(nc_open(file.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    for (int input = 0; input < 2; ++input) {
      int varid;
      ASSERT_EQ(nc_inq_varid(ncid, inputs[input].written.c_str(), &varid), NC_NOERR);
      for (int step = 0; step < steps; ++step) {
        std::vector<float> got(70 * 100);
        size_t start[3] = {static_cast<size_t>(step), 0, 0}, count[3] = {1, 70, 100};
        ASSERT_EQ(nc_get_vara_float(ncid, varid, start, count, got.data()), NC_NOERR);
        for (int y = 0; y < 70; ++y)
          for (int x = 0; x < 100; ++x)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[y * 100 + x]),
                      std::bit_cast<std::uint32_t>(cf_value(step, input, 20 + 2 * y, 10 + 3 * x)))
                << threads << " threads, input " << input << " step " << step;
      }
      auto chunks = raw_chunks(file, inputs[input].written.c_str(), steps);
      if (first[input].empty())
        first[input] = chunks;
      else
        EXPECT_TRUE(chunks == first[input]) << threads << " threads, input " << input;
      // Each chunk is the window's shuffle deflated at the level the file declares, by
      // libdeflate itself: a reader that inflates it cannot tell another level.
      int shuffle = 0, deflate = 0, level = 0;
      ASSERT_EQ(nc_inq_var_deflate(ncid, varid, &shuffle, &deflate, &level), NC_NOERR);
      ASSERT_TRUE(shuffle && deflate);
      std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
          libdeflate_alloc_compressor(level), libdeflate_free_compressor);
      ASSERT_TRUE(compressor);
      for (int step = 0; step < steps; ++step) {
        std::vector<float> window;
        for (int y = 0; y < 70; ++y)
          for (int x = 0; x < 100; ++x)
            window.push_back(cf_value(step, input, 20 + 2 * y, 10 + 3 * x));
        const std::vector<std::uint8_t> planes =
            shuffled_by_hand(window, std::endian::native == std::endian::big);
        std::vector<std::uint8_t> expected(
            libdeflate_zlib_compress_bound(compressor.get(), planes.size()));
        expected.resize(libdeflate_zlib_compress(compressor.get(), planes.data(), planes.size(),
                                                 expected.data(), expected.size()));
        EXPECT_TRUE(chunks[static_cast<size_t>(step)] == expected)
            << threads << " threads, input " << input << " step " << step << ", level " << level;
      }
    }
    nc_close(ncid);
  }
}

size_t deflate_failing_on_step_3(libdeflate_compressor *compressor, const std::uint8_t *in,
                                 size_t in_size, std::uint8_t *out, size_t room) {
  // The first value of input 0 at step 3 is 300 + rows' offset: a pattern met once.
  float first;
  const size_t n = in_size / 4;
  std::uint8_t bytes[4];
  for (int p = 0; p < 4; ++p)
    bytes[p] = in[p * n];
  std::uint32_t bits = 0;
  for (int p = 3; p >= 0; --p)
    bits = bits << 8 | bytes[p];
  first = std::bit_cast<float>(bits);
  if (first == cf_value(3, 0, 20, 10))
    return 0;
  return deflate_fast(compressor, in, in_size, out, room);
}

TEST(CfChunksDeathTest, AWorkersFailureEndsTheRunWithNoFileLeft) {
  // "fast": the child is a fork, so its directory is this one; no thread runs before it forks.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_EQ(std::endian::native, std::endian::little); // the seam reads the planes so
  for (int threads : {1, 3}) {
    harness::TempDir dir;
    const std::string file = dir / "out.nc";
    ThreadsSeam seam(threads, deflate_failing_on_step_3);
    EXPECT_EXIT(write_cf_file(file), testing::ExitedWithCode(1),
                testing::Eq("seaslab: \"" + file + "\": a field could not be compressed\n"));
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{}) << threads;
  }
}

} // namespace

namespace {

// A netCDF-4 file of one field variable, chunked and filtered as given.
void make_netcdf4(const std::string &path, bool shuffle, int level, size_t chunk_rows) {
  int ncid, dims[3], varid;
  ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLASSIC_MODEL, &ncid), NC_NOERR);
  nc_def_dim(ncid, "time", 2, &dims[0]);
  nc_def_dim(ncid, "lat", 4, &dims[1]);
  nc_def_dim(ncid, "lon", 5, &dims[2]);
  nc_def_var(ncid, "sst", NC_FLOAT, 3, dims, &varid);
  size_t chunk[3] = {1, chunk_rows, 5};
  nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunk);
  nc_def_var_deflate(ncid, varid, shuffle, level > 0, level);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// What HDF5 opens again must be the file the library made, its variable as the chunks are.
TEST(ChunkWriterRefuses, AnotherFileOrAnotherLayout) {
  struct Case {
    const char *what;
    bool shuffle;
    int level;
    size_t chunk_rows;
    enum { same, other_file, link, replaced_after_the_check, own_descriptor } opened;
    std::string message; // after the path's or the variable's name
  } cases[] = {
      {"as made", true, 2, 4, Case::same, ""},
      // A build without /proc hands the library the temporary's name, and takes no link.
      {"through the run's own descriptor of it", true, 2, 4, Case::own_descriptor,
       SEASLAB_HAVE_PROC ? "" : " was replaced"},
      {"replaced by another file", true, 2, 4, Case::other_file, " was replaced"},
      {"replaced by a link to it", true, 2, 4, Case::link, " was replaced"},
      {"replaced after its name was checked", true, 2, 4, Case::replaced_after_the_check,
       " was replaced"},
      {"not shuffled", false, 2, 4, Case::same, " is not shuffled before its compression"},
      {"deflated at level 1", true, 1, 4, Case::same, " is not deflated at level 2"},
      {"two chunks a field", true, 2, 2, Case::same, " is not stored one field a chunk"},
  };
  for (const Case &c : cases) {
    harness::TempDir dir;
    const std::string made = dir / "made.nc", opened = dir / "opened.nc";
    make_netcdf4(made, c.shuffle, c.level, c.chunk_rows);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    if (c.opened == Case::other_file) {
      make_netcdf4(opened, true, 2, 4);
    } else if (c.opened == Case::link) {
      ASSERT_EQ(symlink(made.c_str(), opened.c_str()), 0);
    }
    const bool by_made = c.opened == Case::same || c.opened == Case::replaced_after_the_check;
    UniqueFd own(open(made.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(own);
    const std::string path = c.opened == Case::own_descriptor
                                 ? "/proc/self/fd/" + std::to_string(own.get())
                             : by_made ? made
                                       : opened;
    std::string message = "(none)";
    if (c.opened == Case::replaced_after_the_check) {
      make_netcdf4(opened, true, 2, 4);
      chunk_seams().before_reopen = [](const std::string &name) {
        std::string other = name.substr(0, name.rfind('/')) + "/opened.nc";
        ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
      };
    }
    try {
      ChunkWriter writer(path, st, {"sst"}, 4, 5);
      writer.close();
    } catch (const ChunkFileFailure &failure) {
      message = failure.what();
    }
    chunk_seams().before_reopen = nullptr;
    if (c.message.empty())
      EXPECT_EQ(message, "(none)") << c.what;
    else if (c.opened == Case::same)
      EXPECT_EQ(message, "the variable sst" + c.message) << c.what;
    else // the line names FILE; the temporary's path leads through /proc and means nothing
      EXPECT_EQ(message, "the temporary file" + c.message) << c.what;
  }
}

} // namespace
