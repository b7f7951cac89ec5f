// What a classic netCDF header (CDF-1, CDF-2, CDF-5) says of a file's layout, read from the
// file's first bytes before the netCDF library is given the file: the library trusts the
// header's counts and offsets, and some headers crash it or make it read past the file end.
//
// A pure function of the bytes: no I/O, and no dependence on the netCDF library.
#pragma once

#include "run.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The largest header accepted. No writer makes headers near this size, and a count that
// would need more is a corrupt one, however many bytes follow.
inline constexpr std::uint64_t kMaxClassicHeaderBytes = std::uint64_t{64} << 20;

// Longer text attributes (TextAttribute) are not kept: a header's text is not ours to copy
// in bulk.
inline constexpr std::uint64_t kMaxTextAttribute = 4096;

struct ClassicVariable {
  std::string name;                 // as the library resolves it: up to the first NUL
  std::vector<std::uint64_t> shape; // dimension lengths; 0 (first only) is the record dimension
  std::uint32_t type = 0;           // NC_BYTE (1) .. NC_UINT64 (11)
  std::uint64_t begin = 0;          // file offset of the data (of the first record)
  std::vector<TextAttribute> text_attributes;
  // Where its entry lies in the header: its start (the name), the end of the name and the
  // offset field that ends it.
  std::uint64_t entry_at = 0, name_end = 0, begin_at = 0;
};

struct ClassicHeader {
  int version = 0;           // 1, 2 or 5
  std::uint64_t numrecs = 0; // as stored: the streaming value 0xFFFFFFFF counts literally
  std::uint64_t size = 0;    // bytes of the header itself, up to the end of the variable list
  std::vector<std::uint64_t> dim_lengths;
  std::vector<ClassicVariable> variables;
  // Where the global attribute list and the variable list begin in the header.
  std::uint64_t attributes_at = 0, variables_at = 0;
};

// The variable the library's look-up finds by name: of several of one name, the last (its
// name table keeps the last one entered); nullptr where there is none.
const ClassicVariable *find_variable(const ClassicHeader &h, const char *name);
// Whether v's first dimension is the record dimension.
bool is_record(const ClassicVariable &v);
// The length of v's dimension k: for the record dimension, the header's count of records.
std::uint64_t dimension_length(const ClassicHeader &h, const ClassicVariable &v, std::size_t k);

enum class HeaderStatus {
  complete,
  incomplete, // the bytes end before the header does: read more
  corrupt,
};

// The classic format's own limits on a header's lists (NC_MAX_DIMS, NC_MAX_VARS,
// NC_MAX_ATTRS): the library no longer enforces them, and it hashes names with a linear
// probe, so a header of 300,000 colliding dimension names costs it minutes per open.
inline constexpr std::uint64_t kMaxClassicDimensions = 1024;
inline constexpr std::uint64_t kMaxClassicVariables = 8192;
inline constexpr std::uint64_t kMaxClassicAttributes = 8192; // per variable, and global

struct ParsedHeader {
  HeaderStatus status = HeaderStatus::corrupt;
  ClassicHeader header; // meaningful only when complete
  std::string limit;    // a corrupt header over one of the format's limits: which, and the count
};

// Where one read of the library touches a variable's data: [begin, end) in the file.
struct ByteRange {
  std::uint64_t begin = 0, end = 0;
  friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

// The first 4 bytes are "CDF" and version 1, 2 or 5.
bool has_classic_magic(std::span<const std::uint8_t> bytes);

// The 8-byte HDF5 signature "\x89HDF\r\n\x1a\n" starts bytes.
bool has_hdf5_signature(std::span<const std::uint8_t> bytes);

// Offsets at which netCDF-C looks for the HDF5 signature in a file of this size: 0, 512,
// 1024, 2048, ... below file_size - 7.
std::vector<std::uint64_t> hdf5_signature_offsets(std::uint64_t file_size);

// Reads the header that starts bytes (which must start with the classic magic to be
// complete). A complete header has every dimension id, count, type and offset in range.
ParsedHeader parse_classic_header(std::span<const std::uint8_t> bytes);

// The bytes that a read of count[k] values from start[k] (one entry per dimension, every
// count 1 but the last) touches, for every variable whose name resolves to `name`, whose
// type is `type` and whose rank is that of start; a variable the read does not fit (the
// library refuses such a read before it touches the file) gives no range. Saturates at
// UINT64_MAX.
std::vector<ByteRange> classic_read_ranges(const ClassicHeader &header, std::string_view name,
                                           std::uint32_t type, std::span<const std::uint64_t> start,
                                           std::span<const std::uint64_t> count);
// The same for one variable of the header, by its position; none where it is not of that
// type and rank or the read does not fit it.
std::optional<ByteRange> classic_read_range(const ClassicHeader &header, std::size_t variable,
                                            std::uint32_t type,
                                            std::span<const std::uint64_t> start,
                                            std::span<const std::uint64_t> count);

// Compacts, in place, the header `bytes` that parsed into h, into the header of a compacted
// copy of the file: no global attributes, the variables marked in `kept` as they are, and
// every other one as a one-byte variable of its name (a record variable where it was one),
// so that names resolve to the same variables, with the same shapes, types and attributes,
// and ids number as in the file. Their data are laid out without gaps from the end of this
// header, in the format's order. Every offset, and every read's place, is at most the
// file's, so the copy of a field's reads is never larger than the file. Returns the new
// header's size; what follows it in `bytes` is left over. A pure function, as the parse.
std::uint64_t compact_classic_header(std::span<std::uint8_t> bytes, const ClassicHeader &h,
                                     const std::vector<bool> &kept);
