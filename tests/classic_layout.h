// Where the data of a variable ends, from a checked header: the end of a read of the whole of
// each variable of the name, 0 when there is none. The program asks only for the bytes of its
// own reads; the tests and the header fuzzer check the layout the parse found through this.
#pragma once

#include "classic_check.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

inline std::uint64_t classic_data_end(const ClassicHeader &header, std::string_view name) {
  std::uint64_t end = 0;
  for (const ClassicVariable &v : header.variables) {
    if (v.name != name)
      continue;
    std::vector<std::uint64_t> start(v.shape.size(), 0), count = v.shape;
    if (!count.empty() && count[0] == 0)
      count[0] = header.numrecs; // every record
    for (const ByteRange &range : classic_read_ranges(header, name, v.type, start, count))
      end = std::max(end, range.end);
  }
  return end;
}
