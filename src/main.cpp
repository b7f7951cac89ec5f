// seaslab: converts compact OSMA netCDF files into a GrADS data file and its descriptor.
#include "seaslab.h"

int main(int argc, char *argv[]) { return seaslab_main(argc, argv, kUnixHost); }
