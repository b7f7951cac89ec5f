// What the host supplies or dictates: the option scanner, text streams, number formatting.
#include "host.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Widens a "e+NN" exponent to "e+0NN" in place; returns the new length.
int widen_exponent(char *text, int length) {
  // An infinity or a NaN prints without an exponent, so no 'e' is found and the text stays as it
  // is. The buffer needs one spare byte: "1.000e+10" has 9 characters and becomes "1.000e+010"
  // with 10.
  char *e = static_cast<char *>(std::memchr(text, 'e', length));
  if (e == nullptr)
    return length;
  char *digits = e + 2; // after 'e' and its sign
  int count = static_cast<int>(text + length - digits);
  if (count >= 3)
    return length;
  std::memmove(digits + 1, digits, count);
  *digits = '0';
  return length + 1;
}

// Right-justifies text[0..length) to width, as printf pads a number.
int pad_left(char *text, int length, int width) {
  // Text already wider than the field is kept whole, as printf never cuts a number.
  if (length >= width)
    return length;
  int pad = width - length;
  // The regions overlap, hence memmove, and the text must move before the blanks overwrite its old
  // place.
  std::memmove(text + pad, text, length);
  std::memset(text, ' ', pad);
  return width;
}

// The DOS host's text streams: a DOS C runtime's text mode, where every "\n" leaves as CR LF,
// made by the C library's own call for a stream over our write function: fopencookie, or
// funopen (the same two functions, in each one's types). Without either, seaslab-dos is not
// built (cmake/system_calls.cmake).
constexpr bool kCrlfStreams = SEASLAB_DOS_HOST;
#if SEASLAB_DOS_HOST
bool write_bytes(int fd, char *bytes, size_t size) {
  iovec piece{bytes, size};
  return write_all(fd, &piece, 1);
}

bool crlf_write(int fd, const char *text, size_t size) {
  char out[8192];
  size_t used = 0;
  for (size_t k = 0; k < size; ++k) {
    if (used + 2 > sizeof out) {
      if (!write_bytes(fd, out, used))
        return false;
      used = 0;
    }
    if (text[k] == '\n')
      out[used++] = '\r';
    out[used++] = text[k];
  }
  return write_bytes(fd, out, used);
}

int crlf_close(void *cookie) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  return fd > 2 ? close(fd) : 0; // the console's descriptors outlive their streams
}

#if SEASLAB_HAVE_FOPENCOOKIE
ssize_t crlf_cookie_write(void *cookie, const char *text, size_t size) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  return crlf_write(fd, text, size) ? static_cast<ssize_t>(size) : -1;
}

std::FILE *crlf_stream(int fd) {
  cookie_io_functions_t io{};
  io.write = crlf_cookie_write;
  io.close = crlf_close;
  return fopencookie(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), "w", io);
}
#else // funopen
int crlf_cookie_write(void *cookie, const char *text, int size) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  return crlf_write(fd, text, static_cast<size_t>(size)) ? size : -1;
}

std::FILE *crlf_stream(int fd) {
  // No read function: a stream for writing only, as fopencookie's "w".
  return funopen(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), nullptr,
                 crlf_cookie_write, nullptr, crlf_close);
}
#endif
#else
std::FILE *crlf_stream(int) {
  errno = ENOSYS;
  return nullptr;
}
#endif

} // namespace

int own_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan) {
  // The DOS library writes its diagnostic unbuffered, in three pieces.
  auto diagnostic = [&](const char *what, char letter) {
    std::fputs(argv[0], stderr);
    std::fputs(what, stderr);
    std::fputc(letter, stderr);
    std::fputc('\n', stderr);
  };
  scan.optarg = nullptr;
  scan.optopt = 0;
  if (scan.next == nullptr || *scan.next == '\0') {
    scan.next = nullptr;
    if (scan.optind >= argc)
      return -1;
    const char *arg = argv[scan.optind];
    if (arg[0] != '-' || arg[1] == '\0')
      return -1;
    if (std::strcmp(arg, "--") == 0) {
      ++scan.optind;
      return -1;
    }
    scan.next = arg + 1;
  }
  char letter = *scan.next++;
  scan.optopt = static_cast<unsigned char>(letter);
  const char *entry = letter == ':' ? nullptr : std::strchr(optstring, letter);
  if (entry == nullptr) {
    diagnostic(": unknown option, -", letter);
    if (*scan.next == '\0') {
      ++scan.optind;
      scan.next = nullptr;
    }
    return '?';
  }
  if (entry[1] != ':') {
    if (*scan.next == '\0') {
      ++scan.optind;
      scan.next = nullptr;
    }
    return letter;
  }
  if (*scan.next != '\0') {
    scan.optarg = scan.next;
    ++scan.optind;
  } else if (scan.optind + 1 < argc) {
    scan.optarg = argv[scan.optind + 1];
    scan.optind += 2;
  } else {
    diagnostic(": argument missing for -", letter);
    ++scan.optind;
    scan.next = nullptr;
    return '?';
  }
  scan.next = nullptr;
  return letter;
}

int host_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan,
                const HostConventions &host) {
  if (host.own_option_scanner)
    return own_getopt(argc, argv, optstring, scan);
  // A leading '+' keeps glibc from moving options found after the operands.
  std::string posix = std::string("+") + optstring;
  // 0 makes glibc and musl forget a group of letters left by an earlier, abandoned scan.
  optind = scan.started ? scan.optind : 0;
  scan.started = true;
  int letter = getopt(argc, argv, posix.c_str());
  scan.optind = optind;
  scan.optarg = optarg;
  scan.optopt = letter == '?' ? optopt : 0;
  return letter;
}

// Conversion stops at the first character that is no digit: "12abc" gives 12, and a field without
// digits gives 0 and true. On false, value is left untouched.
bool convert_number(std::string_view field, const HostConventions &host, int &value) {
  size_t at = 0;
  while (at < field.size() && std::strchr(" \t\n\v\f\r", field[at]) != nullptr && field[at])
    ++at;
  bool negative = false;
  if (at < field.size() && (field[at] == '+' || field[at] == '-'))
    negative = field[at++] == '-';
  // The limit lets a magnitude of 2^31 through, because -2147483648 fits an int; without the minus
  // sign it is refused after the loop. Checking at each digit keeps the 64-bit product from
  // overflowing.
  std::int64_t magnitude = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    magnitude = magnitude * 10 + (field[at] - '0');
    if (host.short_option_numbers)
      magnitude &= 0xFFFF; // a 16-bit int keeps only its low bits
    else if (magnitude > std::int64_t{INT32_MAX} + 1)
      return false;
  }
  std::int64_t signed_value = negative ? -magnitude : magnitude;
  // The low 16 bits are reread as signed: 40000 becomes -25536 and 65536 becomes 0.
  if (host.short_option_numbers)
    signed_value = static_cast<std::int16_t>(static_cast<std::uint16_t>(signed_value & 0xFFFF));
  else if (signed_value > INT32_MAX)
    return false;
  value = static_cast<int>(signed_value);
  return true;
}

bool has_text_streams(const HostConventions &host) { return !host.crlf_text || kCrlfStreams; }

std::FILE *open_text_stream(int fd, const HostConventions &host) {
  return host.crlf_text ? crlf_stream(fd) : fdopen(fd, "w");
}

void use_host_console(const HostConventions &host) {
  if (!host.crlf_text)
    return;
  std::fflush(stdout);
  std::fflush(stderr);
#if SEASLAB_DOS_HOST
  // stdout and stderr are variables here: the library's own diagnostics follow.
  if (std::FILE *out = crlf_stream(STDOUT_FILENO))
    stdout = out;
  if (std::FILE *err = crlf_stream(STDERR_FILENO)) {
    std::setvbuf(err, nullptr, _IONBF, 0);
    stderr = err;
  }
#endif
}

// Success means the stream took the text; with a buffered stream, a write error may show only at a
// later flush or close.
bool put_text(std::FILE *f, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

int format_e10_3(char *out, double v, const HostConventions &host) {
  auto result = std::to_chars(out, out + 24, v, std::chars_format::scientific, 3);
  int length = static_cast<int>(result.ptr - out);
  // Widening comes before padding: 5 gives "5.000e+00", then "5.000e+000", which already fills the
  // 10 columns. Padded first, it would end up 11 wide.
  if (host.three_digit_exponent)
    length = widen_exponent(out, length);
  return pad_left(out, length, 10);
}

std::string format_g5_2(double v, const HostConventions &host) {
  char text[32];
  auto result = std::to_chars(text, text + 24, v, std::chars_format::general, 2);
  int length = static_cast<int>(result.ptr - text);
  if (host.three_digit_exponent)
    length = widen_exponent(text, length);
  length = pad_left(text, length, 5);
  return std::string(text, length);
}

std::string format_f(double v) {
  char text[400]; // "%f" of the largest double has 309 digits before the point
  auto result = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
  return std::string(text, result.ptr);
}

bool write_all(int fd, iovec *pieces, int count, WritevFunction writev_function) {
  while (count > 0) {
    ssize_t written = writev_function(fd, pieces, std::min(count, IOV_MAX));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      if (written == 0)
        errno = EIO;
      return false;
    }
    size_t left = static_cast<size_t>(written);
    for (; count > 0 && left >= pieces->iov_len; ++pieces, --count)
      left -= pieces->iov_len;
    if (count > 0) {
      pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}
