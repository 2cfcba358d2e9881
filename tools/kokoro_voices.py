#!/usr/bin/python3
"""Writes the Kokoro voices of an npm voice package as voice JSON files.

Each voice of the package is a raw little-endian float32 file of 510 style vectors of 256
values; vector i serves inputs of i + 1 phoneme ids. The JSON written for a voice is an object
whose decimal keys "1" ... "510" hold those vectors, the layout the engine reads a voice file in
(the vector under the key equal to the phoneme count, else under the largest smaller key).

usage: /usr/bin/python3 tools/kokoro_voices.py <package voices folder> <output folder>
"""
import json
import os
import struct
import sys

VECTORS = 510
WIDTH = 256


def convert(source, destination):
    with open(source, "rb") as handle:
        raw = handle.read()
    if len(raw) != VECTORS * WIDTH * 4:
        raise SystemExit(f"{source}: {len(raw)} bytes, expected {VECTORS * WIDTH * 4}")
    values = struct.unpack(f"<{VECTORS * WIDTH}f", raw)
    voice = {str(i + 1): [float(v) for v in values[i * WIDTH:(i + 1) * WIDTH]] for i in range(VECTORS)}
    # A name of this process's own: two set-ups that run at once (two checkouts testing side by
    # side) write the same shared cache, and one would move the other's file away.
    temporary = "%s.%d.tmp" % (destination, os.getpid())
    with open(temporary, "w") as handle:
        # repr of a Python float is the shortest text that reads back as the same double,
        # and every value came from a float32, so the engine reads back the exact float.
        json.dump(voice, handle, separators=(",", ":"))
    os.replace(temporary, destination)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    source_folder, output_folder = sys.argv[1], sys.argv[2]
    os.makedirs(output_folder, exist_ok=True)
    names = sorted(n for n in os.listdir(source_folder) if n.endswith(".bin"))
    if not names:
        raise SystemExit(f"{source_folder}: no voice files")
    for name in names:
        convert(os.path.join(source_folder, name), os.path.join(output_folder, name[:-4] + ".json"))
    print(f"wrote {len(names)} voices to {output_folder}")


if __name__ == "__main__":
    main()
