"""A full screen of dense text scrolling 3 px per redraw, 60 redraws a second: the "moving"
content of the CPU benchmark. The page (two screens tall) is drawn once into shared memory and
each redraw is one MIT-SHM put of a screenful of it at the next offset, so the display server
copies one frame per redraw and the painter itself costs next to nothing; a toolkit window
sending the picture through the X connection redrew a 3840x2160 screen only 24-31 times a second.
Usage: scrolling_page.py WIDTH HEIGHT [REDRAWS_PER_SECOND]; prints the redraws of each second
to standard error when MORLANE_PAGE_RATE is set."""
import ctypes
import ctypes.util
import os
import random
import sys
import time

import cairo

width, height = int(sys.argv[1]), int(sys.argv[2])
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
xext = ctypes.CDLL(ctypes.util.find_library("Xext"))
libc = ctypes.CDLL(None, use_errno=True)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("functions", ctypes.c_void_p * 6)]


class SegmentInfo(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int), ("shmaddr", ctypes.c_void_p),
                ("readOnly", ctypes.c_int)]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XRootWindow.restype = ctypes.c_ulong
x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDefaultVisual.restype = ctypes.c_void_p
x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDefaultGC.restype = ctypes.c_void_p
x11.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xext.XShmQueryExtension.argtypes = [ctypes.c_void_p]
xext.XShmCreateImage.restype = ctypes.POINTER(XImage)
xext.XShmCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_void_p,
                                 ctypes.POINTER(SegmentInfo), ctypes.c_uint, ctypes.c_uint]
xext.XShmAttach.argtypes = [ctypes.c_void_p, ctypes.POINTER(SegmentInfo)]
xext.XShmPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.POINTER(XImage), ctypes.c_int,
                              ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

IPC_PRIVATE, IPC_CREAT, IPC_RMID, Z_PIXMAP = 0, 0o1000, 0, 2

display = x11.XOpenDisplay(None)
if not display or not xext.XShmQueryExtension(display):
    raise SystemExit("no X display with MIT-SHM")
screen = x11.XDefaultScreen(display)
segment = SegmentInfo()
image = xext.XShmCreateImage(display, x11.XDefaultVisual(display, screen), 24, Z_PIXMAP, None,
                             ctypes.byref(segment), width, 2 * height)
if not image:
    raise SystemExit("XShmCreateImage failed")
stride = image.contents.bytes_per_line
size = stride * 2 * height
segment.shmid = libc.shmget(IPC_PRIVATE, size, IPC_CREAT | 0o600)
if segment.shmid < 0:
    raise SystemExit("shmget: " + os.strerror(ctypes.get_errno()))
segment.shmaddr = libc.shmat(segment.shmid, None, 0)
image.contents.data = segment.shmaddr
segment.readOnly = 1
xext.XShmAttach(display, ctypes.byref(segment))
x11.XSync(display, 0)
libc.shmctl(segment.shmid, IPC_RMID, None)  # gone once both sides detach

# The page: the same words, font and spacing at every screen size.
page = cairo.ImageSurface.create_for_data((ctypes.c_char * size).from_address(segment.shmaddr), cairo.FORMAT_RGB24,
                                          width, 2 * height, stride)
cr = cairo.Context(page)
cr.set_source_rgb(1, 1, 1)
cr.paint()
cr.set_source_rgb(0.1, 0.1, 0.1)
cr.select_font_face("DejaVu Sans Mono")
cr.set_font_size(13)
words = random.Random(7).choices(["the", "session", "frame", "encoder", "window", "picture", "phone", "pixels",
                                  "scroll", "text", "moving", "capture", "x264", "damage"], k=40000)
line, y = [], 14
for word in words:
    line.append(word)
    if len(" ".join(line)) > 230 * width // 1920:
        cr.move_to(4, y)
        cr.show_text(" ".join(line))
        line, y = [], y + 15
        if y > 2 * height:
            break
page.flush()

window = x11.XCreateSimpleWindow(display, x11.XRootWindow(display, screen), 0, 0, width, height, 0, 0, 0)
x11.XMapRaised(display, window)
gc = x11.XDefaultGC(display, screen)
report = bool(os.environ.get("MORLANE_PAGE_RATE"))
offset, start, count, second = 0, time.monotonic(), 0, int(time.monotonic())
while True:
    xext.XShmPutImage(display, window, gc, image, 0, offset, 0, 0, width, height, 0)
    x11.XSync(display, 0)  # the server has copied it: the segment's page stays as drawn
    offset = (offset + 3) % height
    count += 1
    now = time.monotonic()
    if report and int(now) != second:
        print(count, file=sys.stderr, flush=True)
        second, count = int(now), 0
    delay = start + 1 / rate - now
    start = start + 1 / rate if delay > -0.1 else now  # fall behind by more than 0.1 s: start again
    if delay > 0:
        time.sleep(delay)
