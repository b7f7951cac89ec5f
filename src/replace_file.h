// How a run commits its regular outputs: each is written as a new file in the directory of
// the file it replaces, with no name (O_TMPFILE) where the file system allows it, else under
// a fresh name with mode 0600; it gets its final owner, group, mode and ACL before it gets a
// name; and all of a run's outputs go into place together at the end, or none does.
//
// - A name that is a link is followed to the end, as the kernel would follow it: in a
//   sticky directory others may write, a link whose owner is neither the user nor the
//   directory's owner is refused (the kernel's protected_symlinks rule). The temporary goes
//   beside the link's target, and the link stays.
// - The directory is opened once; the temporary is created (O_EXCL, never through a link),
//   checked and renamed relative to that descriptor, so a directory swapped for a link
//   meanwhile moves nothing the run did not write.
// - Devices, pipes, sockets and the descriptors a run inherits (/dev/stdout, /dev/fd/N) are
//   no file of a directory: they are written directly.
// - The commit takes an advisory lock on each directory, checks that every older output is
//   still the file the run saw at its start, and swaps the new files in one after the other
//   (renameat2 RENAME_EXCHANGE), swapping the first back when a later one fails. Every
//   signal that can be blocked is blocked from there to the exit.
// - Every temporary is removed on every way out that does not commit it: an exit, and every
//   signal whose default ends the process. An unnamed one leaves nothing even after SIGKILL.
// - Built from POSIX calls alone (SEASLAB_PORTABLE), every temporary has a name, the renames
//   are plain ones undone from a second name of the older file, and no ACL is read: see the
//   security page of the manual for what each missing call costs.
#pragma once

#include "unique_fd.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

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
  std::string name;            // the last link's target, or the name itself
  int error = 0;               // errno of the look-up that stopped it (ENOENT: nothing is there)
  bool proc_link = false;      // it stopped at a link of /proc, which leads to an open file
  bool protected_link = false; // error EACCES: a link the kernel's protected_symlinks refuses
  struct stat st {};           // what is there, where error is 0 and it is no /proc link
};
Followed follow_links(const std::string &name);

// What a name leads to, links followed: the place of the file a rename would replace.
struct Resolved {
  int error = 0;          // errno of a failed look-up
  std::string why;        // a refusal said in words rather than by errno, or empty
  bool direct = false;    // no file of a directory: written by name, in place
  bool proc_link = false; // direct: a link of /proc, to an open file, that the kernel follows
  int inherited = -1;     // the inherited descriptor it names (/dev/fd/N), or -1
  Place place;            // where the file is, or would be made
  bool exists = false;    // a file is there (then `older` is it)
  struct stat older {};   // the file there, not followed
};
Resolved resolve_place(const std::string &name);

// Takes note of the descriptors the outputs name (/dev/stdout, /dev/fd/N, /proc/self/fd/N)
// before the run opens any descriptor of its own, so that such a name can only lead to what
// the run inherited; ends the run (status 1) when it names one that is closed or not open for
// writing. Empty names are passed over.
void claim_inherited_outputs(std::initializer_list<const std::string *> names);
// Takes note that standard descriptor `fd` (0, 1 or 2) was closed when the run started, before
// the driver put /dev/null on it: a name of it then names a closed descriptor.
void note_closed_at_start(int fd);

// The line that refuses replacing the older file at `resolved` (a compact file, a file the
// commit could not rename or whose access the new file would widen), or empty.
std::string commit_refusal(const std::string &shown, const Resolved &resolved);

// The seams of the tests: the temporary's name (".BASE." and six letters by default) and a
// hook called after the lock is taken and before the older outputs are checked, once per
// commit.
using TemporaryNameFunction = std::string (*)(const std::string &base);
using BeforeRenameHook = void (*)(int directory_fd, const std::string &temporary);
void set_replacement_seams(TemporaryNameFunction name, BeforeRenameHook before_rename);
// The fallbacks of file systems without unnamed files or without the exchange, run by the
// tests on any; and a hook called between two steps of a commit (after step `done`).
struct CommitSeams {
  bool no_unnamed = false;
  bool no_exchange = false;
  bool no_links = false; // a file system that takes no hard link (FAT): linkat fails, EPERM
  void (*between_steps)(int done) = nullptr;
  // Called where check_named_temporary() looks, as if the library had just opened the name.
  void (*library_opened)(int directory_fd, const std::string &temporary) = nullptr;
};
void set_commit_seams(const CommitSeams &seams);

// One output written as a temporary and put into place by commit_outputs().
class Replacement {
public:
  // Opens the directory of `resolved`'s place; error() tells why not.
  Replacement(std::string shown, const Resolved &resolved);
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  int error() const { return error_; }
  int directory_fd() const { return directory_.get(); }
  // Makes the temporary, unnamed where the file system allows, mode 0600 until the commit;
  // its descriptor, open for reading and writing, or an empty one with error() set.
  UniqueFd create();
  // The same, always under a name, for a library that opens the file by its path().
  UniqueFd create_named();
  // The temporary's name as messages show it.
  std::string shown_temporary() const;
  // The temporary's path for a library that opens it again (and truncates it): through its
  // own descriptor, the file made, whatever another user of the directory puts under its
  // name meanwhile; through the directory's where the file's own name cannot be looked up
  // from the root (a directory above it may not be searched), which the library requires of
  // a link. Without /proc: by its name in the directory, checked to lead to the file made
  // (empty where it does not); the caller checks again once the library has opened it.
  std::string path() const;
  // Ends the run (status 1, a line) where the temporary's name no longer leads to the file
  // made, or (`written`) leads to it still empty: for a library that opened it by the name,
  // just after it opened it and once it closed it.
  void check_named_temporary(bool written) const;
  // The temporary as it was made: its device and inode.
  struct stat made() const {
    return made_;
  }
  // commit_outputs of this one alone.
  void commit();

private:
  friend void commit_outputs(const std::vector<Replacement *> &outputs);
  UniqueFd make(bool named);
  std::string next_name();
  bool take_slot(const std::string &name);
  void free_slot();
  // The permission bits the system gives a file made here with mode 0666 (the umask, or a
  // default ACL of the directory), or -1.
  int mode_of_a_new_file();
  // The commit's steps, each ending the run on a failure (after undoing what was done).
  void set_attributes();
  void give_name();
  void check_unchanged();

  std::string shown_;
  Resolved resolved_;
  UniqueFd directory_;
  UniqueFd file_; // the temporary, kept open to the commit
  std::string temporary_;
  struct stat made_ {};
  struct stat directory_st_ {};
  std::string acl_; // the older file's system.posix_acl_access, or empty
  mode_t mode_ = 0;
  bool unnamed_ = false;
  int slot_ = -1;
  int error_ = 0;
};

// Puts every output into place, in order, as one unit: all of them, or (the run ending with
// status 1 and a line) none, the older files back where a later step failed. Blocks every
// signal that can be blocked, for good.
void commit_outputs(const std::vector<Replacement *> &outputs);

// Blocks every signal that can be blocked, for good: from the first step of the commit to
// the exit, the status then tells what happened, whatever arrives.
void hold_ending_signals();
// Removes every temporary still pending: for an exit that skips the exit handlers.
void remove_pending_temporaries();
