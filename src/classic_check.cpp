// Temporary: the parser moved as it was.
#include "classic_check.h"

#include <algorithm>
#include <cstring>

namespace {

// Reads big-endian header fields, failing softly at the end of the bytes.
class HeaderCursor {
public:
  HeaderCursor(const unsigned char *bytes, size_t size, int version)
      : bytes_(bytes), size_(size), wide_(version == 5) {}
  bool ok() const { return ok_; }
  std::uint64_t u32() { return take(4); }
  std::uint64_t count() { return take(wide_ ? 8 : 4); } // NON_NEG of the format
  std::uint64_t take(int width) {
    if (!ok_ || size_ - at_ < static_cast<size_t>(width)) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int k = 0; k < width; ++k)
      v = v << 8 | bytes_[at_++];
    return v;
  }
  void skip_padded(std::uint64_t length) {
    std::uint64_t padded = (length + 3) / 4 * 4;
    if (!ok_ || length > size_ || padded > size_ - at_) {
      ok_ = false;
      return;
    }
    at_ += padded;
  }
  std::string name() {
    std::uint64_t length = count();
    size_t start = at_;
    skip_padded(length);
    return ok_ ? std::string(reinterpret_cast<const char *>(bytes_) + start, length) : "";
  }

private:
  const unsigned char *bytes_;
  size_t size_, at_ = 4;
  bool wide_, ok_ = true;
};

// Size in bytes of a classic external type; 0 when the type is unknown.
std::uint64_t type_size(std::uint32_t type) {
  switch (type) {
  case 1:
  case 2:
  case 7: return 1;
  case 3:
  case 8: return 2;
  case 4:
  case 5:
  case 9: return 4;
  case 6:
  case 10:
  case 11: return 8;
  default: return 0;
  }
}

void skip_attributes(HeaderCursor &c) {
  c.u32(); // tag: absent or NC_ATTRIBUTE
  for (std::uint64_t n = c.count(); c.ok() && n > 0; --n) {
    c.name();
    std::uint64_t size = type_size(static_cast<std::uint32_t>(c.u32()));
    std::uint64_t length = c.count();
    if (size == 0 || length > (UINT64_MAX >> 4))
      return (void)c.take(1 << 30); // fails the cursor
    c.skip_padded(length * size);
  }
}

bool parse_header(const unsigned char *bytes, size_t size, ClassicHeader &h) {
  int version = bytes[3];
  HeaderCursor c(bytes, size, version);
  h.numrecs = c.count();
  c.u32(); // tag: absent or NC_DIMENSION
  for (std::uint64_t n = c.count(); c.ok() && n > 0; --n) {
    c.name();
    h.dim_lengths.push_back(c.count());
  }
  skip_attributes(c);
  c.u32(); // tag: absent or NC_VARIABLE
  for (std::uint64_t n = c.count(); c.ok() && n > 0; --n) {
    ClassicVariable v;
    v.name = c.name();
    for (std::uint64_t d = c.count(); c.ok() && d > 0; --d)
      v.dims.push_back(c.count());
    skip_attributes(c);
    v.type = static_cast<std::uint32_t>(c.u32());
    c.count(); // vsize: recomputed from the dimensions, it may lie
    v.begin = c.take(version == 1 ? 4 : 8);
    h.variables.push_back(std::move(v));
  }
  return c.ok();
}

// Bytes of one record (or of the whole variable) of v, padded as the format pads them;
// UINT64_MAX when it cannot be stored at all.
std::uint64_t variable_bytes(const ClassicHeader &h, const ClassicVariable &v, bool padded) {
  unsigned __int128 bytes = type_size(v.type);
  for (size_t k = 0; k < v.dims.size(); ++k) {
    std::uint64_t length = h.dim_lengths[v.dims[k]];
    if (k == 0 && length == 0)
      continue; // the record dimension: per record
    bytes *= length;
    if (bytes > UINT64_MAX / 2)
      return UINT64_MAX;
  }
  if (padded)
    bytes = (bytes + 3) / 4 * 4;
  return static_cast<std::uint64_t>(bytes);
}

// The end of the last byte that the header places for variable v; 0 when unknown.
std::uint64_t data_end(const ClassicHeader &h, const ClassicVariable &v) {
  if (type_size(v.type) == 0)
    return 0;
  for (std::uint64_t d : v.dims)
    if (d >= h.dim_lengths.size())
      return 0;
  bool record = !v.dims.empty() && h.dim_lengths[v.dims[0]] == 0;
  unsigned __int128 end = v.begin;
  if (!record)
    return static_cast<std::uint64_t>(
        std::min<unsigned __int128>(end + variable_bytes(h, v, false), UINT64_MAX));
  if (h.numrecs == 0)
    return 0; // nothing stored, or a streamed file whose count is not yet known
  unsigned __int128 record_size = 0;
  int record_variables = 0;
  for (const ClassicVariable &other : h.variables)
    if (!other.dims.empty() && other.dims[0] < h.dim_lengths.size() &&
        h.dim_lengths[other.dims[0]] == 0 && type_size(other.type) != 0) {
      record_size += variable_bytes(h, other, true);
      ++record_variables;
    }
  if (record_variables == 1) // a lone record variable is stored unpadded
    record_size = variable_bytes(h, v, false);
  end += (h.numrecs - 1) * record_size + variable_bytes(h, v, false);
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(end, UINT64_MAX));
}

} // namespace

bool has_classic_magic(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && std::memcmp(b.data(), "CDF", 3) == 0 &&
         (b[3] == 1 || b[3] == 2 || b[3] == 5);
}
bool has_hdf5_signature(std::span<const std::uint8_t> b) {
  return b.size() >= 8 && std::memcmp(b.data(), "\x89HDF\r\n\x1a\n", 8) == 0;
}
std::vector<std::uint64_t> hdf5_signature_offsets(std::uint64_t file_size) {
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t at = 0; at + 8 <= file_size; at = at == 0 ? 512 : at * 2)
    offsets.push_back(at);
  return offsets;
}
ParsedHeader parse_classic_header(std::span<const std::uint8_t> bytes) {
  ParsedHeader p;
  if (!has_classic_magic(bytes))
    return p;
  p.header.version = bytes[3];
  if (parse_header(bytes.data(), bytes.size(), p.header)) {
    for (auto &v : p.header.variables) {
      for (auto d : v.dims)
        if (d >= p.header.dim_lengths.size()) {
          p.status = HeaderStatus::corrupt;
          return p;
        }
      v.name = v.name.substr(0, v.name.find('\0'));
    }
    p.status = HeaderStatus::complete;
  } else
    p.status = HeaderStatus::incomplete;
  return p;
}
std::uint64_t classic_data_end(const ClassicHeader &h, std::string_view name) {
  std::uint64_t end = 0;
  for (const auto &v : h.variables)
    if (v.name == name)
      end = std::max(end, data_end(h, v));
  return end;
}
