#!/usr/bin/python3
"""What a researcher would write instead of seaslab: netCDF4 + numpy.

    peer.py [-a] [-m m1,m2] [-y y1,y2] -o out.dat file.nc ...

Whole grid, no swap; the same data file as seaslab with the same options.
"""
import argparse

import netCDF4
import numpy as np

MISSING = np.float32(-1.0e10)


def pair(text):
    first, second = (int(v) for v in text.split(","))
    return first, second


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-a", action="store_true")
    parser.add_argument("-m", type=pair, default=(1, 12))
    parser.add_argument("-y", type=pair, default=(0, 0))
    parser.add_argument("-o", default="osma.dat")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    inputs = []
    for name in args.files:
        ds = netCDF4.Dataset(name)
        ds.set_auto_maskandscale(False)
        lon = ds["lon"][:42164].astype(np.intp) - 1
        lat = ds["lat"][:42164].astype(np.intp) - 1
        var = ds["clm" if args.y == (0, 0) else "anom"]
        scale = np.float32(var.getncattr("scale_factor"))
        offset = np.float32(var.getncattr("add_offset"))
        inputs.append((ds, lat, lon, var, scale, offset))

    grid = np.empty((180, 360), dtype=np.float32)
    with open(args.o, "wb") as out:
        for year in range(args.y[0], args.y[1] + 1):
            for month in range(args.m[0], args.m[1] + 1):
                for ds, lat, lon, var, scale, offset in inputs:
                    if year == 0:
                        packed = var[month - 1, :42164]
                    else:
                        packed = var[year - 45, month - 1, :42164]
                    grid.fill(MISSING)
                    grid[lat, lon] = packed.astype(np.float32) * scale + offset
                    if args.a:
                        out.write("".join("%10.3e\n" % v for v in grid.ravel().tolist()).encode())
                    else:
                        grid.tofile(out)


if __name__ == "__main__":
    main()
