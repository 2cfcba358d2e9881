#!/usr/bin/python3
"""MP3 test files made with the system's libsndfile (through ctypes): a stream written to a pipe,
as an encoder streaming its output writes it, has no Xing or LAME header, so a reader learns its
length only by scanning it; a file written to disk has the header with the exact length.

Run from the repository root to rewrite the test fixtures:  /usr/bin/python3 tools/mp3_stream.py
Deterministic: the same samples give the same bytes."""

import ctypes
import ctypes.util
import math
import os
import struct
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "Tests", "Platform", "Audio", "Fixtures")

SFM_WRITE = 0x20
SF_FORMAT_MPEG_LAYER_III = 0x230000 | 0x0082
SFC_SET_BITRATE_MODE = 0x1305
SF_BITRATE_MODE_VARIABLE = 1


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


def _library():
    lib = ctypes.CDLL(ctypes.util.find_library("sndfile") or "libsndfile.so.1")
    lib.sf_open_fd.restype = ctypes.c_void_p
    lib.sf_open_fd.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(SfInfo), ctypes.c_int]
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    lib.sf_command.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.sf_writef_float.restype = ctypes.c_int64
    lib.sf_writef_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int64]
    lib.sf_close.argtypes = [ctypes.c_void_p]
    lib.sf_strerror.restype = ctypes.c_char_p
    lib.sf_strerror.argtypes = [ctypes.c_void_p]
    return lib


def _encode(open_file, frames, rate, channels):
    lib = _library()
    info = SfInfo(0, rate, channels, SF_FORMAT_MPEG_LAYER_III, 0, 0)
    handle = open_file(lib, info)
    if not handle:
        raise RuntimeError(lib.sf_strerror(None).decode())
    mode = ctypes.c_int(SF_BITRATE_MODE_VARIABLE)
    lib.sf_command(handle, SFC_SET_BITRATE_MODE, ctypes.byref(mode), ctypes.sizeof(mode))
    samples = [s for frame in frames for s in frame]
    data = (ctypes.c_float * len(samples))(*samples)
    if lib.sf_writef_float(handle, data, len(frames)) != len(frames):
        raise RuntimeError(lib.sf_strerror(handle).decode())
    lib.sf_close(handle)


def streamed(frames, rate, channels):
    """The bytes an encoder writing to a pipe gives: no header with the length."""
    read_end, write_end = os.pipe()
    chunks = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(read_end, 65536), b"")))
    reader.start()
    try:
        _encode(lambda lib, info: lib.sf_open_fd(write_end, SFM_WRITE, ctypes.byref(info), 1), frames, rate, channels)
    finally:
        reader.join()
        os.close(read_end)
    return b"".join(chunks)


def with_header(frames, rate, channels):
    """The bytes of a file written to disk: its first frame holds the exact length."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "out.mp3")
        _encode(lambda lib, info: lib.sf_open(path.encode(), SFM_WRITE, ctypes.byref(info)), frames, rate, channels)
        with open(path, "rb") as f:
            return f.read()


def loud_then_quiet(rate, channels):
    """One second: a tenth of loud noise, silence, and a 1 kHz tone in the last tenth. The first
    frames take the highest bitrate, so a length guessed from them is a fraction of the
    stream's, and the guess ends long before the tone."""
    state = 12345
    frames = []
    for i in range(rate):
        if i < rate // 10:
            values = []
            for _ in range(channels):
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                values.append(0.9 * (state / 0x3FFFFFFF - 1))
            frames.append(values)
        elif i >= rate - rate // 10:
            frames.append([0.5 * math.sin(2 * math.pi * 1000 * i / rate)] * channels)
        else:
            frames.append([0.0] * channels)
    return frames


def main():
    os.makedirs(FIXTURES, exist_ok=True)
    for name, data in [
        ("streamed-mono-16k.mp3", streamed(loud_then_quiet(16000, 1), 16000, 1)),
        ("streamed-stereo-44k.mp3", streamed(loud_then_quiet(44100, 2), 44100, 2)),
        ("with-header-mono-16k.mp3", with_header(loud_then_quiet(16000, 1), 16000, 1)),
    ]:
        with open(os.path.join(FIXTURES, name), "wb") as f:
            f.write(data)
        print(name, len(data), "bytes")


if __name__ == "__main__":
    main()
