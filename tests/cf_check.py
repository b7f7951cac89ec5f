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


def main():
    if len(sys.argv) == 9 and sys.argv[1] == "fields":
        fields(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "december1982":
        december1982(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
