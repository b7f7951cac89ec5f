#!/usr/bin/python3
"""Opens seaslab's netCDF output with xarray's CF decoding, as a researcher would.

    cf_check.py fields FILE.nc DATA.dat ORDER VAR,VAR,... DATE,DATE,... LON0,DLON,NX LAT0,DLAT,NY
        ORDER is the data file's byte order, "little" or "big" (that of the host that wrote
        it; this script may run on another); the decoded times are the dates given (YYYY-MM-DD), lon and lat the cell centres
        given, and every variable, time step by time step, holds the very floats of the
        GrADS data file written with the same options (fields in time, then variable order);
        decoded, missing points are NaN and only they.
    cf_check.py december1982 SAMPLE.nc FILE.nc SOURCE.cdf
        FILE.nc (seaslab -y 82,82 -m 12,12 of the sample uwnd file) holds at each ocean point
        the FNOC zonal wind of December 1982 minus the mean of the source's Decembers, at
        the nearest FNOC cell, to the packing step; the source is matched by its own dates.

    cf_check.py cf FILE.nc...
        The CF-1.8 rules that seaslab's files meet, as a CF checker tests them: every units
        attribute parses with UDUNITS-2 (its own library, through ctypes) and suits the
        standard name; standard names, calendars, axes, bounds, climatological time and
        cell methods are CF's; a reference time in year 0 comes with a calendar that has
        one. Prints each error and warning; none is the pass.

Prints one line; exit status 0 when all holds, 1 when not, 77 when xarray is missing.
"""
import sys

try:
    import numpy as np
    import xarray as xr
except ImportError as missing:
    print("skip: %s (apt-get install python3-xarray)" % missing)
    sys.exit(77)

MISSING_BITS = 0xD01502F9


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def axis(text):
    first, step, count = text.split(",")
    return float(first) + float(step) * np.arange(int(count))


def fields(nc, dat, order, names, dates, lon, lat):
    names = names.split(",")
    dates = dates.split(",")
    lon, lat = axis(lon), axis(lat)
    with xr.open_dataset(nc) as ds:
        # numpy's datetime64 or, for a climatology in year 0, cftime's dates: both print
        # the date first.
        seen = [str(t)[:10] for t in ds.time.values]
        if seen != dates:
            fail("times %s, expected %s" % (seen, dates))
        if not np.array_equal(ds.lon.values, lon) or not np.array_equal(ds.lat.values, lat):
            fail("coordinates %s / %s, expected %s / %s" % (ds.lon.values[:4], ds.lat.values[:4],
                                                           lon[:4], lat[:4]))
        bounds = ds[ds.lon.attrs["bounds"]].values
        if not np.array_equal(bounds, np.stack([lon - 0.5, lon + 0.5], axis=1)):
            fail("longitude bounds are not the cells' edges")
        decoded = np.stack([ds[n].values for n in names], axis=1)
    if order not in ("little", "big"):
        sys.exit(__doc__)
    # The words are taken in the file's order and turned into this host's bit for bit.
    words = np.fromfile(dat, dtype="<u4" if order == "little" else ">u4").astype(np.uint32)
    raw = words.view(np.float32).reshape(len(dates), len(names), len(lat), len(lon))
    with xr.open_dataset(nc, mask_and_scale=False) as ds:
        stored = np.stack([ds[n].values for n in names], axis=1)
        fill = np.float32(ds[names[0]].attrs["_FillValue"]).view(np.uint32)
    if fill != MISSING_BITS:
        fail("_FillValue bits %08X" % fill)
    if not np.array_equal(stored.view(np.uint32), raw.view(np.uint32)):
        fail("stored floats differ from the data file's")
    land = raw.view(np.uint32) == MISSING_BITS
    if not np.array_equal(np.isnan(decoded), land):
        fail("decoded NaN where the data file has no missing value, or the other way")
    if not np.array_equal(decoded[~land].view(np.uint32), raw[~land].view(np.uint32)):
        fail("decoded values differ from the data file's")
    print("ok: %d steps x %d variables x %d x %d" % (len(dates), len(names), len(lat), len(lon)))


def december1982(sample, nc, source):
    with xr.open_dataset(sample, decode_cf=False) as s:
        years = s.sizes.get("year", 0)
    if years < 1992 - 1945 + 1:
        print("skip: the sample holds %d years from 1945, the FNOC winds run to 1992" % years)
        sys.exit(77)
    with xr.open_dataset(source) as src:
        u = src.UWND
        time = u.dims[0]
        months = u[time].dt
        december = u.isel({time: (months.month == 12).values})
        if december.sizes[time] == 0 or (december[time].dt.year == 1982).sum() != 1:
            fail("no December 1982 in the source")
        expected = (december.isel({time: (december[time].dt.year == 1982).values})[0] -
                    december.mean(time)).values
        src_lon = u[u.dims[2]].values
        src_lat = u[u.dims[1]].values
    with xr.open_dataset(nc) as ds:
        stamps = [str(t)[:7] for t in ds.time.values.astype("datetime64[M]")]
        if stamps != ["1982-12"]:
            fail("times %s, expected 1982-12" % stamps)
        fields = [v for v in ds.data_vars.values() if v.dims == ("time", "lat", "lon")]
        if len(fields) != 1:
            fail("%d fields, expected one" % len(fields))
        field = fields[0].values[0]
        lon, lat = ds.lon.values, ds.lat.values
    # The nearest source cell by the source's own coordinates, longitudes around the globe.
    dlon = np.abs((lon[:, None] - src_lon[None, :] + 180) % 360 - 180)
    ilon = dlon.argmin(axis=1)
    jlat = np.abs(lat[:, None] - src_lat[None, :]).argmin(axis=1)
    want = expected[np.ix_(jlat, ilon)]
    ocean = ~np.isnan(field)
    if ocean.sum() != 42164:
        fail("%d ocean points, expected 42164" % ocean.sum())
    worst = np.abs(field[ocean] - want[ocean]).max()
    if worst > 0.0005 + 1e-5:
        fail("December 1982 differs from the source by up to %g m/s" % worst)
    print("ok: December 1982, %d ocean points within %g m/s" % (ocean.sum(), worst))


# The standard names seaslab writes, with their canonical units in CF's table.
CANONICAL_UNITS = {
    "time": None,  # a reference time, checked apart
    "latitude": "degrees_north",
    "longitude": "degrees_east",
    "sea_surface_temperature": "K",
    "air_temperature": "K",
    "air_pressure_at_mean_sea_level": "Pa",
    "eastward_wind": "m s-1",
    "northward_wind": "m s-1",
    "wind_speed": "m s-1",
    "specific_humidity": "1",
}
CALENDARS = ("standard", "gregorian", "proleptic_gregorian", "noleap", "365_day", "all_leap",
             "366_day", "360_day", "julian", "none")
CELL_METHODS = ("point", "sum", "maximum", "median", "mid_range", "minimum", "mean", "mode",
                "range", "standard_deviation", "variance")


class Udunits:
    XML = "/usr/share/xml/udunits/udunits2.xml"

    def __init__(self):
        import ctypes
        self.lib = ctypes.CDLL("libudunits2.so.0")
        self.lib.ut_read_xml.restype = ctypes.c_void_p
        self.lib.ut_read_xml.argtypes = [ctypes.c_char_p]
        self.lib.ut_parse.restype = ctypes.c_void_p
        self.lib.ut_parse.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.ut_are_convertible.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.lib.ut_free.argtypes = [ctypes.c_void_p]
        self.lib.ut_set_error_message_handler.argtypes = [ctypes.c_void_p]
        self.lib.ut_set_error_message_handler(ctypes.cast(self.lib.ut_ignore, ctypes.c_void_p))
        self.system = self.lib.ut_read_xml(self.XML.encode())
        if not self.system:
            raise OSError("cannot read " + self.XML)

    def parse(self, text):
        return self.lib.ut_parse(self.system, text.encode("ascii", "replace"), 0)

    def convertible(self, a, b):
        ua, ub = self.parse(a), self.parse(b)
        try:
            return bool(ua and ub and self.lib.ut_are_convertible(ua, ub))
        finally:
            for u in (ua, ub):
                if u:
                    self.lib.ut_free(u)


def cf(paths):
    import re
    import netCDF4
    try:
        units = Udunits()
    except OSError as missing:
        print("skip: UDUNITS-2: %s (apt-get install libudunits2-dev)" % missing)
        sys.exit(77)
    found = []
    for path in paths:
        def say(kind, where, why):
            found.append("%s: %s: %s: %s" % (kind, path, where, why))
        with netCDF4.Dataset(path) as ds:
            if getattr(ds, "Conventions", None) != "CF-1.8":
                say("ERROR", "global", "Conventions is not CF-1.8")
            for name, var in ds.variables.items():
                attrs = var.ncattrs()
                unit = var.getncattr("units") if "units" in attrs else None
                if unit is not None:
                    parsed = units.parse(unit)
                    if not parsed:
                        say("ERROR", name, "invalid units %r" % unit)
                    else:
                        units.lib.ut_free(parsed)
                standard = var.getncattr("standard_name") if "standard_name" in attrs else None
                if standard is not None:
                    if standard not in CANONICAL_UNITS:
                        say("ERROR", name, "standard_name %r is none this checker knows" % standard)
                    elif CANONICAL_UNITS[standard] and not (
                            unit and units.convertible(unit, CANONICAL_UNITS[standard])):
                        say("ERROR", name, "units %r do not suit %s" % (unit, standard))
                if "_FillValue" in attrs and var.getncattr("_FillValue").dtype != var.dtype:
                    say("ERROR", name, "_FillValue of another type than the variable")
                if "missing_value" in attrs and var.getncattr("missing_value").dtype != var.dtype:
                    say("ERROR", name, "missing_value of another type than the variable")
                if "axis" in attrs and var.getncattr("axis") not in ("X", "Y", "Z", "T"):
                    say("ERROR", name, "axis %r" % var.getncattr("axis"))
                if "long_name" not in attrs and standard is None and var.dimensions[-1:] != ("bnds",):
                    say("WARN", name, "neither long_name nor standard_name")
                if var.dimensions == (name,):  # a coordinate variable
                    values = var[:]
                    if len(values) > 1 and not (np.all(np.diff(values) > 0) or
                                                np.all(np.diff(values) < 0)):
                        say("ERROR", name, "coordinate values are not monotonic")
                    for kind in ("bounds", "climatology"):
                        if kind not in attrs:
                            continue
                        other = var.getncattr(kind)
                        if other not in ds.variables:
                            say("ERROR", name, "%s variable %r does not exist" % (kind, other))
                        elif ds[other].dimensions[:1] != (name,) or ds[other].shape[1:] != (2,):
                            say("ERROR", name, "%s variable %r is not (%s, 2)" % (kind, other, name))
                    if "bounds" in attrs and "climatology" in attrs:
                        say("ERROR", name, "a climatological time has no bounds attribute")
                    if unit and " since " in unit:
                        calendar = var.getncattr("calendar") if "calendar" in attrs else "standard"
                        if calendar not in CALENDARS:
                            say("ERROR", name, "calendar %r" % calendar)
                        reference = unit.split(" since ", 1)[1].strip()
                        if re.match(r"^0+-", reference) and calendar in ("standard", "gregorian",
                                                                        "julian"):
                            say("ERROR", name, "year 0 does not exist in the %s calendar" % calendar)
                if "cell_methods" in attrs:
                    words = var.getncattr("cell_methods").split()
                    names = [w[:-1] for w in words if w.endswith(":")]
                    if not names:
                        say("ERROR", name, "cell_methods without a name")
                    for w in names:
                        if w not in var.dimensions and w not in ("area",):
                            say("ERROR", name, "cell_methods name %r is no dimension" % w)
                    methods = [w for w in words if not w.endswith(":")]
                    if any(m not in CELL_METHODS + ("within", "over", "years", "days")
                           for m in methods):
                        say("ERROR", name, "cell_methods %r" % var.getncattr("cell_methods"))
                    climatological = any("climatology" in ds[d].ncattrs()
                                         for d in var.dimensions if d in ds.variables)
                    if climatological and ("within" not in methods or "over" not in methods):
                        say("ERROR", name, "a climatology's cell_methods need within and over")
    for line in found:
        print(line)
    if found:
        print("FAIL: %d errors and warnings" % len(found))
        sys.exit(1)
    print("ok: %d files, no error or warning" % len(paths))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "cf":
        cf(sys.argv[2:])
    elif len(sys.argv) == 9 and sys.argv[1] == "fields":
        fields(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "december1982":
        december1982(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
