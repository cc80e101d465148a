"""Reads the token band of a marked raw BGRA frame as a browser would, independently of the host.

usage: read_band.py FILE WIDTH HEIGHT   (HEIGHT counts the band)
Prints the token as 32 hex digits, or "bad-magic" / "bad-crc".
"""
import sys

import crcmod.predefined

path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()
assert len(data) == width * height * 4, "size mismatch"
band_top = height - 48
left = width - 84
bits = []
for i in range(200):
    # The mean green of the 2 x 2 centre of the cell: survives a lossy codec's ringing.
    top = band_top + 4 + (i // 20) * 4 + 1
    col = left + (i % 20) * 4 + 1
    total = 0
    for dy in range(2):
        for dx in range(2):
            total += data[((top + dy) * width + col + dx) * 4 + 1]
    bits.append(1 if total / 4 > 127 else 0)
payload = bytes(int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, 200, 8))
if payload[:4] != b"QBB1" or payload[4] != 1:
    print("bad-magic")
    sys.exit(0)
crc = crcmod.predefined.mkCrcFun("crc-32c")(payload[4:21])
print(payload[5:21].hex() if crc == int.from_bytes(payload[21:25], "big") else "bad-crc")
