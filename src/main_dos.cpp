// seaslab-dos: the same conversion under the DOS host's conventions.
#include "seaslab.h"

int main(int argc, char *argv[]) { return seaslab_main(argc, argv, kDosHost); }
