// The check of a classic netCDF header (CDF-1, CDF-2, CDF-5) from the bytes read of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ClassicVariable {
  std::string name; // as the library resolves it: up to the first NUL
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;
  std::uint64_t begin = 0;
};

struct ClassicHeader {
  int version = 0;
  std::uint64_t numrecs = 0;
  std::vector<std::uint64_t> dim_lengths; // 0 = the record dimension
  std::vector<ClassicVariable> variables;
};

enum class HeaderStatus { complete, incomplete, corrupt };
struct ParsedHeader {
  HeaderStatus status = HeaderStatus::corrupt;
  ClassicHeader header;
};

bool has_classic_magic(std::span<const std::uint8_t> bytes);
bool has_hdf5_signature(std::span<const std::uint8_t> bytes);
std::vector<std::uint64_t> hdf5_signature_offsets(std::uint64_t file_size);
ParsedHeader parse_classic_header(std::span<const std::uint8_t> bytes);
std::uint64_t classic_data_end(const ClassicHeader &header, std::string_view name);
