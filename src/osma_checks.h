// What a conversion and the listing (-l) share of the compact field reader: the checks made
// around the library's calls, and the lines that say why the library is about to refuse a
// file, so that both refuse a file in the same words.
#pragma once

#include "classic_check.h"
#include "input_snapshot.h"

#include <span>

// What the run asks of the file, for the lines that say why the library is about to fail.
struct RunRange {
  int m1, m2, y1, y2;
  bool full_field; // -f: the climatology is read with the anomalies
};

// Ends the run where the variable `varid` of the open file `ncid` is no short of the given
// rank, which the library's reads would copy past the reader's arrays.
void require_short_variable(int ncid, int varid, int rank, const char *path, const char *name);
// The attribute `name` of the variable `var`, which must be one float.
float read_float_attribute(int ncid, int varid, const char *path, const char *var,
                           const char *name);
// One hyperslab of the variable varid: kChunkPoints points of `read` from the point `first` on,
// one value at the read's place in each other dimension, into `into`.
void read_points(int ncid, int varid, const PlannedRead &read, long first, short *into);

// Before the look-ups: a line on stderr where the file is no compact file at all, or lacks a
// variable of `reads`; nothing where it has them all.
void explain_absent(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                    const RunRange &run);
// Before the reads: a line on stderr where a dimension of a variable of `reads` is shorter
// than the run needs; nothing where none is.
void explain_short(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                   const RunRange &run);
