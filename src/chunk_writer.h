// The fields of the netCDF-4 output, compressed on worker threads and stored as HDF5 chunks.
//
// netCDF-C defines each field variable with one chunk a field and the filters shuffle then
// deflate. Compressing a chunk is almost all of such a run's time and the library does it on
// the one thread that reads, so the fields are shuffled and deflated here on workers, each
// chunk in the form HDF5's own filters decode, and stored in order by H5Dwrite_chunk with
// every filter marked as applied: any netCDF-4 reader decodes them with no plugin.
//
// HDF5 is called from the constructing thread only; the workers touch nothing but memory.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct libdeflate_compressor;

// Compresses in_size bytes into out (room bytes) in zlib's format with the compressor of the
// thread that calls (made at kDeflateLevel); gives the size written, or 0 where it cannot.
using DeflateFunction = std::size_t (*)(libdeflate_compressor *compressor, const std::uint8_t *in,
                                        std::size_t in_size, std::uint8_t *out, std::size_t room);

// The deflate level the file declares and the chunks are made at. libdeflate's level 1 makes
// real fields (few distinct values) larger than zlib's level 1 (netCDF-C's own deflate 1);
// its level 2 makes them smaller than that and still compresses faster than zlib's level 1.
inline constexpr int kDeflateLevel = 2;

// libdeflate, in zlib's format.
std::size_t deflate_fast(libdeflate_compressor *compressor, const std::uint8_t *in,
                         std::size_t in_size, std::uint8_t *out, std::size_t room);

// As a number of workers: none, the calling thread compresses each field as it is submitted
// (what the pipeline does where no worker thread can be started).
inline constexpr int kCompressOnCaller = -1;

// What a test may set in process before a file is written: the number of workers (0: one a
// processor, at most kMaxDeflateThreads; or kCompressOnCaller), the compression, and a step
// between two checks.
struct ChunkSeams {
  int threads = 0;
  DeflateFunction deflate = deflate_fast;
  // Runs between the check of the temporary's name and HDF5's open of it: a race made certain.
  void (*before_reopen)(const std::string &path) = nullptr;
};
ChunkSeams &chunk_seams();
// Compressing a field takes a worker several times as long as the reader takes to read it;
// six workers keep up with one reader with room for a busy machine.
inline constexpr int kMaxDeflateThreads = 6;
// Chunks queued or compressed but not yet stored, per worker: memory stays this many fields.
inline constexpr int kChunksInFlightPerThread = 2;
// Stack of each worker thread.
inline constexpr std::size_t kWorkerStackBytes = 512 * 1024;
// Address space a worker is started only beside, for the rest of the run: the reader's opens
// of each input, HDF5's chunk writes and the file's close; with less, the library's open of
// the reader's copy fails. Several times what the libraries at hand take. Under an address
// space limit (ulimit -v) that leaves less, fewer workers start, or none: the calling thread
// compresses.
inline constexpr std::uint64_t kRunReserveBytes = 8ull << 20;

// HDF5's shuffle of 4-byte values: every value's first byte, then every second byte, and so
// on; with swap_bytes, of the values in the other byte order.
void shuffle_floats(const float *values, std::size_t count, bool swap_bytes, std::uint8_t *out);

// A worker could not compress a chunk; the caller's next call into the pipeline throws it.
struct CompressionFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fields in, their compressed chunks out in the order they came, on the caller's thread.
class ChunkPipeline {
public:
  using Sink =
      std::function<void(int tag, std::int64_t index, const std::uint8_t *bytes, std::size_t size)>;
  ChunkPipeline(std::size_t values, bool swap_bytes, int threads, DeflateFunction deflate,
                Sink sink);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline &) = delete;
  ChunkPipeline &operator=(const ChunkPipeline &) = delete;

  // Room for the next field's values; waits for a free slot, storing finished chunks.
  float *next();
  // Hands the field written into next() to the workers; stores what is finished.
  void submit(int tag, std::int64_t index);
  // Stores every chunk still in flight.
  void finish();
  int threads() const { return static_cast<int>(workers_.size()); }

private:
  enum class State { free, queued, done, failed };
  struct Tools; // what one thread compresses with
  std::unique_ptr<Tools> make_tools() const;
  void add_slots();
  // Left uninitialised: a slot's pages are touched first by the field written into it.
  struct Slot {
    std::unique_ptr<float[]> values;
    std::unique_ptr<std::uint8_t[]> out;
    std::size_t size = 0;
    int tag = 0;
    std::int64_t index = 0;
    State state = State::free;
  };
  void work(Tools &tools);
  static void *start_worker(void *tools) noexcept;
  // Shuffles and deflates the slot's field; the compressed size, 0 where it failed.
  std::size_t compress(const Slot &slot, Tools &tools) const;
  void stop();
  void store_oldest(std::unique_lock<std::mutex> &lock);

  const std::size_t values_;
  std::size_t room_ = 0; // of each slot's compressed bytes
  const bool swap_bytes_;
  const DeflateFunction deflate_;
  Sink sink_;
  std::vector<Slot> slots_;
  std::uint64_t submitted_ = 0, taken_ = 0, stored_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable queued_, finished_;
  // Made on the constructing thread, one a worker (the first the caller's where none
  // starts): a worker allocates nothing, so that memory running short ends the run on the
  // caller's line, never in a worker.
  std::vector<std::unique_ptr<Tools>> tools_;
  // Started through pthreads, whose attributes alone set a thread's stack size.
  std::vector<pthread_t> workers_;
};

// Failure of HDF5 on the file: the text says what could not be done and why.
struct ChunkFileFailure : std::runtime_error {
  explicit ChunkFileFailure(const std::string &what, int error = 0)
      : std::runtime_error(what), error(error) {}
  int error; // the system's reason, 0 where there is none
};

// The file netCDF-C defined and closed, opened again through HDF5 to store the fields' chunks.
class ChunkWriter {
public:
  // An id of HDF5 (a hid_t) and the call that closes it, closed on every way out.
  class Handle {
  public:
    using Close = int (*)(std::int64_t); // herr_t (*)(hid_t)
    Handle() = default;
    Handle(std::int64_t id, Close close) : id_(id), close_(close) {}
    Handle(Handle &&other) noexcept : id_(std::exchange(other.id_, -1)), close_(other.close_) {}
    Handle &operator=(Handle &&other) noexcept {
      if (this != &other) {
        close();
        id_ = std::exchange(other.id_, -1);
        close_ = other.close_;
      }
      return *this;
    }
    ~Handle() { close(); }
    std::int64_t get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }
    // Closes it now; false where HDF5 could not.
    bool close() { return id_ < 0 || close_(std::exchange(id_, -1)) >= 0; }

  private:
    std::int64_t id_ = -1;
    Close close_ = nullptr;
  };

  // Opens path, which must still be the file `made` describes, and the field datasets by
  // their netCDF names; each must be chunked one field of ny x nx floats a chunk, shuffled
  // and deflated.
  ChunkWriter(const std::string &path, const struct stat &made,
              const std::vector<std::string> &variables, std::size_t ny, std::size_t nx);
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter &) = delete;
  ChunkWriter &operator=(const ChunkWriter &) = delete;

  // Room for the next field, then it goes to the variable's time step.
  float *field() { return pipeline_->next(); }
  void write(int variable, std::int64_t step) { pipeline_->submit(variable, step); }
  // Stores the last chunks and closes the file; throws where any of it fails.
  void close();

private:
  void store(int variable, std::int64_t step, const std::uint8_t *bytes, std::size_t size);

  // Closed in the reverse order: the pipeline stores its last chunks into the datasets
  // before they close, and they close before the file.
  Handle file_;
  std::vector<Handle> datasets_;
  std::unique_ptr<ChunkPipeline> pipeline_;
};
