"""Dictation as people speak it, built from separately rendered utterances: speech that starts
late in the window after silence or a low noise floor, pauses inside an utterance, several
sentences in one window, long recordings, and the 14.88 s windows the engine's chunked path
cuts out of a long recording (starting and ending anywhere, even inside a word).

An utterance is (audio, words, starts): float32 samples at 16 kHz, its words, and the start of
each word in seconds. Everything here is deterministic in the random generator it is given, so a
recipe that seeds it renders the same data again. Only numpy is needed.
"""
import math

import numpy as np

SAMPLE_RATE = 16000
WINDOW_SECONDS = 15.0
WINDOW_SAMPLES = 240000
# The engine's chunk (186 encoder frames of 1280 samples) and the overlap between chunks.
CHUNK_SAMPLES = 238080
# A word whose start is this close to a cut end is not counted as heard in that window.
CUT_MARGIN = 0.25

# The streaming recogniser's windows (its "streaming" configuration): a centre of 11 s with 2 s
# of audio before it and 2 s after it; the last window ends at the recording's end.
STREAM_CHUNK_SECONDS = 11.0
STREAM_LEFT_SECONDS = 2.0
STREAM_RIGHT_SECONDS = 2.0

KINDS = ("lone", "late", "pauses", "several", "chunk", "carried")


def floor_noise(count, rng):
    """A recording's floor: digital silence, or white or brown noise between -75 and -45 dBFS."""
    choice = rng.random()
    if choice < 0.35:
        return np.zeros(count, dtype=np.float32)
    generator = np.random.default_rng(rng.randrange(1 << 30))
    noise = generator.standard_normal(count)
    if choice > 0.7:
        noise = np.cumsum(noise)
        noise -= np.convolve(noise, np.ones(801) / 801, mode="same")  # keep it from wandering off
    noise /= max(1e-9, float(np.sqrt(np.mean(noise ** 2))))
    level = 10 ** (rng.uniform(-75, -45) / 20)
    return (noise * level).astype(np.float32)


def silence(seconds):
    return np.zeros(int(round(seconds * SAMPLE_RATE)), dtype=np.float32)


def join(utterances, gaps, lead=0.0, tail=0.0):
    """The utterances one after another with the given gaps (seconds) between them."""
    pieces, words, starts = [silence(lead)], [], []
    position = lead
    for index, (audio, utterance_words, utterance_starts) in enumerate(utterances):
        if index > 0:
            pieces.append(silence(gaps[index - 1]))
            position += gaps[index - 1]
        pieces.append(audio)
        words += utterance_words
        starts += [position + start for start in utterance_starts]
        position += len(audio) / SAMPLE_RATE
    pieces.append(silence(tail))
    return np.concatenate(pieces).astype(np.float32), words, starts


def pause_at(utterance, place, seconds):
    """A pause of `seconds` before word `place` of the utterance."""
    audio, words, starts = utterance
    # Cut a little before espeak-ng's word start: its event marks the word's first sample.
    cut = max(0, int((starts[place] - 0.01) * SAMPLE_RATE))
    joined = np.concatenate([audio[:cut], silence(seconds), audio[cut:]]).astype(np.float32)
    return joined, list(words), [start + (seconds if index >= place else 0.0) for index, start in enumerate(starts)]


def insert_pauses(utterance, count, rng, low=0.5, high=2.0):
    """Pauses of low to high seconds at word starts inside the utterance (never before its first word)."""
    if len(utterance[1]) < 2 or count < 1:
        return utterance
    places = sorted(rng.sample(range(1, len(utterance[1])), min(count, len(utterance[1]) - 1)))
    # From the last place back, so the earlier places' starts still hold.
    for place in reversed(places):
        utterance = pause_at(utterance, place, rng.uniform(low, high))
    return utterance


def with_floor(utterance, rng):
    audio, words, starts = utterance
    return (audio + floor_noise(len(audio), rng)).astype(np.float32), words, starts


def seconds_of(utterance):
    return len(utterance[0]) / SAMPLE_RATE


def late_start(first, rng, lead_low=1.0, lead_high=10.0):
    """One utterance after lead_low to lead_high seconds of silence or noise, within the window."""
    room = WINDOW_SECONDS - seconds_of(first) - 0.05
    lead = min(rng.uniform(lead_low, lead_high), max(0.0, room))
    return with_floor(join([first], [], lead=lead), rng)


def pauses_utterance(draw, rng, low_seconds, high_seconds, pause_count):
    """Sentences spoken as one utterance (short gaps) with pause_count pauses of 0.5 to 2 s inside,
    lasting low_seconds to high_seconds; None when the drawn sentences do not fit."""
    utterances = [draw()]
    while seconds_of(utterances[-1]) < high_seconds and sum(map(seconds_of, utterances)) < low_seconds - 2.0:
        utterances.append(draw())
    gaps = [rng.uniform(0.05, 0.3) for _ in utterances[1:]]
    joined = join(utterances, gaps)
    paused = insert_pauses(joined, pause_count, rng)
    lead = rng.uniform(0.0, 1.0)
    total = seconds_of(paused) + lead
    if not low_seconds <= total <= high_seconds:
        return None
    return with_floor(join([paused], [], lead=lead), rng)


def long_recording(draw, rng, seconds):
    """Sentences one after another (gaps 0.3 to 1.5 s, now and then a pause inside one), as many
    as fit in `seconds`; the recording may well be longer than one window."""
    lead, tail = rng.uniform(0.0, 3.0), rng.uniform(0.2, 1.0)
    utterances, gaps = [], []
    total = lead + tail
    while True:
        utterance = draw()
        if rng.random() < 0.25:
            utterance = insert_pauses(utterance, 1, rng)
        gap = rng.uniform(0.3, 1.5) if utterances else 0.0
        if utterances and total + gap + seconds_of(utterance) > seconds:
            break
        if utterances:
            gaps.append(gap)
        utterances.append(utterance)
        total += gap + seconds_of(utterance)
    return with_floor(join(utterances, gaps, lead=lead, tail=tail), rng)


def crop(utterance, begin, count):
    """Samples begin..begin+count of a recording with the words whose start lies inside them
    (far enough from the cut end to be heard)."""
    audio, words, starts = utterance[:3]
    end = min(len(audio), begin + count)
    first, last = begin / SAMPLE_RATE, end / SAMPLE_RATE
    margin = CUT_MARGIN if end < len(audio) else 0.0
    kept = [(word, start - first) for word, start in zip(words, starts) if first <= start < last - margin]
    # A carried window keeps the words before it.
    return (audio[begin:end].copy(), [word for word, _ in kept], [start for _, start in kept]) + tuple(utterance[3:])


def carried_window(recording, rng):
    """A window cut out of a recording as the streaming recogniser cuts one after its first:
    its transcript (the words whose start lies in it) and, as a fourth item, the words before
    it, which the decoder state carried from the earlier windows has already seen. None when
    no word precedes the window, or none lies in it."""
    audio, words, starts = recording
    left = int(STREAM_LEFT_SECONDS * SAMPLE_RATE)
    full = left + int((STREAM_CHUNK_SECONDS + STREAM_RIGHT_SECONDS) * SAMPLE_RATE)
    # At least one word, and then some of its audio, before the window.
    earliest = int((starts[0] + 0.3) * SAMPLE_RATE)
    if rng.random() < 0.2:
        # The last window: its centre ends with the recording, and there is no right context.
        count = rng.randrange(left + SAMPLE_RATE, full - int(STREAM_RIGHT_SECONDS * SAMPLE_RATE))
        begin = len(audio) - count
    else:
        count = full
        if len(audio) - count < earliest:
            return None
        begin = rng.randrange(earliest, len(audio) - count + 1)
    if begin < earliest:
        return None
    window = crop(recording, begin, count)
    before = [word for word, start in zip(words, starts) if start < begin / SAMPLE_RATE]
    return window + (before,) if window[1] else None


def fits(utterance):
    return len(utterance[0]) <= WINDOW_SAMPLES and len(utterance[1]) > 0


def training_example(kind, draw, rng):
    """One training window of the given kind from utterances that draw() returns."""
    if kind == "lone":
        return draw()
    if kind == "late":
        return late_start(draw(), rng, 0.0, 10.0)
    if kind == "pauses":
        for _ in range(4):
            example = pauses_utterance(draw, rng, 3.0, WINDOW_SECONDS, rng.choice([1, 1, 2, 3]))
            if example is not None:
                return example
        return insert_pauses(draw(), 1, rng)
    if kind == "several":
        utterances, total = [draw()], 0.0
        lead = rng.uniform(0.0, 3.0)
        total = lead + seconds_of(utterances[0])
        while True:
            gap = rng.uniform(0.3, 1.5)
            candidate = draw()
            if total + gap + seconds_of(candidate) > WINDOW_SECONDS or len(utterances) >= 5:
                break
            utterances.append(candidate)
            total += gap + seconds_of(candidate)
        gaps = [rng.uniform(0.3, 1.5) for _ in utterances[1:]]
        return with_floor(join(utterances, gaps, lead=lead), rng)
    if kind == "chunk":
        recording = long_recording(draw, rng, rng.uniform(16.0, 26.0))
        audio = recording[0]
        begin = rng.randrange(0, max(1, len(audio) - CHUNK_SAMPLES))
        if rng.random() < 0.2:
            begin = max(0, len(audio) - rng.randrange(SAMPLE_RATE * 2, CHUNK_SAMPLES))  # a short last chunk
        return crop(recording, begin, CHUNK_SAMPLES)
    if kind == "carried":
        for _ in range(4):
            example = carried_window(long_recording(draw, rng, rng.uniform(16.0, 40.0)), rng)
            if example is not None:
                return example
        # Rarely reached: a window of the chunk kind, from a fresh state.
        return training_example("chunk", draw, rng)
    raise ValueError("unknown kind " + kind)
