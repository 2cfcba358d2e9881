#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<Target>/): small valid inputs of
each reader, shaped like the tests' fixtures, plus a few near misses. Deterministic; run with
Debian's python3 from the repository root:  /usr/bin/python3 tools/fuzz_seeds.py"""

import base64
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
SEP = b"\n@@@\n"  # fuzzsupport::partSeparator


def parts(*items):
    return SEP.join(i if isinstance(i, bytes) else i.encode() for i in items)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# --- hub listings -----------------------------------------------------------------------------
bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc"
write("HubListing", "bundle", json.dumps([
    {"type": "directory", "path": bundle},
    {"type": "file", "path": bundle + "/coremldata.bin", "size": 7},
    {"type": "file", "path": bundle + "/model.mil", "size": 7},
    {"type": "directory", "path": bundle + "/weights"},
    {"type": "file", "path": bundle + "/weights/weight.bin", "size": 7},
    {"type": "file", "path": "config.json", "size": 7},
]))
write("HubListing", "escapes", json.dumps([
    {"type": "file", "path": "../outside.json", "size": 1},
    {"type": "file", "path": "/etc/passwd.json"},
    {"type": "directory", "path": bundle + "/../.."},
    {"type": "file", "path": bundle + "/./x.bin", "size": 1},
    {"type": "file", "path": "a//b.json", "size": 1},
]))
write("HubListing", "odd", '[{"type":"file","path":"x.json","size":-5},{"type":7},{"path":"y.txt"}]')
write("HubListing", "not-a-list", '{"error":"Repository not found"}')

# --- model.json -------------------------------------------------------------------------------
write("ModelJson", "echo", json.dumps({
    "program": "fuzz.echo", "parameters": {"delay": 1},
    "description": {
        "inputs": [{"name": "x", "type": "multiArray", "dataType": "float32", "shape": [1, 4],
                    "shapeConstraint": {"type": "range", "ranges": [[1, 1], [1, 8]]}},
                   {"name": "n", "type": "int64", "optional": True}],
        "outputs": [{"name": "y", "dataType": "float16", "shape": [1, 4],
                     "shapeConstraint": {"type": "enumerated", "shapes": [[1, 4], [1, 2]]}}],
        "states": [{"name": "cache", "dataType": "float32", "shape": [2, 3]}],
        "metadata": {"author": "fuzz"}},
}, indent=2))
write("ModelJson", "bare", '{"program": "fuzz.echo"}')
write("ModelJson", "unknown-program", '{"program": "nothing.here", "parameters": []}')

# --- MIL programs -----------------------------------------------------------------------------
write("MilProgram", "elementwise", parts("""program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "8.1"}})]
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<fp32, [1, ?]> y) [flexible = bool(true)] {
            tensor<fp32, [1, 4]> two = const()[name = string("two"), val = tensor<fp32, [1, 4]>([[2, 2, 2, 2]])];
            tensor<fp32, [1, 4]> s = add(x = x, y = two)[name = string("s")];
            tensor<fp32, [1, 4]> r = relu(x = s)[name = string("r")];
            int32 axis = const()[name = string("axis"), val = int32(-1)];
            tensor<fp32, [1, ?]> j = concat(axis = axis, interleave = bool(false), values = (r, y))[name = string("j")];
            tensor<fp16, [1, ?]> h = cast(dtype = string("fp16"), x = j)[name = string("h")];
    } -> (h, r);
}
""", '{"MLModel_version": "1", "MILProgram_operations_histogram": {"Ios18.add": 1, "Ios18.relu": 1}}'))
write("MilProgram", "older-dialect", parts("""program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3400.43.1"}})]
{
    func main<ios17>(tensor<fp32, [1, 128]> cell_state, tensor<fp32, [1, 1, 128]> seq) {
            tensor<int32, [2, 2]> pads = const()[name = tensor<string, []>("pads"), val = tensor<int32, [2, 2]>([[1, 2], [3, -4]])];
            tensor<fp32, [1, 128]> p = sigmoid(x = cell_state)[name = tensor<string, []>("p")];
            tensor<fp32, [1, 128]> q = mul(x = p, y = p)[name = tensor<string, []>("q")];
    } -> (q);
}
""", ""))
write("MilProgram", "literals", parts("""program(1.3)
{
    func main<ios18>(tensor<fp16, [1, ?, 80]> mel, state<tensor<fp16, [2, 1, 64]>> cache) {
            fp16 eps = const()[name = string("eps"), val = fp16(0x1.5p-17)];
            tensor<fp32, [3]> special = const()[name = string("special"), val = tensor<fp32, [3]>([0x1p-149, -inf, 1e-05])];
            string mode = const()[name = string("mode"), val = string("a \\"quoted\\"\\\\path\\n")];
            (tensor<fp16, [1, ?, 40]> left, tensor<fp16, [1, ?, 40]> right) = split(axis = int32(2), num_splits = int32(2), x = mel)[name = string("split")];
            tensor<fp16, [2, 1, 64]> old = read_state(input = cache)[name = string("old")];
            write_state(data = old, input = cache)[name = string("store")];
    } -> (left, right);
    func second<ios18>(tensor<fp32, [1]> x) {
    } -> (x);
}
""", ""))

# --- weight blob files ------------------------------------------------------------------------
def blob_file(records):
    data = bytearray(64)
    offsets = []
    for code, payload, padding in records:
        offset = len(data)
        offsets.append(offset)
        data += struct.pack("<IIQQQ", 0xDEADBEEF, code, len(payload), offset + 64, padding) + bytes(32)
        data += payload
        data += bytes((-len(data)) % 64)
    struct.pack_into("<II", data, 0, len(records), 2)
    return bytes(data), offsets


def request(declarations):
    # 4 x (type index, dim0, dim1, offset u64): the type index follows WeightBlob.cpp's table.
    out = b""
    for type_index, d0, d1, offset in declarations:
        out += struct.pack("<BBBQ", type_index, d0, d1, offset)
    return out


floats = struct.pack("<6f", 0.5, -1.0, 2.0, 3.25, 0.0, -0.0)
halves = struct.pack("<4e", 1.0, -2.0, 0.5, 65504.0)
int8s = bytes([1, 255, 127, 128])
nibbles = bytes([0x21, 0x43])
blob, offsets = blob_file([(2, floats, 0), (1, halves, 0), (4, int8s, 0), (8, nibbles, 0)])
write("WeightBlob", "four-records", request([(0, 2, 3, offsets[0]), (1, 1, 4, offsets[1]),
                                             (3, 2, 2, offsets[2]), (9, 1, 4, offsets[3])]) + blob)
write("WeightBlob", "mismatches", request([(1, 2, 3, offsets[0]), (0, 9, 9, offsets[0]),
                                           (0, 1, 1, 12345), (0, 1, 1, offsets[1] + 8)]) + blob)
bits, bit_offsets = blob_file([(9, bytes([0b10110010]), 0), (12, bytes([0xFF, 0x01, 0x00]), 0)])
write("WeightBlob", "sub-byte", request([(11, 1, 8, bit_offsets[0]), (13, 2, 4, bit_offsets[1]),
                                         (11, 1, 3, bit_offsets[0]), (0, 0, 0, 0)]) + bits)

# --- vocabularies -----------------------------------------------------------------------------
write("Vocabulary", "ids", json.dumps({"0": "<unk>", "1": "\u2581the", "2": "s", "3": "\u2581caf\u00e9", "1024": "<blank>"}))
write("Vocabulary", "odd-keys", '{"-1": "neg", "x": "y", "99999999999999999999": "big", "4": 5}')
write("Vocabulary", "list", '["a", "b"]')

# --- tokenizer.json ---------------------------------------------------------------------------
unigram = {
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
    "model": {"type": "Unigram", "unk_id": 0,
              "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["\u2581hello", -2.0], ["lo", -3.0], ["h", -4.0], ["e", -4.0], ["l", -4.0], ["o", -4.0]]},
    "added_tokens": [{"id": 8, "content": "<|end|>", "special": True}],
}
write("TokenizerJson", "unigram", parts(json.dumps(unigram), '{"bos_token": null, "eos_token": "<|end|>"}', "hello hello<|end|>"))
bpe = {"pre_tokenizer": {"type": "WhitespaceSplit"},
       "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}}
write("TokenizerJson", "bpe", parts(json.dumps(bpe), "{}", "ab ba"))
# Normalizer chains at the lengthening bounds: ten doublings of "a" (1024 times, read) and
# eleven (refused), 64 steps (read) and 65 (refused), 64 KiB prepended (read) and one byte more.
doubling = {"type": "Replace", "pattern": {"String": "a"}, "content": "aa"}


def chained(steps):
    return json.dumps(dict(unigram, normalizer={"type": "Sequence", "normalizers": steps}))


write("TokenizerJson", "growth-1024", parts(chained([doubling] * 10), "{}", "a la"))
write("TokenizerJson", "growth-2048", parts(chained([doubling] * 11), "{}", "a"))
write("TokenizerJson", "steps-64", parts(chained([{"type": "Strip"}] * 64), "{}", " hello "))
write("TokenizerJson", "steps-65", parts(chained([{"type": "Strip"}] * 65), "{}", " hello "))
write("TokenizerJson", "prepend-64k", parts(chained([{"type": "Prepend", "prepend": "x" * 65536}]), "{}", "h"))
write("TokenizerJson", "prepend-64k-1", parts(chained([{"type": "Prepend", "prepend": "x" * 65537}]), "{}", "h"))

# --- SentencePiece models ---------------------------------------------------------------------
def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def delimited(field, payload):
    return key(field, 2) + varint(len(payload)) + payload


def piece(text, score):
    return delimited(1, text.encode()) + key(2, 5) + struct.pack("<f", score) + key(3, 0) + varint(1)


def sp_model(pieces):
    body = b"".join(delimited(1, piece(t, s)) for t, s in pieces)
    return body + delimited(2, key(1, 2) + varint(7) + b"unigram")


sp = sp_model([("<unk>", 0.0), ("<s>", 0.0), ("</s>", 0.0), ("\u2581", -1.0), ("\u2581hello", -2.0),
               ("\u2581world", -2.5), ("o", -3.0), ("l", -3.5), ("\u00e9", -4.0)])
write("SentencePiece", "model", parts(sp, "hello world caf\u00e9"))
write("SentencePiece", "truncated", parts(sp[:-5], "x"))

# --- pronunciation lexicons -------------------------------------------------------------------
write("Lexicon", "entries", parts("# custom words\nkokoro\tk\u02c8oko\u027eo\nSonvale  s\u02c8\u0251nv\u02ccel\n\nNASA\tn\u02c8\u00e6s\u0259\n", "kokoro"))
write("Lexicon", "bad-line", parts("word-without-phonemes\n", "word"))

# --- SSML -------------------------------------------------------------------------------------
write("Ssml", "elements", '<speak>Hello <break time="500ms"/> <phoneme alphabet="ipa" ph="t\u0259m\u02c8\u0251to\u028a">tomato</phoneme> '
      '<say-as interpret-as="date" format="mdy">12/25/2024</say-as> <sub alias="World Wide Web">WWW</sub> '
      '<say-as interpret-as="cardinal">1234</say-as> <say-as interpret-as="characters">abc</say-as></speak>')
write("Ssml", "broken", '<speak><phoneme ph="a b">x<say-as interpret-as=telephone>555-1234</say-as><sub alias="">')

# --- custom vocabularies ----------------------------------------------------------------------
write("CustomVocabulary", "simple", "Sonvale\nQuillora: quill ora, quilora\n# comment\nNVIDIA 12.5\n\u00c9mile\n")
write("CustomVocabulary", "json", json.dumps({"alpha": 0.5, "minCtcScore": -3, "minSimilarity": 0.8,
                                              "terms": [{"text": "Sonvale", "weight": 8, "aliases": ["son vale"]},
                                                        {"text": "a\u200bb\tc"}]}))

# --- audio files ------------------------------------------------------------------------------
def wav(samples, rate, channels, bits, fmt=1):
    width = bits // 8
    if fmt == 3:
        data = b"".join(struct.pack("<f", s) for s in samples)
    elif bits == 8:
        data = bytes(int((s + 1) * 127.5) for s in samples)
    else:
        data = b"".join(struct.pack("<h", int(s * 32767)) for s in samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, fmt, channels, rate,
                         rate * channels * width, channels * width, bits, b"data", len(data))
    return header + data


tone = [0.5 * math.sin(2 * math.pi * 440 * i / 8000) for i in range(160)]
write("AudioFile", "pcm16-8k.wav", wav(tone, 8000, 1, 16))
write("AudioFile", "float-stereo-22k.wav", wav(tone, 22050, 2, 32, fmt=3))
write("AudioFile", "pcm8-16k.wav", wav(tone, 16000, 1, 8))
short = bytearray(wav(tone[:8], 16000, 1, 16))
struct.pack_into("<I", short, 40, 0x7FFFFFF0)  # a data chunk claiming far more than the file holds
write("AudioFile", "claims-more.wav", bytes(short))
if shutil.which("sox"):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "tone.wav")
        with open(source, "wb") as f:
            f.write(wav(tone, 8000, 1, 16))
        for suffix in ("flac", "aiff", "ogg"):
            out = os.path.join(tmp, "tone." + suffix)
            subprocess.run(["sox", source, out], check=True)
            with open(out, "rb") as f:
                write("AudioFile", "tone." + suffix, f.read())
else:
    sys.exit("sox is needed for the FLAC, AIFF and Ogg seeds")


# Files both audio readers take (the whole-file conversion and the streaming sample source):
# many channels in the extensible format (the linear mixing path of the whole-file conversion),
# an unfinished recording of that kind, chunks in an unusual order with an odd-sized chunk and
# its pad byte before the format, and a rate so low that converting it would grow the file
# past the conversion bound.
def riff_chunk(tag, payload):
    return struct.pack("<4sI", tag, len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")


def riff(chunks):
    body = b"WAVE" + b"".join(chunks)
    return struct.pack("<4sI", b"RIFF", len(body)) + body


long_tone = [0.5 * math.sin(2 * math.pi * 440 * i / 8000) for i in range(480)]
six = b"".join(int(s * 8388607).to_bytes(3, "little", signed=True) * 6 for s in long_tone)
extensible = struct.pack("<HHIIHHHHI", 0xFFFE, 6, 44100, 44100 * 18, 18, 24, 22, 24, 0x3F) + \
    bytes.fromhex("0100000000001000800000aa00389b71")  # the PCM subformat GUID
pcm = b"".join(struct.pack("<h", int(s * 32767)) for s in long_tone)
both = {
    "extensible-24bit-6ch-44k.wav": riff([riff_chunk(b"fmt ", extensible), riff_chunk(b"data", six)]),
    "odd-chunk-order-11k.wav": riff([riff_chunk(b"LIST", b"INFOabc"),
                                     riff_chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 11025, 22050, 2, 16)),
                                     riff_chunk(b"fact", struct.pack("<I", len(long_tone))),
                                     riff_chunk(b"data", pcm)]),
    "pcm16-250hz.wav": wav([17.5 / 32767] * 100, 250, 1, 16),
}
unfinished = bytearray(both["extensible-24bit-6ch-44k.wav"])
struct.pack_into("<I", unfinished, 4, 0)
struct.pack_into("<I", unfinished, unfinished.index(b"data") + 4, 0)
both["unfinished-extensible-6ch.wav"] = bytes(unfinished)
# MP3: a stream without a header giving its length (the readers scan it for its end), the
# same cut off inside a frame, and a file whose header holds the exact length.
import mp3_stream  # noqa: E402  (beside this script)
mp3_frames = mp3_stream.loud_then_quiet(8000, 1)
streamed_mp3 = mp3_stream.streamed(mp3_frames, 8000, 1)
both["streamed-no-length.mp3"] = streamed_mp3
both["streamed-cut-mid-frame.mp3"] = streamed_mp3[:len(streamed_mp3) * 2 // 3 + 7]
both["with-length-header.mp3"] = mp3_stream.with_header(mp3_frames, 8000, 1)
for name, data in both.items():
    write("AudioFile", name, data)
    write("StreamingAudio", name, data)

# --- hotkeys, settings, update feed -----------------------------------------------------------
for name, text in [("fn", "63:0"), ("with-modifiers", "49:1179648"), ("empty-pieces", "12::3"),
                   ("too-large", "70000:1"), ("negative", "-1:0")]:
    write("Hotkey", name, text)
write("Settings", "stored", parts("true", "de", "0.25", "false", "true", "false", "alsa_input.usb-mic", "63:0", "toggle", "false"))
write("Settings", "odd", parts("1", "", "nan", "FALSE", "", "no", "", "x:y", "ptt", "maybe"))
write("Settings", "exponent", parts("", "auto", "2.5e-1", "", "", "", "auto", "49:1179648", "", ""))
# --- stored dictionary, snippet and usage rows: texts, then the creation time as stored text.
# The times the clock can hold run from 1677-09-21 00:12:44 to 2262-04-11 23:47:15.999999999.
for name, stamp in [("written-by-the-application", "2024-02-29 13:05:09.123"),
                    ("current-timestamp", "2024-02-29 13:05:09"), ("current-date", "2024-02-29"),
                    ("earliest", "1677-09-21 00:12:44"), ("before-earliest", "1677-09-21 00:12:43.999"),
                    ("latest", "2262-04-11 23:47:15.999999999"), ("after-latest", "2262-04-11 23:47:16"),
                    ("ten-fraction-digits", "2024-01-01 00:00:00.0000000001"), ("empty-fraction", "2024-01-01 00:00:00."),
                    ("no-leap-day", "2023-02-29 00:00:00"), ("end-of-day", "2024-12-31 23:59:59.999"),
                    ("hour-24", "2024-12-31 24:00:00"), ("iso-form", "2024-02-29T13:05:09Z"), ("epoch-number", "1709211909"),
                    ("empty", "")]:
    write("StoredRecords", name, parts("gee pee tee", "GPT", stamp))
write("StoredRecords", "any-bytes", parts(b"nul\x00inside \xff\xfe", "e\u0301 \U0001F600 it's \"quoted\"; DROP TABLE snippets", "2024-02-29 13:05:09.123"))
write("StoredRecords", "long-texts", parts("w" * 8192, "x" * 8192, "2024-02-29 13:05:09.123"))
write("StoredRecords", "empty-texts", parts("", "", "2024-02-29 13:05:09"))
write("UpdateFeed", "newer", parts('{"version": "1.10.0", "url": "https://example.invalid/quillora.deb"}', "1.9.9"))
write("UpdateFeed", "same", parts('{"version": "1.2.3"}', "1.2.3.0"))
write("UpdateFeed", "wrong-types", parts('{"version": 2, "url": 5}', "99999999999999999999999.1"))
# The longest version and address a feed may give (64 and 2048 characters) and one past each,
# a pre-release against its release, and addresses that are not web addresses.
longest_version = "2." + "1" * 62
write("UpdateFeed", "longest-version", parts(json.dumps({"version": longest_version}), longest_version + "-rc.1"))
write("UpdateFeed", "past-longest-version", parts(json.dumps({"version": longest_version + "1"}), "v" + longest_version))
longest_address = "https://example.invalid/" + "a" * (2048 - len("https://example.invalid/"))
write("UpdateFeed", "longest-address", parts(json.dumps({"version": "9.0", "url": longest_address}), "1.3.0+build.7"))
write("UpdateFeed", "past-longest-address", parts(json.dumps({"version": "9.0", "url": longest_address + "a"}),
                                                   "1.3.0-beta.10"))
write("UpdateFeed", "prerelease", parts('{"version": "1.3.0-rc.1", "url": "file:///tmp/installer.sh"}',
                                        "1.3.0-rc.01.x-y"))
write("UpdateFeed", "not-a-version", parts('{"version": "2..0-", "url": "javascript:alert(1)"}', "-.+"))

# --- the volume record a duck leaves on disk: its bounds and one past each -----------------------
def duck_record(volume, uid):
    return '{"deviceUID":%s,"savedVolume":%s}\n' % (json.dumps(uid), volume)
write("VolumeDuckRecord", "record", duck_record("0.800000011920929", "alsa_output.pci-0000_00_1f.3.analog-stereo"))
write("VolumeDuckRecord", "loudest", duck_record("4", "nul"))
write("VolumeDuckRecord", "past-loudest", duck_record("4.000001", "nul"))
write("VolumeDuckRecord", "negative", duck_record("-0.01", "nul"))
write("VolumeDuckRecord", "huge-exponent", duck_record("1e400", "nul"))
write("VolumeDuckRecord", "longest-uid", duck_record("0.5", "u" * 1024))
write("VolumeDuckRecord", "uid-one-past", duck_record("0.5", "u" * 1025))
write("VolumeDuckRecord", "uid-control", duck_record("0.5", "nul\u0000.monitor"))
write("VolumeDuckRecord", "uid-unicode", duck_record("0.5", "B\u00fcro \"links\""))
write("VolumeDuckRecord", "wrong-types", '{"deviceUID":7,"savedVolume":"0.5"}')
write("VolumeDuckRecord", "missing-member", '{"savedVolume":0.5}')
padded = duck_record("0.5", "nul")
write("VolumeDuckRecord", "largest-file", padded + " " * (4096 - len(padded)))
write("VolumeDuckRecord", "one-past-largest", padded + " " * (4097 - len(padded)))
write("VolumeDuckRecord", "cut-short", '{"deviceUID":"nul","savedVol')
write("VolumeDuckRecord", "nested", "[" * 300 + "]" * 300)

# --- voices, PLDA parameters, text pipeline ---------------------------------------------------
write("Voice", "short-file", parts("alba", struct.pack("<4f", 0.1, 0.2, 0.3, 0.4)))
write("Voice", "path-name", parts("../alba", b""))
write("Voice", "odd-name", parts("Alba Voice!", struct.pack("<f", 1.0)))
psi = struct.pack("<128f", *[1.0 + i / 128 for i in range(128)])
write("PldaParameters", "psi", json.dumps({"tensors": {"psi": {"dtype": "float32", "shape": [128],
                                                               "data_base64": base64.b64encode(psi).decode()}}}))
write("PldaParameters", "short", json.dumps({"tensors": {"psi": {"data_base64": base64.b64encode(psi[:8]).decode()}}}))
write("PldaParameters", "not-base64", '{"tensors": {"psi": {"data_base64": "@@@="}}}')
write("TextPipeline", "dictation", b"\x07" + parts("um so I think we should uh meet at five no wait six period new line thanks comma bye",
                                                  "gonna", "going to", "quill ora", "Quillora", "sig", "Best,\nMe", "addr", "1 Main St"))
write("TextPipeline", "regex-like", b"\x0f" + parts("a.*b (c) [d] \\1 $1 a a a", ".*", "$0", "(", "\\", "a", "aa", "", "x"))
write("TextPipeline", "spaced-spoken-forms", b"\x07" + parts("i use gpt daily and   spaced   words", "gpt ", "GPT", " \t ",
                                                            "X", "sig", "Best", "", ""))
write("TextPipeline", "spaced-triggers", b"\x07" + parts("add sig please and \t\n spaced  words", "", "", "", "",
                                                        "sig ", "Best regards", " \t\n ", "X"))

# --- the end of a focused field (first byte: characters asked for, modulo 64) ------------------
RI_D, RI_E = "\U0001F1E9", "\U0001F1EA"
FAMILY = "\U0001F468\u200D\U0001F469\u200D\U0001F467"
write("LastCharacters", "empty-text", b"\x05")
write("LastCharacters", "count-zero", b"\x00" + "abc".encode())
write("LastCharacters", "fewer-than-asked", b"\x3f" + "short e\u0301".encode())
write("LastCharacters", "flags-odd-run", b"\x02" + ("x" + RI_D * 7).encode())
write("LastCharacters", "flags-even-run", b"\x03" + ("x" + (RI_D + RI_E) * 4 + "y").encode())
write("LastCharacters", "families", b"\x03" + ("a" + FAMILY * 3 + "\U0001F469\U0001F3FD\u200D\U0001F91D").encode())
write("LastCharacters", "long-combining", b"\x02" + ("o" + "\u0301" * 300 + "ab").encode())
write("LastCharacters", "cr-lf", b"\x04" + "a\r\n\r\r\nb\r\n".encode())
write("LastCharacters", "hangul", b"\x02" + "\u1100\u1161\u11A8\uAC00\u11A8\uD55C\u1100\u1161".encode())
write("LastCharacters", "prepend-and-marks", b"\x03" + "\u0600\u0661x\u0915\u094D\u0937\u093F\u0903".encode())
write("LastCharacters", "invalid-utf8", b"\x05" + b"a\xff\x80\x80b\xe2\x82c\xf0\x9f")
write("LastCharacters", "long-flag-run", b"\x01" + ("x" + RI_D * 1023).encode())
write("LastCharacters", "at-size-limit", b"\x3f" + (("w\u00e9 " + RI_D + RI_E + " ") * 512).encode()[:4095])
