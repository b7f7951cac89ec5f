// The history line of -n: see history.h.
#include "history.h"

#include "names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// An argument as a shell would take it back.
std::string shell_word(std::string_view arg) {
  // An empty argument counts as not plain and comes out as '', since bare it would vanish from the
  // line.
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return ascii_letter(c) || ascii_digit(c) || std::strchr("_-+=.,/:@%", c) != nullptr;
  });
  if (plain)
    return std::string(arg);
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so a quote in the argument closes the word, adds
  // \' and reopens it: it's becomes 'it'\''s'.
  for (char c : arg)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

} // namespace

std::string history_line(int argc, char *argv[]) {
  std::string program = argv[0];
  size_t slash = program.find_last_of('/');
  // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
  std::string line = utc_now() + ": " + shell_word(program.substr(slash + 1));
  for (int k = 1; k < argc; ++k)
    line += " " + shell_word(argv[k]);
  return line;
}
