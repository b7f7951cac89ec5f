// The zonal swap and the GrADS data file writer: binary floats or "%10.3e" lines.
#include "grads_data.h"

#include "outputs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

void xswap(FieldGrid &grid) {
  constexpr int half = kCols / 2;
  float scratch[kCols];
  for (int r = 0; r < kRows; ++r) {
    std::copy_n(grid[r], kCols, scratch);
    std::copy_n(scratch + half, half, grid[r]);
    std::copy_n(scratch, half, grid[r] + half);
  }
}

namespace {

// How many digits the exponent of a "%10.3e" line has: all a line's text depends on besides
// the value.
enum class ExponentDigits : std::uint8_t { none_yet, two, three };

// The "%10.3e" lines of recently seen values. A field holds few distinct packed values and
// land is a single one, so most lines are copies of a line formatted before.
class AsciiLines {
public:
  // Writes the line of v at out, which has room for kRoom bytes; returns its length.
  size_t put(char *out, float v, const HostConventions &host) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    ExponentDigits digits = host.three_digit_exponent ? ExponentDigits::three : ExponentDigits::two;
    Entry &e = entries_[(bits * 2654435761u) >> (32 - kIndexBits)];
    if (e.digits != digits || e.bits != bits) {
      int length = format_e10_3(e.text, v, host);
      e.text[length] = '\n';
      e.length = static_cast<std::uint8_t>(length + 1);
      e.bits = bits;
      e.digits = digits;
    }
    std::memcpy(out, e.text, kRoom);
    return e.length;
  }
  static constexpr size_t kRoom = 16; // a line is at most 12 bytes ("-1.000e+010\n")

private:
  static constexpr int kIndexBits = 11;
  struct Entry {
    char text[32]; // format_e10_3 needs 24 bytes of room
    std::uint32_t bits = 0;
    std::uint8_t length = 0;
    ExponentDigits digits = ExponentDigits::none_yet;
  };
  Entry entries_[1 << kIndexBits];
};

} // namespace

// One "%10.3e" line per value, through the data file's text stream.
void write_field(const FieldGrid &grid, const Window &w, std::FILE *data,
                 const std::string &data_file, const HostConventions &host) {
  static AsciiLines lines;
  char text[kCols * AsciiLines::kRoom];
  walk_window(grid, w, [&](const WindowRow &row) {
    size_t length = 0;
    for (int k = 0; k < row.count; ++k)
      length += lines.put(text + length, row[k], host);
    if (std::fwrite(text, 1, length, data) != length)
      write_error(data_file);
  });
  // Every whole field reaches the file, even if a later input ends the run by a signal.
  if (std::fflush(data) != 0)
    write_error(data_file);
}

// The window's floats in the host's byte order, in one writev, straight from the grid rows
// wherever they can go out as they lie in memory.
void write_field(const FieldGrid &grid, const Window &w, int data_fd, const std::string &data_file,
                 const HostConventions &host) {
  const bool swap_bytes = host.little_endian_data && std::endian::native == std::endian::big;
  static float packed[kRows * kCols]; // rows that cannot go out as they lie
  iovec pieces[kRows];
  int count = 0;
  size_t packed_used = 0;
  const size_t window_bytes = static_cast<size_t>(w.nx) * sizeof(float);
  walk_window(grid, w, [&](const WindowRow &row) {
    if (row.step == 1 && !swap_bytes) {
      pieces[count++] = {const_cast<float *>(row.first), window_bytes};
      return;
    }
    float *values = packed + packed_used;
    for (int k = 0; k < row.count; ++k) {
      float v = row[k];
      if (swap_bytes)
        v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
      packed[packed_used++] = v;
    }
    pieces[count++] = {values, window_bytes};
  });
  if (!write_all(data_fd, pieces, count))
    write_error(data_file);
}
