#include "chunk_writer.h"

#include "address_space.h"
#include "file_identity.h"

#include <hdf5.h>
#include <libdeflate.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

static_assert(std::is_same_v<hid_t, std::int64_t> && std::is_same_v<herr_t, int>,
              "ChunkWriter::Handle holds HDF5 1.10's ids and closes them");

namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

int default_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(kMaxDeflateThreads)));
}

using Handle = ChunkWriter::Handle;

// HDF5 gives no reason of its own that a user can act on; a failed system call leaves one.
[[noreturn]] void hdf5_fail(const std::string &what, int error) {
  throw ChunkFileFailure(what + (error ? std::string(": ") + std::strerror(error) : ""), error);
}

// The dataset of a variable is one field a chunk, shuffled then deflated, 4-byte floats:
// what the chunks made here are. Gives whether its floats are in the other byte order.
bool check_dataset(hid_t dataset, const std::string &name, std::size_t ny, std::size_t nx) {
  auto refuse = [&](const std::string &why) {
    throw ChunkFileFailure("the variable " + name + " " + why);
  };
  Handle plist(H5Dget_create_plist(dataset), H5Pclose);
  hsize_t chunk[3];
  if (!plist || H5Pget_layout(plist.get()) != H5D_CHUNKED ||
      H5Pget_chunk(plist.get(), 3, chunk) != 3 || chunk[0] != 1 || chunk[1] != ny || chunk[2] != nx)
    refuse("is not stored one field a chunk");
  unsigned flags, values[8];
  std::size_t count = 8;
  unsigned config;
  if (H5Pget_nfilters(plist.get()) != 2 || H5Pget_filter2(plist.get(), 0, &flags, &count, values, 0,
                                                          nullptr, &config) != H5Z_FILTER_SHUFFLE)
    refuse("is not shuffled before its compression");
  count = 8;
  if (H5Pget_filter2(plist.get(), 1, &flags, &count, values, 0, nullptr, &config) !=
          H5Z_FILTER_DEFLATE ||
      count < 1 || values[0] != kDeflateLevel)
    refuse("is not deflated at level " + std::to_string(kDeflateLevel));
  Handle type(H5Dget_type(dataset), H5Tclose);
  if (!type || H5Tget_class(type.get()) != H5T_FLOAT || H5Tget_size(type.get()) != 4)
    refuse("does not hold 4-byte floats");
  const H5T_order_t order = H5Tget_order(type.get());
  const H5T_order_t host = std::endian::native == std::endian::big ? H5T_ORDER_BE : H5T_ORDER_LE;
  if (order != H5T_ORDER_BE && order != H5T_ORDER_LE)
    refuse("holds floats of an unknown byte order");
  return order != host;
}

} // namespace

ChunkSeams &chunk_seams() {
  static ChunkSeams seams;
  return seams;
}

std::size_t deflate_fast(libdeflate_compressor *compressor, const std::uint8_t *in,
                         std::size_t in_size, std::uint8_t *out, std::size_t room) {
  return libdeflate_zlib_compress(compressor, in, in_size, out, room);
}

void shuffle_floats(const float *values, std::size_t count, bool swap_bytes, std::uint8_t *out) {
  std::uint8_t *planes[4] = {out, out + count, out + 2 * count, out + 3 * count};
  if (swap_bytes)
    std::swap(planes[0], planes[3]), std::swap(planes[1], planes[2]);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &values[k], 4);
    planes[0][k] = bytes[0];
    planes[1][k] = bytes[1];
    planes[2][k] = bytes[2];
    planes[3][k] = bytes[3];
  }
}

struct ChunkPipeline::Tools {
  Compressor compressor;
  std::unique_ptr<std::uint8_t[]> shuffled;
  ChunkPipeline *pipeline = nullptr; // whose work a worker with these tools does
};

std::unique_ptr<ChunkPipeline::Tools> ChunkPipeline::make_tools() const {
  auto tools = std::make_unique<Tools>();
  tools->compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
  if (!tools->compressor) {
    // As operator new fails: the program's handler ends the run with its line.
    if (std::new_handler handler = std::get_new_handler())
      handler();
    throw std::bad_alloc();
  }
  tools->shuffled.reset(new std::uint8_t[values_ * sizeof(float)]);
  return tools;
}

void ChunkPipeline::add_slots() {
  for (int k = 0; k < kChunksInFlightPerThread; ++k) {
    Slot &s = slots_.emplace_back();
    s.values.reset(new float[values_]);
    s.out.reset(new std::uint8_t[room_]);
  }
}

ChunkPipeline::ChunkPipeline(std::size_t values, bool swap_bytes, int threads,
                             DeflateFunction deflate, Sink sink)
    : values_(values), swap_bytes_(swap_bytes), deflate_(deflate), sink_(std::move(sink)) {
  const int wanted = threads == kCompressOnCaller ? 0 : threads <= 0 ? default_threads() : threads;
  // The first thread's tools and slots: the first worker's, or the caller's where none starts.
  // The tools' size (the compressor's is the library's own) is measured as the address
  // space they took.
  const std::uint64_t before = mapped_bytes();
  tools_.push_back(make_tools());
  const std::uint64_t after = mapped_bytes();
  room_ = libdeflate_zlib_compress_bound(tools_[0]->compressor.get(), values * sizeof(float));
  add_slots();
  // What a worker takes beyond its tools and slots: its stack, its guard page and what the
  // system keeps of a thread there (generously).
  const std::uint64_t stack = kWorkerStackBytes + (64 << 10);
  const std::uint64_t tools_and_slots =
      (after > before ? after - before : 0) +
      static_cast<std::uint64_t>(values) * sizeof(float) * kChunksInFlightPerThread +
      static_cast<std::uint64_t>(room_) * kChunksInFlightPerThread;
  // The workers' stacks hold little (the buffers are on the heap); at the default size, the
  // stack limit (ulimit -s), six of them would take more address space than the libraries.
  // Where no attributes can be made, no worker starts: the calling thread compresses.
  pthread_attr_t attributes;
  const bool made = pthread_attr_init(&attributes) == 0;
  struct AttributesDestroyed {
    bool made;
    pthread_attr_t &attributes;
    ~AttributesDestroyed() {
      if (made)
        pthread_attr_destroy(&attributes);
    }
  } destroyed{made, attributes};
  // A size it refuses leaves the default: workers that take more room, not none.
  if (made)
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  try {
    for (int k = 0; made && k < wanted; ++k) {
      // The first worker's tools and slots are there already.
      const std::uint64_t needs = stack + (k == 0 ? 0 : tools_and_slots) + kRunReserveBytes;
      if (address_space_left() < needs)
        break;
      if (k > 0) {
        tools_.push_back(make_tools());
        add_slots();
      }
      Tools *tools = tools_.back().get();
      tools->pipeline = this;
      pthread_t worker;
      workers_.reserve(workers_.size() + 1);
      if (pthread_create(&worker, &attributes, start_worker, tools) == 0) {
        workers_.push_back(worker);
      } else {
        // No room for another thread's stack after all: the workers that started do the
        // work, or, with none, the calling thread compresses each field as it is submitted.
        if (k > 0) {
          tools_.pop_back();
          slots_.resize(slots_.size() - kChunksInFlightPerThread);
        }
        break;
      }
    }
  } catch (...) {
    stop(); // the workers already started
    throw;
  }
}

ChunkPipeline::~ChunkPipeline() { stop(); }

void ChunkPipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (pthread_t worker : workers_)
    pthread_join(worker, nullptr);
  workers_.clear();
}

void *ChunkPipeline::start_worker(void *tools) noexcept {
  Tools *own = static_cast<Tools *>(tools);
  own->pipeline->work(*own);
  return nullptr;
}

void ChunkPipeline::work(Tools &tools) {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
    if (stopping_)
      return;
    Slot &slot = slots_[taken_++ % slots_.size()];
    lock.unlock();
    std::size_t size = compress(slot, tools);
    lock.lock();
    slot.size = size;
    slot.state = size ? State::done : State::failed;
    finished_.notify_all();
  }
}

std::size_t ChunkPipeline::compress(const Slot &slot, Tools &tools) const {
  try {
    shuffle_floats(slot.values.get(), values_, swap_bytes_, tools.shuffled.get());
    return deflate_(tools.compressor.get(), tools.shuffled.get(), values_ * sizeof(float),
                    slot.out.get(), room_);
  } catch (...) {
    return 0;
  }
}

void ChunkPipeline::store_oldest(std::unique_lock<std::mutex> &lock) {
  Slot &slot = slots_[stored_ % slots_.size()];
  finished_.wait(lock, [&] { return slot.state != State::queued; });
  if (slot.state == State::failed)
    throw CompressionFailure("a field could not be compressed");
  lock.unlock();
  sink_(slot.tag, slot.index, slot.out.get(), slot.size);
  lock.lock();
  slot.state = State::free;
  ++stored_;
}

float *ChunkPipeline::next() {
  std::unique_lock lock(mutex_);
  Slot &slot = slots_[submitted_ % slots_.size()];
  while (slot.state != State::free)
    store_oldest(lock);
  return slot.values.get();
}

void ChunkPipeline::submit(int tag, std::int64_t index) {
  std::unique_lock lock(mutex_);
  Slot &slot = slots_[submitted_ % slots_.size()];
  slot.tag = tag;
  slot.index = index;
  slot.state = State::queued;
  ++submitted_;
  if (workers_.empty()) {
    ++taken_;
    slot.size = compress(slot, *tools_[0]);
    slot.state = slot.size ? State::done : State::failed;
  }
  queued_.notify_one();
  // Whatever is finished in order goes to the file now; nothing waits for the rest.
  while (stored_ < submitted_ && slots_[stored_ % slots_.size()].state != State::queued)
    store_oldest(lock);
}

void ChunkPipeline::finish() {
  std::unique_lock lock(mutex_);
  while (stored_ < submitted_)
    store_oldest(lock);
}

ChunkWriter::ChunkWriter(const std::string &path, const struct stat &made,
                         const std::vector<std::string> &variables, std::size_t ny,
                         std::size_t nx) {
  // The stack of an HDF5 failure would go to stderr; the run prints its own line.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  struct stat now;
  auto same = [&](const struct stat &s) { return S_ISREG(s.st_mode) && same_file(s, made); };
  // A link is refused, but for the run's own descriptor of the file (/proc/self/fd/N).
#if SEASLAB_HAVE_PROC
  const bool own_descriptor = path.rfind("/proc/self/fd/", 0) == 0 &&
                              path.find('/', sizeof "/proc/self/fd/" - 1) == std::string::npos;
#else
  const bool own_descriptor = false; // the temporary's own name in its directory
#endif
  if ((own_descriptor ? stat(path.c_str(), &now) : lstat(path.c_str(), &now)) != 0 || !same(now))
    throw ChunkFileFailure("the temporary file was replaced");
  Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!access || H5Pset_fapl_sec2(access.get()) < 0)
    hdf5_fail("cannot set up HDF5", 0);
  if (chunk_seams().before_reopen)
    chunk_seams().before_reopen(path);
  errno = 0;
  file_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.get()), H5Fclose);
  if (!file_)
    hdf5_fail("cannot open the temporary file again", errno);
  // What HDF5 opened by the name is the file the library made, not one put in its place.
  int *fd = nullptr;
  if (H5Fget_vfd_handle(file_.get(), access.get(), reinterpret_cast<void **>(&fd)) < 0 || !fd ||
      fstat(*fd, &now) != 0 || !same(now))
    throw ChunkFileFailure("the temporary file was replaced");
  bool swap_bytes = false;
  for (const std::string &name : variables) {
    // netCDF-4 gives a variable named like a dimension that it does not measure a dataset
    // of another name.
    std::string dataset = name;
    if (H5Lexists(file_.get(), dataset.c_str(), H5P_DEFAULT) > 0) {
      Handle probe(H5Dopen2(file_.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
      Handle space(probe ? H5Dget_space(probe.get()) : -1, H5Sclose);
      if (!space || H5Sget_simple_extent_ndims(space.get()) != 3)
        dataset = "_nc4_non_coord_" + name;
    } else {
      dataset = "_nc4_non_coord_" + name;
    }
    Handle &id =
        datasets_.emplace_back(H5Dopen2(file_.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
    if (!id)
      hdf5_fail("cannot open the variable " + name, 0);
    swap_bytes = check_dataset(id.get(), name, ny, nx);
  }
  const ChunkSeams &seams = chunk_seams();
  pipeline_ = std::make_unique<ChunkPipeline>(
      ny * nx, swap_bytes, seams.threads, seams.deflate,
      [this](int variable, std::int64_t step, const std::uint8_t *bytes, std::size_t size) {
        store(variable, step, bytes, size);
      });
}

ChunkWriter::~ChunkWriter() = default;

void ChunkWriter::store(int variable, std::int64_t step, const std::uint8_t *bytes,
                        std::size_t size) {
  const hsize_t offset[3] = {static_cast<hsize_t>(step), 0, 0};
  errno = 0;
  // Filter mask 0: shuffle and deflate were both applied.
  if (H5Dwrite_chunk(datasets_[static_cast<std::size_t>(variable)].get(), H5P_DEFAULT, 0, offset,
                     size, bytes) < 0)
    hdf5_fail("cannot write a field", errno);
}

void ChunkWriter::close() {
  pipeline_->finish();
  pipeline_.reset();
  errno = 0;
  bool closed = true;
  for (Handle &dataset : datasets_)
    closed = dataset.close() && closed;
  datasets_.clear();
  // A flush first: its failure has a system reason, the close's would not.
  closed = closed && H5Fflush(file_.get(), H5F_SCOPE_LOCAL) >= 0;
  const int error = errno;
  closed = file_.close() && closed;
  if (!closed)
    hdf5_fail("cannot close the file", error);
}
