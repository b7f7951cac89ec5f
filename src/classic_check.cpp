// The classic header as netCDF-C reads it: the same field widths, the same name lookup (a C
// string, so up to the first NUL) and the same record layout, with every value the library
// would act on checked before anyone acts on it.
#include "classic_check.h"

#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kAbsent = 0;
constexpr std::uint32_t kDimensionTag = 0x0A;
constexpr std::uint32_t kVariableTag = 0x0B;
constexpr std::uint32_t kAttributeTag = 0x0C;
constexpr std::uint32_t kCharType = 2; // NC_CHAR

// The library's own limits on what it writes: no file it made exceeds them, and callers of
// nc_inq_var size their arrays by the dimension limit.
constexpr std::uint64_t kMaxName = 256;     // NC_MAX_NAME
constexpr std::uint64_t kMaxVarDims = 1024; // NC_MAX_VAR_DIMS

// No offset or size can exceed what a signed 64-bit off_t holds.
constexpr std::uint64_t kMaxOffset = INT64_MAX;

// Each dimension, attribute or variable takes at least this many header bytes, so a count
// can be judged absurd before its entries are read.
constexpr std::uint64_t kMinEntryBytes = 12;

enum class Fault { none, short_bytes, corrupt };

// Size in bytes of an external type of this format version; 0 when the version has no
// such type (NC_STRING, 12, is in no classic file: the library divides by its size, 0).
std::uint64_t type_size(std::uint32_t type, int version) {
  switch (type) {
  case 1:
  case 2: return 1;
  case 3: return 2;
  case 4:
  case 5: return 4;
  case 6: return 8;
  default: break;
  }
  if (version != 5)
    return 0;
  switch (type) {
  case 7: return 1;
  case 8: return 2;
  case 9: return 4;
  case 10:
  case 11: return 8;
  default: return 0;
  }
}

// Sizes and offsets saturate at UINT64_MAX instead of wrapping: every limit they are held
// against is far below it, so a saturated value is refused as the exact one would be.
std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t multiply_saturated(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t padded(std::uint64_t n) { return n > UINT64_MAX - 3 ? UINT64_MAX : (n + 3) / 4 * 4; }

// Big-endian fields of the header. The first fault sticks: later reads return 0 and move
// nothing, so a parse can run to its end and ask once.
class Cursor {
public:
  Cursor(std::span<const std::uint8_t> bytes, int version)
      : bytes_(bytes), non_neg_(version == 5 ? 8 : 4), offset_(version == 1 ? 4 : 8) {}

  bool ok() const { return fault_ == Fault::none; }
  Fault fault() const { return fault_; }
  std::uint64_t at() const { return at_; }
  void corrupt() {
    if (fault_ == Fault::none)
      fault_ = Fault::corrupt;
  }

  std::uint64_t u32() { return take(4); }
  // The record count, unsigned in every version as the library reads it.
  std::uint64_t numrecs() { return take(non_neg_); }
  // NON_NEG: 4 bytes (unsigned, as the library reads them) in CDF-1/2, 8 in CDF-5, where
  // the library reads a signed value.
  std::uint64_t non_neg() {
    std::uint64_t v = take(non_neg_);
    if (v > kMaxOffset)
      corrupt();
    return v;
  }
  // OFFSET: a signed 4-byte value in CDF-1, 8-byte in CDF-2/5.
  std::uint64_t offset() {
    std::uint64_t v = take(offset_);
    if ((offset_ == 4 && v > INT32_MAX) || v > kMaxOffset)
      corrupt();
    return v;
  }
  // A count of entries, each needing at least kMinEntryBytes.
  std::uint64_t count() {
    std::uint64_t n = non_neg();
    if (ok() && (kMaxClassicHeaderBytes - at_) / kMinEntryBytes < n)
      corrupt();
    return ok() ? n : 0;
  }
  // A name: its length, then its bytes padded to 4. Returned as the library resolves it.
  std::string name() {
    std::uint64_t length = non_neg();
    if (ok() && (length == 0 || length > kMaxName))
      corrupt();
    std::uint64_t start = at_;
    skip(length);
    if (!ok())
      return {};
    const char *chars = reinterpret_cast<const char *>(bytes_.data() + start);
    return std::string(chars, strnlen(chars, static_cast<std::size_t>(length)));
  }
  // Skips n bytes and the padding to a multiple of 4.
  void skip(std::uint64_t n) { advance(padded(n)); }

private:
  std::uint64_t take(int width) {
    std::uint64_t start = at_;
    advance(static_cast<std::uint64_t>(width));
    if (!ok())
      return 0;
    std::uint64_t v = 0;
    for (int k = 0; k < width; ++k)
      v = v << 8 | bytes_[static_cast<std::size_t>(start) + k];
    return v;
  }
  void advance(std::uint64_t n) {
    if (!ok())
      return;
    if (n > kMaxClassicHeaderBytes - at_) {
      fault_ = Fault::corrupt;
      return;
    }
    if (n > bytes_.size() - at_) {
      fault_ = Fault::short_bytes;
      return;
    }
    at_ += n;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t at_ = 4; // past the magic
  int non_neg_, offset_;
  Fault fault_ = Fault::none;
};

// A list's tag and count: ABSENT is a zero tag and a zero count.
std::uint64_t list_start(Cursor &c, std::uint32_t tag) {
  std::uint32_t found = static_cast<std::uint32_t>(c.u32());
  std::uint64_t n = c.count();
  if (c.ok() && !(found == tag || (found == kAbsent && n == 0)))
    c.corrupt();
  return c.ok() ? n : 0;
}

// Marks the header corrupt when a list holds more entries than the format allows.
void cap(Cursor &c, std::uint64_t n, std::uint64_t limit, const char *what, std::string &over) {
  if (!c.ok() || n <= limit)
    return;
  c.corrupt();
  if (over.empty())
    over = std::to_string(n) + " " + what + ", more than the " + std::to_string(limit) +
           " a classic file may hold";
}

// Skips an attribute list; where `texts` is given, keeps the short text attributes in it.
void skip_attributes(Cursor &c, int version, std::span<const std::uint8_t> bytes, const char *what,
                     std::string &over, std::vector<TextAttribute> *texts = nullptr) {
  std::uint64_t n = list_start(c, kAttributeTag);
  cap(c, n, kMaxClassicAttributes, what, over);
  for (; c.ok() && n > 0; --n) {
    std::string name = c.name();
    std::uint32_t type = static_cast<std::uint32_t>(c.u32());
    std::uint64_t length = c.non_neg();
    std::uint64_t size = type_size(type, version);
    if (c.ok() && size == 0)
      c.corrupt();
    std::uint64_t start = c.at();
    c.skip(multiply_saturated(length, size));
    if (texts != nullptr && c.ok() && type == kCharType && length <= kMaxTextAttribute) {
      const char *chars = reinterpret_cast<const char *>(bytes.data() + start);
      texts->push_back({name, std::string(chars, strnlen(chars, length))});
    }
  }
}

// Bytes of the variable, or of one record of it, unpadded; saturated.
std::uint64_t stored_bytes(const ClassicVariable &v, int version) {
  std::uint64_t bytes = type_size(v.type, version);
  for (std::size_t k = is_record(v) ? 1 : 0; k < v.shape.size(); ++k)
    bytes = multiply_saturated(bytes, v.shape[k]);
  return bytes;
}

// One record holds every record variable, each padded to 4 bytes; a lone one is stored
// unpadded (NC_computeshapes).
std::uint64_t record_bytes(const ClassicHeader &h) {
  std::uint64_t record = 0, lone = 0;
  int record_variables = 0;
  for (const ClassicVariable &v : h.variables)
    if (is_record(v)) {
      lone = stored_bytes(v, h.version);
      record = add_saturated(record, padded(lone));
      ++record_variables;
    }
  return record_variables == 1 ? lone : record;
}

// The checks the library makes once the header is read (NC_computeshapes, NC_check_voffs):
// sizes that an offset can hold, and data placed in order after the header, without overlap,
// the record data after all the rest. The library refuses all of these itself; they are made
// here as well because the library opens the reader's compacted copy, which holds no layout
// of the file's for it to refuse, and because the byte ranges of the reads are computed from
// this layout.
bool sound_layout(const ClassicHeader &h) {
  std::uint64_t end = h.size, records = 0;
  for (const ClassicVariable &v : h.variables) {
    std::uint64_t bytes = stored_bytes(v, h.version);
    if (bytes > kMaxOffset)
      return false;
    if (is_record(v)) {
      records = add_saturated(records, padded(bytes));
      if (records > kMaxOffset)
        return false;
      continue;
    }
    if (v.begin < end)
      return false;
    end = add_saturated(v.begin, padded(bytes));
  }
  for (const ClassicVariable &v : h.variables)
    if (is_record(v)) {
      if (v.begin < end)
        return false;
      end = add_saturated(v.begin, padded(stored_bytes(v, h.version)));
    }
  return true;
}

// The library's size rule (NC_check_vlens): a variable, or one record of one, larger than the
// format lets an offset step over is allowed only as the last of its kind, a fixed one only
// where there are no records, and none in CDF-5. The library refuses the rest at its open.
bool sound_sizes(const ClassicHeader &h) {
  const std::uint64_t largest = h.version == 5   ? INT64_MAX - 3
                                : h.version == 2 ? UINT32_MAX - 3
                                                 : INT32_MAX - 3;
  bool records_exist = false;
  for (const ClassicVariable &v : h.variables)
    records_exist = records_exist || is_record(v);
  for (bool records : {false, true}) {
    int large = 0;
    bool last_large = false;
    for (const ClassicVariable &v : h.variables) {
      if (is_record(v) != records)
        continue;
      last_large = stored_bytes(v, h.version) > largest;
      large += last_large;
    }
    if (large > 1 || (large == 1 && (!last_large || h.version == 5 || (!records && records_exist))))
      return false;
  }
  return true;
}

} // namespace

bool has_classic_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "CDF", 3) == 0 &&
         (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 5);
}

bool has_hdf5_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89HDF\r\n\x1a\n", 8) == 0;
}

std::vector<std::uint64_t> hdf5_signature_offsets(std::uint64_t file_size) {
  std::vector<std::uint64_t> offsets;
  if (file_size < 8)
    return offsets;
  for (std::uint64_t at = 0; at < file_size - 7; at = at == 0 ? 512 : at * 2) {
    offsets.push_back(at);
    if (at > UINT64_MAX / 2)
      break;
  }
  return offsets;
}

ParsedHeader parse_classic_header(std::span<const std::uint8_t> bytes) {
  ParsedHeader result;
  if (!has_classic_magic(bytes)) {
    // Too short to tell, but a start of the magic: more bytes may make it one.
    bool prefix =
        bytes.empty() || (bytes.size() < 4 && std::memcmp(bytes.data(), "CDF", bytes.size()) == 0);
    result.status = prefix ? HeaderStatus::incomplete : HeaderStatus::corrupt;
    return result;
  }
  ClassicHeader &h = result.header;
  h.version = bytes[3];
  Cursor c(bytes, h.version);

  h.numrecs = c.numrecs();
  bool have_record_dim = false;
  std::uint64_t dimensions = list_start(c, kDimensionTag);
  cap(c, dimensions, kMaxClassicDimensions, "dimensions", result.limit);
  for (std::uint64_t n = dimensions; c.ok() && n > 0; --n) {
    c.name();
    std::uint64_t length = c.non_neg();
    if (length == 0) {
      if (have_record_dim)
        c.corrupt();
      have_record_dim = true;
    }
    h.dim_lengths.push_back(length);
  }
  h.attributes_at = c.at();
  skip_attributes(c, h.version, bytes, "global attributes", result.limit);
  h.variables_at = c.at();
  std::uint64_t variables = list_start(c, kVariableTag);
  cap(c, variables, kMaxClassicVariables, "variables", result.limit);
  for (std::uint64_t n = variables; c.ok() && n > 0; --n) {
    ClassicVariable v;
    v.entry_at = c.at();
    v.name = c.name();
    v.name_end = c.at();
    std::uint64_t rank = c.non_neg();
    if (rank > kMaxVarDims)
      c.corrupt();
    for (std::uint64_t d = 0; c.ok() && d < rank; ++d) {
      std::uint64_t id = c.non_neg();
      if (!c.ok())
        break;
      // The record dimension may only come first (NC_EUNLIMPOS).
      if (id >= h.dim_lengths.size() || (d > 0 && h.dim_lengths[id] == 0)) {
        c.corrupt();
        break;
      }
      v.shape.push_back(h.dim_lengths[id]);
    }
    skip_attributes(c, h.version, bytes, "attributes of one variable", result.limit,
                    &v.text_attributes);
    v.type = static_cast<std::uint32_t>(c.u32());
    if (c.ok() && type_size(v.type, h.version) == 0)
      c.corrupt();
    c.non_neg(); // vsize: the library computes it from the shape
    v.begin_at = c.at();
    v.begin = c.offset();
    if (c.ok())
      h.variables.push_back(std::move(v));
  }
  if (c.fault() == Fault::none) {
    h.size = c.at();
    result.status =
        sound_layout(h) && sound_sizes(h) ? HeaderStatus::complete : HeaderStatus::corrupt;
  } else {
    result.status =
        c.fault() == Fault::short_bytes ? HeaderStatus::incomplete : HeaderStatus::corrupt;
  }
  if (result.status != HeaderStatus::complete)
    result.header = ClassicHeader{};
  if (result.status != HeaderStatus::corrupt)
    result.limit.clear();
  return result;
}

const ClassicVariable *find_variable(const ClassicHeader &h, const char *name) {
  for (auto v = h.variables.rbegin(); v != h.variables.rend(); ++v)
    if (v->name == name)
      return &*v;
  return nullptr;
}

bool is_record(const ClassicVariable &v) { return !v.shape.empty() && v.shape[0] == 0; }

std::uint64_t dimension_length(const ClassicHeader &h, const ClassicVariable &v, std::size_t k) {
  return k == 0 && is_record(v) ? h.numrecs : v.shape[k];
}

std::optional<ByteRange> classic_read_range(const ClassicHeader &header, std::size_t variable,
                                            std::uint32_t type,
                                            std::span<const std::uint64_t> start,
                                            std::span<const std::uint64_t> count) {
  const ClassicVariable &v = header.variables.at(variable);
  if (start.size() != count.size() || v.type != type || v.shape.size() != start.size())
    return std::nullopt;
  const std::size_t rank = v.shape.size();
  const bool records = is_record(v);
  for (std::size_t k = 0; k < rank; ++k) {
    std::uint64_t extent = dimension_length(header, v, k);
    if (count[k] == 0 || start[k] > extent || count[k] > extent - start[k])
      return std::nullopt;
  }
  const std::uint64_t size = type_size(v.type, header.version);
  const std::uint64_t record = records ? record_bytes(header) : 0;
  // Offset of one element: the record first, then row-major within the variable.
  auto offset_of = [&](auto index) {
    std::uint64_t offset = 0, stride = size;
    for (std::size_t k = rank; k-- > (records ? 1 : 0);) {
      offset = add_saturated(offset, multiply_saturated(index(k), stride));
      stride = multiply_saturated(stride, v.shape[k]);
    }
    if (records)
      offset = add_saturated(offset, multiply_saturated(index(0), record));
    return add_saturated(v.begin, offset);
  };
  std::uint64_t first = offset_of([&](std::size_t k) { return start[k]; });
  std::uint64_t last = offset_of([&](std::size_t k) { return start[k] + count[k] - 1; });
  return ByteRange{first, add_saturated(last, size)};
}

std::vector<ByteRange> classic_read_ranges(const ClassicHeader &header, std::string_view name,
                                           std::uint32_t type, std::span<const std::uint64_t> start,
                                           std::span<const std::uint64_t> count) {
  std::vector<ByteRange> ranges;
  for (std::size_t k = 0; k < header.variables.size(); ++k)
    if (header.variables[k].name == name)
      if (auto range = classic_read_range(header, k, type, start, count))
        ranges.push_back(*range);
  return ranges;
}

namespace {

// Writes big-endian fields and moves pieces of the header forward, over bytes already read.
struct Writer {
  std::span<std::uint8_t> bytes;
  std::uint64_t at = 0;
  void put(std::uint64_t value, int width) {
    for (int k = width; k-- > 0;)
      bytes[static_cast<std::size_t>(at++)] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  void move(std::uint64_t from, std::uint64_t to) {
    std::memmove(bytes.data() + at, bytes.data() + from, static_cast<std::size_t>(to - from));
    at += to - from;
  }
};

} // namespace

std::uint64_t compact_classic_header(std::span<std::uint8_t> bytes, const ClassicHeader &h,
                                     const std::vector<bool> &kept) {
  const int count_width = h.version == 5 ? 8 : 4, offset_width = h.version == 1 ? 4 : 8;
  // Every piece lands at or before where it was read, and each piece is read before
  // anything is written past its start: a stand-in entry, the empty global list and the
  // kept entries are no longer than what they replace.
  Writer w{bytes, h.attributes_at}; // the magic, the record count and the dimensions stay
  w.put(kAbsent, 4);
  w.put(0, count_width);
  w.move(h.variables_at, h.variables_at + 4 + static_cast<std::uint64_t>(count_width));
  std::uint64_t record_dimension = 0;
  for (std::size_t d = 0; d < h.dim_lengths.size(); ++d)
    if (h.dim_lengths[d] == 0)
      record_dimension = d;
  std::vector<std::uint64_t> offset_fields; // where each variable's offset goes
  for (std::size_t k = 0; k < h.variables.size(); ++k) {
    const ClassicVariable &v = h.variables[k];
    if (kept[k]) {
      w.move(v.entry_at, v.begin_at);
    } else {
      w.move(v.entry_at, v.name_end);
      w.put(is_record(v) ? 1 : 0, count_width);
      if (is_record(v))
        w.put(record_dimension, count_width);
      w.put(kAbsent, 4);
      w.put(0, count_width);
      w.put(1, 4); // NC_BYTE
      w.put(4, count_width);
    }
    offset_fields.push_back(w.at);
    w.put(0, offset_width);
  }
  const std::uint64_t size = w.at;
  // The fixed variables' data in order, then one record of the record variables.
  std::uint64_t data = size;
  for (bool records : {false, true})
    for (std::size_t k = 0; k < h.variables.size(); ++k) {
      const ClassicVariable &v = h.variables[k];
      if (is_record(v) != records)
        continue;
      w.at = offset_fields[k];
      w.put(data, offset_width);
      data = add_saturated(data, kept[k] ? padded(stored_bytes(v, h.version)) : 4);
    }
  return size;
}
