// The CF netCDF output (-n FILE): the run's window as one self-describing netCDF file, in
// place of the GrADS pair.
#pragma once

#include "replace_file.h"
#include "run.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ChunkWriter;

// What a run with -n cannot do, refused before any file is touched: ASCII output, and
// variable names that netCDF, CF or GrADS cannot take or that two inputs share. What FILE
// may not be is the outputs unit's (refuse_unusable_netcdf_file).
void refuse_cf_run(bool ascii, const Inputs &inputs);

// Days from 1900-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_since_1900(std::int64_t year, int month, int day);

// The netCDF file of a run, written under a temporary name beside FILE and renamed into
// place by commit(). Every library failure ends the run naming FILE and the library's reason,
// status 3; the temporary is removed on every way out that does not commit, an exit or a
// terminating signal included.
class CfOutput {
public:
  // Creates the temporary beside `file`, defines the file and writes the coordinates and
  // times of the window. Each input's variable takes the field attributes of its probe;
  // `full_field` names them as -f's sums. `history` is the run's record (the command line).
  CfOutput(const std::string &file, const Window &w, const Inputs &inputs, bool full_field,
           const std::string &history);
  ~CfOutput();
  CfOutput(const CfOutput &) = delete;
  CfOutput &operator=(const CfOutput &) = delete;

  // Writes the window of the grid as the next field, which must be of input `input`.
  void write_field(const FieldGrid &grid, int input);
  // Closes the file and renames it to FILE, the ending signals held from there on.
  void commit();

private:
  [[noreturn]] void library_fail(int status) const;
  void check(int status) const {
    if (status != 0)
      library_fail(status);
  }
  void define(const std::string &history, const Inputs &inputs);
  // Writes the units of a field, in UDUNITS' spelling where the input's is a legacy one;
  // gives back what it wrote.
  std::string write_units(int varid, const std::string &units, const std::string &path);
  void write_axes();
  // Hands the file, defined, to the writer of compressed chunks, where there is one.
  void start_chunks(const Inputs &inputs);
  [[noreturn]] void chunk_fail(const std::exception &failure) const;

  const std::string file_;                   // FILE of -n, as the user named it
  std::unique_ptr<Replacement> replacement_; // the temporary, renamed over FILE by commit()
  int ncid_ = -1;
  bool open_ = false;
  bool netcdf4_ = false; // netCDF-4 classic model, compressed; else 64-bit-offset classic
  const Window window_;
  const bool full_field_;
  const long long input_count_;
  int time_id_ = -1, time_bounds_id_ = -1, lon_id_ = -1, lon_bounds_id_ = -1, lat_id_ = -1,
      lat_bounds_id_ = -1;
  std::vector<int> var_ids_;
  std::vector<float> values_; // one field of the window
  long long fields_written_ = 0;
  std::set<std::string> unparsed_units_; // said once on stderr
  // Deletes the chunk writer, which only a build that compresses the chunks itself defines.
  struct ChunkWriterDelete {
    void operator()(ChunkWriter *chunks) const;
  };
  // The fields of a netCDF-4 file, once it is defined, where this build compresses them
  // itself; else always empty.
  std::unique_ptr<ChunkWriter, ChunkWriterDelete> chunks_;
};
