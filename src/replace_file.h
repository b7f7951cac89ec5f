// How a run puts its regular outputs in place: each is written as a temporary in the
// directory of the file it replaces and renamed over it only when the run completes, so that
// a run cut short, killed or failing leaves every older output as it was.
//
// - A name that is a link is followed to the end: the temporary goes beside the link's
//   target, and the link stays.
// - The directory is opened once; the temporary is created (O_EXCL, never through a link),
//   checked and renamed relative to that descriptor, so a directory swapped for a link
//   meanwhile moves nothing the run did not write.
// - Devices, pipes, sockets and the links of /proc (/dev/stdout) are no file of a directory:
//   they are written directly.
// - Every temporary is removed on every way out that does not rename it: an exit, a signal
//   that ends the run, a crash (SIGSEGV, SIGBUS, SIGABRT). SIGKILL aside.
#pragma once

#include "unique_fd.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

// A name split into the directory it is looked up in and its last component.
struct Place {
  std::string directory; // "." for a bare name, "/" for a name in the root directory
  std::string base;
};
Place split_place(const std::string &name);

// Where a name leads once the links at its end are followed, as far as they lead: the one
// way the program follows a user's links (for the outputs' places and the descriptor's
// DSET target alike).
struct Followed {
  std::string name;       // the last link's target, or the name itself
  int error = 0;          // errno of the look-up that stopped it (ENOENT: nothing is there)
  bool proc_link = false; // it stopped at a link of /proc, which leads to an open file
  struct stat st {};      // what is there, where error is 0 and it is no /proc link
};
Followed follow_links(const std::string &name);

// What a name leads to, links followed: the place of the file a rename would replace.
struct Resolved {
  int error = 0;        // errno of a failed look-up
  bool direct = false;  // no file of a directory: written by name, in place
  Place place;          // where the file is, or would be made
  bool exists = false;  // a file is there (then `older` is it)
  struct stat older {}; // the file there, not followed
};
Resolved resolve_place(const std::string &name);

// The seams of the tests: the temporary's name (".BASE." and six letters by default) and a
// hook called after the temporary is made and before it is checked and renamed.
using TemporaryNameFunction = std::string (*)(const std::string &base);
using BeforeRenameHook = void (*)(int directory_fd, const std::string &temporary);
void set_replacement_seams(TemporaryNameFunction name, BeforeRenameHook before_rename);

// One output written as a temporary and renamed into place by commit().
class Replacement {
public:
  // Opens the directory of `resolved`'s place; error() tells why not.
  Replacement(std::string shown, const Resolved &resolved);
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  int error() const { return error_; }
  int directory_fd() const { return directory_.get(); }
  // Makes the temporary, with the older file's permission bits; its descriptor, open for
  // reading and writing, or an empty one with error() set.
  UniqueFd create();
  // Has `make(path)` create the temporary, the path leading through the opened directory;
  // make returns 0, EEXIST where the name was taken (another is tried), or another errno.
  // false with error() set when no temporary was made.
  template <typename Make> bool create_with(Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = next_name();
      std::string path = reserve(name);
      if (path.empty())
        return false;
      int made = make(path);
      if (made == EEXIST) {
        release(); // another's file: left alone
        continue;
      }
      if (made != 0) {
        error_ = made;
        remove_unchecked();
        return false;
      }
      return adopt(name);
    }
    error_ = EEXIST;
    return false;
  }
  // The temporary's name as messages show it.
  std::string shown_temporary() const;
  // The temporary's path through the opened directory, for a library that opens it again.
  std::string path() const {
    return "/proc/self/fd/" + std::to_string(directory_.get()) + "/" + temporary_;
  }
  // The temporary as it was made: its device and inode.
  struct stat made() const;
  // Holds the ending signals (hold_ending_signals), checks that the temporary is still the
  // file this run made and renames it over the place; ends the run (status 1) when either
  // fails, the temporary removed.
  void commit();

private:
  std::string next_name();
  // Takes a slot for the temporary `name`; the path through the directory, or empty.
  std::string reserve(const std::string &name);
  void release();
  void remove_unchecked();
  bool adopt(const std::string &name);

  std::string shown_;
  Resolved resolved_;
  UniqueFd directory_;
  std::string temporary_;
  int slot_ = -1;
  int error_ = 0;
};

// Blocks the signals that end a run, for good: from the first rename to the exit, the
// status then tells what happened, whatever arrives.
void hold_ending_signals();
// Removes every temporary still pending: for an exit that skips the exit handlers.
void remove_pending_temporaries();
