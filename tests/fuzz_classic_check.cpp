// libFuzzer target: any bytes through the classic header check alone.
//
// Beyond what the sanitizers catch, a complete header must keep the promises its users rely
// on: every variable's data placed after the header, and a data end that is never before
// the data begins; compacted (every other variable kept), it is a complete header again,
// of the same variables, placed no later than in the file.
#include "classic_check.h"
#include "classic_layout.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  ParsedHeader parsed = parse_classic_header(bytes);
  if (parsed.status == HeaderStatus::complete) {
    const ClassicHeader &h = parsed.header;
    if (!has_classic_magic(bytes) || h.size > size)
      std::abort();
    for (const ClassicVariable &v : h.variables) {
      if (v.begin < h.size)
        std::abort();
      std::uint64_t end = classic_data_end(h, v.name);
      bool empty_record = is_record(v) && h.numrecs == 0;
      if (!empty_record && end <= v.begin)
        std::abort();
    }
  }
  // Every proper prefix of a complete header is a header still to be read.
  if (parsed.status == HeaderStatus::complete && parsed.header.size > 4) {
    std::size_t cut = static_cast<std::size_t>(parsed.header.size) - 1 - size % 4;
    if (parse_classic_header(bytes.first(cut)).status != HeaderStatus::incomplete)
      std::abort();
  }
  if (parsed.status == HeaderStatus::complete) {
    const ClassicHeader &h = parsed.header;
    std::vector<bool> kept(h.variables.size());
    for (std::size_t k = 0; k < kept.size(); k += 2)
      kept[k] = true;
    std::vector<std::uint8_t> image(data, data + h.size);
    std::uint64_t compacted = compact_classic_header(image, h, kept);
    ParsedHeader again = parse_classic_header(std::span(image).first(compacted));
    if (compacted > h.size || again.status != HeaderStatus::complete ||
        again.header.variables.size() != h.variables.size())
      std::abort();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const ClassicVariable &a = h.variables[k], &b = again.header.variables[k];
      if (a.name != b.name || b.begin > a.begin ||
          (kept[k] && (a.shape != b.shape || a.type != b.type)))
        std::abort();
    }
  }
  has_hdf5_signature(bytes);
  hdf5_signature_offsets(size);
  return 0;
}
