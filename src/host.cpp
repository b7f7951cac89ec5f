// What the host supplies or dictates: the option scanner, text line ends, number formatting.
#include "seaslab.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Three-piece diagnostic of the DOS host library's scanner, unbuffered on stderr.
void scanner_diagnostic(const char *program, const char *what, char letter,
                        const HostConventions &host) {
  std::string text = std::string(program) + what + letter + "\n";
  put_text(stderr, text, host);
}

// Widens a "e+NN" exponent to "e+0NN" in place; returns the new length.
int widen_exponent(char *text, int length) {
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
  if (length >= width)
    return length;
  int pad = width - length;
  std::memmove(text + pad, text, length);
  std::memset(text, ' ', pad);
  return width;
}

} // namespace

int own_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan,
               const HostConventions &host) {
  scan.optarg = nullptr;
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
  const char *entry = letter == ':' ? nullptr : std::strchr(optstring, letter);
  if (entry == nullptr) {
    scanner_diagnostic(argv[0], ": unknown option, -", letter, host);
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
    scanner_diagnostic(argv[0], ": argument missing for -", letter, host);
    ++scan.optind;
    scan.next = nullptr;
    return '?';
  }
  scan.next = nullptr;
  return letter;
}

int host_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan) {
  if constexpr (kHost.own_option_scanner) {
    return own_getopt(argc, argv, optstring, scan);
  } else {
    // A leading '+' keeps glibc from moving options found after the operands.
    std::string posix = std::string("+") + optstring;
    optind = scan.optind;
    int letter = getopt(argc, argv, posix.c_str());
    scan.optind = optind;
    scan.optarg = optarg;
    return letter;
  }
}

bool put_text(std::FILE *f, std::string_view text, const HostConventions &host) {
  if (!host.crlf_text)
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start && std::fwrite(text.data() + start, 1, stop - start, f) != stop - start)
      return false;
    if (end == std::string_view::npos)
      break;
    if (std::fwrite("\r\n", 1, 2, f) != 2)
      return false;
    start = end + 1;
  }
  return true;
}

void fail(std::string_view message) {
  std::string line(message);
  line += '\n';
  put_text(stderr, line);
  std::exit(1);
}

int format_e10_3(char *out, double v, const HostConventions &host) {
  auto result = std::to_chars(out, out + 24, v, std::chars_format::scientific, 3);
  int length = static_cast<int>(result.ptr - out);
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
