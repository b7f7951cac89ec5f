// The program as a file system without unnamed files (O_TMPFILE) and without
// renameat2's exchange runs it: the named temporaries and the plain renames, for the tests
// that look at what a run leaves on such a file system.
#include "replace_file.h"
#include "seaslab.h"

int main(int argc, char *argv[]) {
  set_commit_seams({.no_unnamed = true, .no_exchange = true});
  return seaslab_main(argc, argv, kUnixHost);
}
