// The CF netCDF output: coordinates, CF times, one float variable per input, written through
// the netCDF library's own interface.
//
// Every call into the library goes through CfOutput::check, which ends the run with the
// library's reason (status 3), but two: nc_create, whose failure is told apart first (no
// HDF5 in the library at run time, the system's own reason), and nc_abort, on a way out
// that has failed already. These calls return their status and do not look at the
// version-2 error mode (ncopts) the reader runs under.
#include "cf_nc.h"

#include "cf_units.h"

#include "chunk_writer.h"
#include "classic_check.h"
#include "fatal.h"
#include "file_identity.h"
#include "names.h"
#include "outputs.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <netcdf.h>
#include <netcdf_meta.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// netCDF-4 needs HDF5; a library built without it (the static cross build's) writes the
// 64-bit-offset classic format, uncompressed, with the same content.
#if defined(NC_HAS_HDF5) && NC_HAS_HDF5
constexpr bool kLibraryHasNetcdf4 = true;
#else
constexpr bool kLibraryHasNetcdf4 = false;
#endif
constexpr int kNetcdf4Mode = NC_NETCDF4 | NC_CLASSIC_MODEL;
constexpr int kClassicMode = NC_64BIT_OFFSET;

[[noreturn]] void refuse(const std::string &why) { fatal("option -n: " + why); }

// A write that failed for room (a full disk, a quota, the file size limit) is the run's own
// failure, status 1, as for the GrADS pair, not the library's.
bool for_want_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// -f's sum is a field of its own, named after the climatology's.
constexpr std::string_view kFullFieldName = ", climatology plus anomaly";

// The library reports any failure to write a new file's header as EACCES. Where it left the
// file empty, a byte written into it gets the system's own reason (ENOSPC, EFBIG); the
// library's stays where that write goes through or there is no such file.
int reason_writes_fail(int fd, int library_reason) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
    return library_reason;
  const char byte = 0;
  return pwrite(fd, &byte, 1, 0) == 1 ? library_reason : errno;
}

} // namespace

void refuse_cf_run(bool ascii, const Inputs &inputs) {
  if (ascii)
    refuse("a netCDF file holds floats, not the text of -a");
  // CF's names are a letter, then letters, digits and underscores (none are left in a
  // written name): GrADS and CDO, which open the file too, take the same and fold case.
  const VariableNameFault fault =
      variable_name_fault(inputs, NameFolding::netcdf, {"lon", "lat", "time", "lev"});
  auto named = [&] {
    return "the variable name " + shown_name(fault.name) + " of " +
           shown_name(inputs[fault.input].path);
  };
  switch (fault.kind) {
  case VariableNameFault::none: break;
  case VariableNameFault::unusable:
    refuse(named() + " is no netCDF name (a letter, then letters and digits)");
  case VariableNameFault::coordinate_name:
    // GrADS shows its own level under lev even where the file has none.
    refuse(named() + (fault.coordinate == std::string_view("lev")
                          ? " is the name GrADS gives its own level coordinate"
                          : " is the name of a coordinate"));
  case VariableNameFault::shared:
    refuse("the inputs " + shown_name(inputs[fault.earlier].path) + " and " +
           shown_name(inputs[fault.input].path) + " give one variable name, " +
           shown_name(fault.name));
  }
}

std::int64_t days_since_1900(std::int64_t year, int month, int day) {
  // Days from the civil date (H. Hinnant's algorithm), shifted to 1900-01-01.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  constexpr std::int64_t k1900 = -25567; // 1900-01-01 from 1970-01-01
  return era * 146097 + day_of_era - 719468 - k1900;
}

CfOutput::CfOutput(const std::string &file, const Window &w, const Inputs &inputs, bool full_field,
                   const std::string &history)
    : file_(file), window_(w), full_field_(full_field),
      input_count_(static_cast<long long>(inputs.size())) {
  values_.resize(static_cast<size_t>(window_.nx) * static_cast<size_t>(window_.ny));
  replacement_ = std::make_unique<Replacement>(file, resolve_place(file));
  if (replacement_->error() != 0)
    fatal("cannot create " + shown_name(file) + ": " + std::strerror(replacement_->error()));
  // The program makes the file (O_EXCL, mode 0600, whatever the umask) before the library
  // touches it: a failure is said with the system's reason, and no one else can open it.
  // HDF5 cannot write a file without a name, so this one has one until the commit.
  UniqueFd made = replacement_->create_named();
  if (!made)
    fatal("cannot create " + shown_name(file) + ": " + std::strerror(replacement_->error()));
  const std::string path = replacement_->path();
  if (path.empty())
    replacement_->check_named_temporary(false);
  int mode = kLibraryHasNetcdf4 ? kNetcdf4Mode : kClassicMode;
  for (;;) {
    int status = nc_create(path.c_str(), mode | NC_CLOBBER, &ncid_);
    if (status == NC_NOERR)
      break;
    if (status == NC_ENOTBUILT && mode == kNetcdf4Mode) {
      mode = kClassicMode; // the header promised HDF5, the library at run time has none
      continue;
    }
    // The library says EACCES for most of what the system refuses: where a descriptor or a
    // byte of the file cannot be had, the system's own reason is the run's.
    if (status > 0) {
      UniqueFd probe(fcntl(made.get(), F_DUPFD_CLOEXEC, 0));
      int reason = probe ? reason_writes_fail(probe.get(), status) : errno;
      fatal("cannot create " + shown_name(file) + ": " + std::strerror(reason));
    }
    library_fail(status);
  }
  open_ = true;
#if !SEASLAB_HAVE_PROC
  // The library opened the temporary by its name: the name still leads to the file made.
  replacement_->check_named_temporary(false);
#endif
  netcdf4_ = mode == kNetcdf4Mode;
  define(history, inputs);
  write_axes();
  start_chunks(inputs);
}

CfOutput::~CfOutput() {
  if (open_)
    nc_abort(ncid_);
}

void CfOutput::library_fail(int status) const {
  // The library reports a system call's failure by its errno, or HDF5's as its own error with
  // the system's errno left (cleared before each step that calls it).
  const int error = status > 0 ? status : errno;
  const bool room = for_want_of_room(error);
  remove_pending_temporaries();
  const std::string line = shown_name(file_) + ": " + nc_strerror(status) +
                           (room && status < 0 ? std::string(": ") + std::strerror(error) : "");
  // After a failed write (a full disk) HDF5 cannot close the file, not even by nc_abort, and
  // its exit handler then crashes on it (H5F__close_cb): the process ends without running
  // the exit handlers, once the temporary is gone and the console is flushed.
  fatal_now(line, room ? kExitFailure : kExitLibraryFailure);
}

void CfOutput::chunk_fail(const std::exception &failure) const {
  remove_pending_temporaries();
  const std::string line = shown_name(file_) + ": " + failure.what();
  // A worker's failure is the program's own; HDF5's is the library's, whose file may not
  // close (as in library_fail).
#if SEASLAB_DIRECT_CHUNKS
  const auto *file_failure = dynamic_cast<const ChunkFileFailure *>(&failure);
  fatal_now(line, dynamic_cast<const CompressionFailure *>(&failure) ||
                          (file_failure != nullptr && for_want_of_room(file_failure->error))
                      ? kExitFailure
                      : kExitLibraryFailure);
#else
  fatal_now(line, kExitLibraryFailure);
#endif
}

void CfOutput::define(const std::string &history, const Inputs &inputs) {
  errno = 0;
  auto text = [&](int varid, const char *name, const std::string &value) {
    check(nc_put_att_text(ncid_, varid, name, value.size(), value.c_str()));
  };
  const bool climatology = window_.climatology();

  std::string sources;
  for (size_t k = 0; k < inputs.size(); ++k)
    sources += (k ? ", " : "") + inputs[k].path;
  text(NC_GLOBAL, "Conventions", "CF-1.8");
  text(NC_GLOBAL, "title", "OSMA Analyzed fields");
  text(NC_GLOBAL, "source", "OSMA compact netCDF files: " + sources);
  text(NC_GLOBAL, "history", history);

  int time_dim, lat_dim, lon_dim, bounds_dim;
  // The run knows its steps: a fixed dimension, since growing an unlimited one makes the
  // library's memory grow with the length of the run.
  check(nc_def_dim(ncid_, "time", static_cast<size_t>(window_.steps), &time_dim));
  check(nc_def_dim(ncid_, "lat", static_cast<size_t>(window_.ny), &lat_dim));
  check(nc_def_dim(ncid_, "lon", static_cast<size_t>(window_.nx), &lon_dim));
  check(nc_def_dim(ncid_, "bnds", 2, &bounds_dim));

  const char *time_bounds = climatology ? "climatology_bnds" : "time_bnds";
  int dims[2] = {time_dim, bounds_dim};
  check(nc_def_var(ncid_, "time", NC_DOUBLE, 1, &time_dim, &time_id_));
  check(nc_def_var(ncid_, time_bounds, NC_DOUBLE, 2, dims, &time_bounds_id_));
  text(time_id_, "standard_name", "time");
  text(time_id_, "long_name", "time");
  // The months of a climatology stand in year 0 of the proleptic Gregorian calendar, as in
  // Ferret's own climatologies: Ferret takes such an axis as climatological and picks the
  // month of a date in any year. An axis in another year is to Ferret a period of its own
  // span, which drifts by months over the years (in year 1 it leaves a void step at the
  // wrap); xarray (cftime) takes year 0 only in this calendar.
  text(time_id_, "units",
       climatology ? "days since 0000-01-01 00:00:00" : "days since 1900-01-01 00:00:00");
  text(time_id_, "calendar", climatology ? "proleptic_gregorian" : "standard");
  text(time_id_, "axis", "T");
  // Ferret takes an axis as periodic only where it says so, as ferret-datasets' own
  // climatologies do: a whole year of climatological months (of a season, the next step
  // would not be its first month again), a longitude round the globe.
  if (climatology && window_.first_month == 1 && window_.last_month == 12)
    text(time_id_, "modulo", " ");
  if (climatology) {
    // CF's climatological time. The input names no years, so none are invented: each month
    // stands in the nominal year 0, and says so.
    text(time_id_, "climatology", time_bounds);
    text(time_id_, "comment",
         "climatological months of a period the input does not state; the year 0 is nominal");
  } else {
    text(time_id_, "bounds", time_bounds);
  }

  auto axis = [&](const char *name, int dim, int &id, int &bounds_id, const char *standard,
                  const char *units, const char *letter) {
    std::string bounds = std::string(name) + "_bnds";
    int bounds_dims[2] = {dim, bounds_dim};
    check(nc_def_var(ncid_, name, NC_DOUBLE, 1, &dim, &id));
    check(nc_def_var(ncid_, bounds.c_str(), NC_DOUBLE, 2, bounds_dims, &bounds_id));
    text(id, "standard_name", standard);
    text(id, "long_name", standard);
    text(id, "units", units);
    text(id, "axis", letter);
    text(id, "bounds", bounds);
  };
  axis("lat", lat_dim, lat_id_, lat_bounds_id_, "latitude", "degrees_north", "Y");
  axis("lon", lon_dim, lon_id_, lon_bounds_id_, "longitude", "degrees_east", "X");
  // Only every cell of the globe: of a strided one Ferret takes the lower bounds for the
  // cells and puts a void point where the axis wraps.
  if (window_.nx == kCols)
    text(lon_id_, "modulo", " ");

  int field_dims[3] = {time_dim, lat_dim, lon_dim};
  for (const Input &input : inputs) {
    int id;
    check(nc_def_var(ncid_, input.written.c_str(), NC_FLOAT, 3, field_dims, &id));
    if (netcdf4_) {
      size_t chunk[3] = {1, static_cast<size_t>(window_.ny), static_cast<size_t>(window_.nx)};
      check(nc_def_var_chunking(ncid_, id, NC_CHUNKED, chunk));
      check(nc_def_var_deflate(ncid_, id, 1, 1, kDeflateLevel));
      // Each chunk is written once, whole: room for two is enough. The library's default
      // cache, sized for many chunks, would keep the last fields of each input in memory.
      const size_t field_bytes = sizeof(float) * values_.size();
      check(nc_set_var_chunk_cache(ncid_, id, 2 * field_bytes, 7, 1.0f));
    }
    check(nc_put_att_float(ncid_, id, "_FillValue", NC_FLOAT, 1, &kMissing));
    check(nc_put_att_float(ncid_, id, "missing_value", NC_FLOAT, 1, &kMissing));
    // The attributes of the version of the input that the probe checked and the conversion
    // reads (it refuses any other).
    const std::string *long_name = nullptr, *units = nullptr;
    for (const TextAttribute &a : input.probe.field_text_attributes) {
      if (a.name == "long_name" && !long_name)
        long_name = &a.value;
      if (a.name == "units" && !units)
        units = &a.value;
    }
    bool named = false;
    if (long_name && !full_field_) {
      text(id, "long_name", *long_name);
      named = true;
    } else if (long_name) {
      // -f names the sum after the climatology: without the blanks a Fortran writer pads
      // text with, and after the variable where that leaves nothing.
      if (const std::size_t end = long_name->find_last_not_of(" \t"); end != std::string::npos) {
        text(id, "long_name", long_name->substr(0, end + 1) + std::string(kFullFieldName));
        named = true;
      }
    }
    std::string written_units;
    if (units) {
      written_units = write_units(id, *units, input.path);
      // The quantity itself (a climatology, or with -f the field): of an anomaly, CF has no
      // standard name.
      if (std::string_view standard = standard_name_for(long_name ? *long_name : "", written_units);
          (climatology || full_field_) && !standard.empty())
        text(id, "standard_name", std::string(standard));
    }
    // What the field is, where the input does not say: no units or standard name is
    // invented, only what the run knows.
    if (!named)
      text(id, "long_name",
           input.written + (climatology   ? ", monthly climatology"
                            : full_field_ ? std::string(kFullFieldName)
                                          : ", monthly anomalies"));
    if (climatology)
      text(id, "cell_methods", "time: mean within years time: mean over years");
    var_ids_.push_back(id);
  }
  check(nc_enddef(ncid_));
}

std::string CfOutput::write_units(int varid, const std::string &units, const std::string &path) {
  auto text = [&](const char *name, const std::string &value) {
    check(nc_put_att_text(ncid_, varid, name, value.size(), value.c_str()));
  };
  if (std::string_view spelling = udunits_spelling(units); !spelling.empty()) {
    // What the input said stays beside what CF clients parse.
    text("units", std::string(spelling));
    text("original_units", units);
    return std::string(spelling);
  }
  text("units", units);
  if (check_units(units) == UnitsCheck::fails && unparsed_units_.insert(units).second)
    warn("note: the units " + shown_name(units) + " of " + shown_name(path) +
         " are no UDUNITS units; written as they stand");
  return units;
}

void CfOutput::write_axes() {
  errno = 0;
  // A year at a time, so that memory does not grow with the length of the run.
  std::vector<double> times, bounds;
  size_t written = 0;
  const bool climatology = window_.climatology();
  // A climatology counts from 0000-01-01, anomalies from 1900-01-01 (see define()).
  const std::int64_t origin = climatology ? days_since_1900(0, 1, 1) : 0;
  auto day = [&](std::int64_t year, int month, int day_of_month) {
    return static_cast<double>(days_since_1900(year, month, day_of_month) - origin);
  };
  for (int y = window_.first_year; y <= window_.last_year; ++y) {
    times.clear();
    bounds.clear();
    const std::int64_t year = climatology ? 0 : 1900 + std::int64_t{y};
    for (int m = window_.first_month; m <= window_.last_month; ++m) {
      times.push_back(day(year, m, 15));
      bounds.push_back(day(year, m, 1));
      bounds.push_back(m == 12 ? day(year + 1, 1, 1) : day(year, m + 1, 1));
    }
    size_t start[2] = {written, 0}, count[2] = {times.size(), 2};
    check(nc_put_vara_double(ncid_, time_id_, start, count, times.data()));
    check(nc_put_vara_double(ncid_, time_bounds_id_, start, count, bounds.data()));
    written += times.size();
  }

  // Cell centres as the descriptor's XDEF and YDEF place them; each point is one 1-degree
  // cell of the grid, whatever the stride, so its bounds are that cell's edges.
  auto put_axis = [&](int id, int bounds_id, int count_, double first, int step) {
    std::vector<double> centres, edges;
    for (int n = 0; n < count_; ++n) {
      double centre = first + static_cast<double>(n) * step;
      centres.push_back(centre);
      edges.push_back(centre - 0.5);
      edges.push_back(centre + 0.5);
    }
    size_t axis_start[2] = {0, 0}, axis_count[2] = {static_cast<size_t>(count_), 2};
    check(nc_put_vara_double(ncid_, id, axis_start, axis_count, centres.data()));
    check(nc_put_vara_double(ncid_, bounds_id, axis_start, axis_count, edges.data()));
  };
  put_axis(lon_id_, lon_bounds_id_, window_.nx, window_.lon, window_.col_step);
  put_axis(lat_id_, lat_bounds_id_, window_.ny, window_.lat, window_.row_step);
}

void CfOutput::ChunkWriterDelete::operator()([[maybe_unused]] ChunkWriter *chunks) const {
#if SEASLAB_DIRECT_CHUNKS
  delete chunks;
#endif
}

void CfOutput::start_chunks([[maybe_unused]] const Inputs &inputs) {
#if SEASLAB_DIRECT_CHUNKS
  if (!netcdf4_)
    return;
  std::vector<std::string> names;
  for (const Input &input : inputs)
    names.push_back(input.written);
  // The library wrote the definitions, axes and times; HDF5 takes the file over for the fields.
  open_ = false;
  errno = 0;
  check(nc_close(ncid_));
  try {
    chunks_.reset(new ChunkWriter(replacement_->path(), replacement_->made(), names,
                                  static_cast<size_t>(window_.ny),
                                  static_cast<size_t>(window_.nx)));
  } catch (const std::runtime_error &failure) {
    chunk_fail(failure);
  }
#endif
}

void CfOutput::write_field(const FieldGrid &grid, int input) {
  const long long step = fields_written_ / input_count_;
  if (input != fields_written_ % input_count_ || step >= window_.steps)
    std::abort(); // the driver hands the fields over in the order of the time axis
  auto copy_window = [&](float *out) {
    walk_window(grid, window_, [&](const WindowRow &row) {
      if (row.step == 1) { // whole rows, the common case, at once
        std::memcpy(out, row.first, sizeof(float) * static_cast<size_t>(row.count));
        out += row.count;
        return;
      }
      for (int k = 0; k < row.count; ++k)
        *out++ = row[k];
    });
  };
#if SEASLAB_DIRECT_CHUNKS
  if (chunks_) {
    try {
      copy_window(chunks_->field());
      chunks_->write(input, step);
    } catch (const std::runtime_error &failure) {
      chunk_fail(failure);
    }
    ++fields_written_;
    return;
  }
#endif
  copy_window(values_.data());
  errno = 0;
  size_t start[3] = {static_cast<size_t>(step), 0, 0};
  size_t count[3] = {1, static_cast<size_t>(window_.ny), static_cast<size_t>(window_.nx)};
  check(
      nc_put_vara_float(ncid_, var_ids_[static_cast<size_t>(input)], start, count, values_.data()));
  ++fields_written_;
}

void CfOutput::commit() {
#if SEASLAB_DIRECT_CHUNKS
  if (chunks_) {
    try {
      chunks_->close();
    } catch (const std::runtime_error &failure) {
      chunk_fail(failure);
    }
    chunks_.reset();
  }
#endif
  if (open_) {
    open_ = false;
    errno = 0;
    check(nc_close(ncid_));
  }
#if !SEASLAB_HAVE_PROC
  // A library that opened another file by the temporary's name (swapped and put back
  // meanwhile) wrote there, and left the file made empty.
  replacement_->check_named_temporary(true);
#endif
  replacement_->commit();
}
