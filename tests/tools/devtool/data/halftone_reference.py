#!/usr/bin/python3
"""An independent reference for the halftone art, written from the drawing rules alone.

dots:  from the two grey layers (PGM) and the frame's parameters, computes the dot list and
       compares it with the tool's JSON lines (centres and radii within 1e-9, same groups).
glow:  re-derives a scene's dithered glow from the 8 x 8 ordered-dither table and checks the
       tool's bone layer against it.
Prints "ok" and exits 0 on agreement; otherwise prints what differs and exits 1.
"""
import argparse
import json
import sys

import numpy as np

# Ripple constants of a phone tap.
TAP = dict(strength=1.1, speed=220.0, width=16.0, life=0.9, ember=0.9, push=4.0)
BAYER = np.array([
    [0, 32, 8, 40, 2, 34, 10, 42],
    [48, 16, 56, 24, 50, 18, 58, 26],
    [12, 44, 4, 36, 14, 46, 6, 38],
    [60, 28, 52, 20, 62, 30, 54, 22],
    [3, 35, 11, 43, 1, 33, 9, 41],
    [51, 19, 59, 27, 49, 17, 57, 25],
    [15, 47, 7, 39, 13, 45, 5, 37],
    [63, 31, 55, 23, 61, 29, 53, 21]], dtype=np.float64)


def read_pgm(path):
    with open(path, 'rb') as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b'P5' and parts[3] == b'255', path
    w, h = int(parts[1]), int(parts[2])
    pixels = np.frombuffer(parts[4][:w * h], dtype=np.uint8)
    return pixels.reshape(h, w)


def reference_dots(bone, ember, cell, dot_scale, dust, time, now, ripples):
    cell = max(cell, 2.0)
    rows, cols = bone.shape
    y, x = np.mgrid[0:rows, 0:cols]
    cx = cell * (x + 0.5)
    cy = cell * (y + 0.5)
    b = bone.astype(np.float64) / 255.0
    e = ember.astype(np.float64) / 255.0
    if dust > 0:
        dark = b < 0.03
        with np.errstate(over='ignore'):
            h = x.astype(np.uint32) * np.uint32(374761393) + y.astype(np.uint32) * np.uint32(668265263)
            h = h ^ (h >> np.uint32(13))
            h = h * np.uint32(1274126177)
            h = h ^ (h >> np.uint32(16))
        v = (h % np.uint32(10000)).astype(np.float64) / 10000.0
        i = (y * cols + x).astype(np.float64)
        lit = (np.sin(time * 1.7 + i * 0.7) * 0.45 + 0.55) * (v * 0.6 / dust + 0.4) * 0.09
        b = np.where(dark, np.where(v < dust, lit, 0.0), b)
    ox = np.zeros_like(b)
    oy = np.zeros_like(b)
    for (rx, ry, date, r) in ripples:
        age = now - date
        if not (0 <= age < r['life']):
            continue
        dx = cx - rx
        dy = cy - ry
        d = np.maximum(np.sqrt(dx * dx + dy * dy), 0.001)
        k = (d - age * r['speed']) / r['width']
        a = r['strength'] * np.exp(-k * k) * (1 - age / r['life'])
        on = a > 0.02
        b = np.where(on, b + np.where(b > 0.05, 0.4, 0.26) * a, b)
        e = np.where(on, e + a * r['ember'], e)
        ox = np.where(on, ox + dx / d * a * r['push'], ox)
        oy = np.where(on, oy + dy / d * a * r['push'], oy)
    level = np.where((e > 0.05) & (e * 0.62 >= b), e * 0.62, b)
    level = np.minimum(level, 1.0)
    radius = cell * 0.5 * dot_scale * np.sqrt(level)
    show = radius >= 0.38
    group = np.where(e > 0.5, 'hot', np.where(e > 0.18, 'mid', 'low'))
    return [(cx[j, i] + ox[j, i], cy[j, i] + oy[j, i], radius[j, i], group[j, i])
            for j, i in zip(*np.nonzero(show))]


def check_dots(args):
    bone = read_pgm(args.bone)
    ember = read_pgm(args.ember)
    ripples = []
    for text in args.ripple or []:
        rx, ry, age = (float(t) for t in text.split(','))
        ripples.append((rx, ry, -age, TAP))
    want = reference_dots(bone, ember, args.cell, args.dot_scale, args.dust, args.time, 0.0, ripples)
    got = []
    with open(args.dots) as f:
        for line in f:
            d = json.loads(line)
            got.append((d['x'], d['y'], d['r'], d['group']))
    problems = []
    if len(got) != len(want):
        problems.append(f'{len(got)} dots, the reference has {len(want)}')
    for n, (g, w) in enumerate(zip(got, want)):
        if g[3] != w[3] or any(abs(g[k] - w[k]) > 1e-9 for k in range(3)):
            problems.append(f'dot {n}: {g} != {w}')
            if len(problems) > 5:
                break
    return problems


def check_glow(args):
    bone = read_pgm(args.bone).astype(np.int32)
    rows, cols = bone.shape
    w, h = (float(t) for t in args.size.split('x'))
    pw, ph = w / cols, h / rows
    if args.scene == 'strip':
        centre, radius = (0.92 * w, 0.02 * h), 0.6 * w
        intensity = {'live': 0.5, 'calm': 0.5, 'paused': 0.26, 'attention': 0.4}[args.mood]
    else:
        centre, radius, intensity = (0.5 * w, 0.42 * h), 0.9 * w, 0.16
    t = np.floor(min((0.85 / (min(pw, ph) * 0.5 * 1.1)) ** 2, 1.0) * 255.0 + 0.5)
    i, j = np.mgrid[0:rows, 0:cols]
    dx = pw * (j + 0.5) - centre[0]
    dy = ph * (i + 0.5) - centre[1]
    f = np.maximum(0.0, 1 - np.sqrt(dx * dx + dy * dy) / radius)
    threshold = (BAYER[i % 8, j % 8] + 0.5) / 64.0
    lit = threshold < intensity * f
    problems = []
    free = np.ones_like(lit)
    if args.scene == 'strip':
        # The headline corner is cleared after the glow.
        top = pw * np.floor(0.6 * h / pw)
        right = pw * np.ceil(0.76 * w / pw)
        corner = (pw * (j + 1) <= right) & (ph * i >= top)
        free = ~corner
        if np.any(bone[corner & lit] != 0):
            problems.append('the headline corner is not clear')
        # Away from the line, a pixel is the glow's or black.
        line = (np.abs(ph * (i + 0.5) - 0.42 * h) <= 16)
        quiet = free & ~line
        if np.any(bone[quiet & lit] != t):
            problems.append(f'lit pixels away from the line are not {t}')
        if np.any(bone[quiet & ~lit] != 0):
            problems.append('unlit pixels away from the line are not black')
    else:
        # The glow is drawn last: a lit pixel holds at least t.
        low = lit & (bone < t)
        if np.any(low):
            problems.append(f'{int(low.sum())} lit pixels below {t}')
    if not np.any(lit):
        problems.append('the glow lights nothing')
    return problems


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='mode', required=True)
    d = sub.add_parser('dots')
    d.add_argument('--bone', required=True)
    d.add_argument('--ember', required=True)
    d.add_argument('--dots', required=True)
    d.add_argument('--cell', type=float, default=2.0)
    d.add_argument('--dot-scale', type=float, default=1.1)
    d.add_argument('--dust', type=float, default=0.0)
    d.add_argument('--time', type=float, default=0.0)
    d.add_argument('--ripple', action='append')
    g = sub.add_parser('glow')
    g.add_argument('--bone', required=True)
    g.add_argument('--scene', choices=['strip', 'rail'], required=True)
    g.add_argument('--mood', default='calm')
    g.add_argument('--size', default='360x96')
    args = parser.parse_args()
    problems = check_dots(args) if args.mode == 'dots' else check_glow(args)
    if problems:
        print('\n'.join(problems))
        return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
