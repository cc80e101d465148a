"""Whether the monitors of an xwd grab of the root window are dark.

    dark_screen.py [--bright-percent P] GRAB.xwd BAND WxH+X+Y...

Reads every pixel of each monitor's rectangle (in the grab's pixels) except the rows within BAND
of the monitor's middle, where a cover writes its words, and prints "dark" when none has a luma
(BT.601) above 8; else "bright N of M, first at X,Y rgb R,G,B". With --bright-percent the middle
rows count too, as a share of the whole screen (every monitor's pixels): more than P % bright
pixels print "bright S % of the screen" instead of "dark".
"""
import argparse
import re
import struct
import sys

import numpy

LIMIT = 8


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    colours = fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit("only 24 or 32 bits a pixel are read, not %d" % bits_per_pixel)
    start = header_size + 12 * colours
    size = bits_per_pixel // 8
    lines = numpy.frombuffer(data, dtype=numpy.uint8, count=height * bytes_per_line, offset=start)
    pixels = lines.reshape(height, bytes_per_line)[:, :width * size].reshape(height, width, size).astype(numpy.uint32)
    order = range(size) if byte_order == 0 else reversed(range(size))
    rows = sum(pixels[:, :, i] << (8 * k) for k, i in enumerate(order))

    def channel(mask):
        shift = (mask & -mask).bit_length() - 1
        return ((rows & mask) >> shift).astype(numpy.float64) * 255.0 / (mask >> shift)

    return [channel(mask) for mask in masks]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bright-percent", type=float)
    parser.add_argument("grab")
    parser.add_argument("band", type=int)
    parser.add_argument("rects", nargs="+")
    arguments = parser.parse_args()
    red, green, blue = read_xwd(arguments.grab)
    band = arguments.band
    luma = 0.299 * red + 0.587 * green + 0.114 * blue
    checked = numpy.zeros(luma.shape, dtype=bool)
    for rect in arguments.rects:
        w, h, x, y = map(int, re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", rect).groups())
        checked[y:y + h, x:x + w] = True
    if arguments.bright_percent is not None:
        share = 100.0 * float((checked & (luma > LIMIT)).sum()) / float(checked.sum())
        if share > arguments.bright_percent:
            print("bright %.2f %% of the screen" % share)
            return
    for rect in arguments.rects:
        w, h, x, y = map(int, re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", rect).groups())
        middle = y + h // 2
        checked[max(y, middle - band):min(y + h, middle + band), x:x + w] = False
    bright = checked & (luma > LIMIT)
    count = int(bright.sum())
    if count == 0:
        print("dark")
        return
    y, x = (int(v[0]) for v in numpy.nonzero(bright))
    print("bright %d of %d, first at %d,%d rgb %d,%d,%d" % (count, int(checked.sum()), x, y, red[y, x], green[y, x],
                                                            blue[y, x]))


main()
