#!/usr/bin/python3
"""Reads a WAV file with Python's wave module and prints one JSON object: its rate, channels,
frame count, peak sample and the dominant frequency of its first channel (numpy FFT, Hann window).
A file that does not exist (a recorder that never received a frame writes none) is silence:
{"missing": true, "frames": 0, "peak": 0}.

    wav_tone.py FILE
"""

import json
import os
import sys
import wave

import numpy


def main():
    if not os.path.exists(sys.argv[1]):
        print(json.dumps({"missing": True, "frames": 0, "peak": 0}))
        return
    with wave.open(sys.argv[1]) as w:
        rate, channels, frames, width = w.getframerate(), w.getnchannels(), w.getnframes(), w.getsampwidth()
        data = w.readframes(frames)
    result = {"rate": rate, "channels": channels, "frames": frames, "width": width, "peak": 0, "dominantHz": None}
    if frames and width == 2:
        samples = numpy.frombuffer(data, dtype="<i2").reshape(-1, channels)[:, 0].astype(float)
        result["peak"] = int(numpy.abs(samples).max())
        spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
        spectrum[0] = 0
        result["dominantHz"] = float(numpy.argmax(spectrum) * rate / len(samples))
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
