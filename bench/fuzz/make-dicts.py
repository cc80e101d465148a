"""Writes <target>.dict for the JSON fuzz harnesses from their seed corpora: every object key
and every short string word found in the seeds' JSON texts, quoted as libFuzzer dictionary
entries, plus the JSON punctuation the decoders care about."""

import json
import pathlib
import sys

# Harness -> bytes to skip before the JSON text (the selector byte of the selector harnesses).
TARGETS = {
    "control_packet": 0,
    "relay_message": 0,
    "pairing": 1,
    "video_marker": 1,
    "peer_messages": 1,
}
PUNCTUATION = ['{"', '":', '","', '"}', "[]", "{}", "null", "true", "false", "-0.0", "1e308", "18446744073709551615"]


def collect(value, words):
    if isinstance(value, dict):
        for key, item in value.items():
            words.add(key)
            collect(item, words)
    elif isinstance(value, list):
        for item in value:
            collect(item, words)
    elif isinstance(value, str) and 0 < len(value) <= 40:
        words.add(value)


def json_values(text):
    decoder = json.JSONDecoder()
    at = text.find("{")
    while at != -1:
        try:
            value, end = decoder.raw_decode(text, at)
            yield value
            at = text.find("{", end)
        except ValueError:
            at = text.find("{", at + 1)


def entry(word):
    escaped = "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02X" % ord(c)
                      for c in word if ord(c) < 256)
    return '"%s"' % escaped


def main(folder):
    folder = pathlib.Path(folder)
    for target, skip in TARGETS.items():
        words = set()
        for path in sorted((folder / "corpus" / target).glob("*")):
            text = path.read_bytes()[skip:].decode("utf-8", "replace")
            for value in json_values(text):
                collect(value, words)
        lines = ["# Keys and words of the %s seeds (bench/fuzz/make-dicts.py writes this file)." % target]
        lines += [entry('"%s"' % w) for w in sorted(words) if w.isprintable() and w.isascii()]
        lines += [entry(p) for p in PUNCTUATION]
        (folder / (target + ".dict")).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
