#!/usr/bin/python3
"""Checks of the composition of carried streaming windows (conditions.py) and of how a batch
feeds their earlier words to the prediction network (train.make_batch). Runs on made-up
utterances, no data needed:

    /usr/bin/python3 tools/asr_train/conditions_check.py
"""
import os
import random
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conditions as C  # noqa: E402

RATE = C.SAMPLE_RATE


def utterance(words, seconds_per_word=0.4):
    audio = np.full(int(len(words) * seconds_per_word * RATE), 0.1, dtype=np.float32)
    return audio, list(words), [index * seconds_per_word for index in range(len(words))]


def numbered_recording(seconds, seconds_per_word=0.4, lead=1.0):
    """A recording whose every sample tells its own position, with a word every
    `seconds_per_word` after `lead`."""
    count = int(seconds * RATE)
    starts = list(np.arange(lead, seconds, seconds_per_word))
    return np.arange(count, dtype=np.float32), ["w%d" % i for i in range(len(starts))], starts


class CarriedWindows(unittest.TestCase):
    def test_window_holds_its_words_and_carries_the_earlier_ones(self):
        full = int((C.STREAM_LEFT_SECONDS + C.STREAM_CHUNK_SECONDS + C.STREAM_RIGHT_SECONDS) * RATE)
        recording = numbered_recording(40.0)
        _, words, starts = recording
        seen_last = seen_full = 0
        for seed in range(60):
            window = C.carried_window(recording, random.Random(seed))
            if window is None:
                continue
            audio, transcript, relative, before = window
            begin, end = int(audio[0]), int(audio[-1]) + 1
            is_last = end == len(recording[0])
            seen_last += is_last
            seen_full += len(audio) == full
            self.assertTrue(len(audio) == full or is_last, seed)
            self.assertGreater(len(audio), C.STREAM_LEFT_SECONDS * RATE)
            self.assertEqual(before, [w for w, s in zip(words, starts) if s * RATE < begin], seed)
            self.assertTrue(before, seed)
            margin = 0 if is_last else C.CUT_MARGIN * RATE
            self.assertEqual(transcript, [w for w, s in zip(words, starts) if begin <= s * RATE < end - margin], seed)
            self.assertTrue(all(0 <= s < len(audio) / RATE for s in relative))
        self.assertGreater(seen_last, 0)
        self.assertGreater(seen_full, 0)

    def test_no_window_without_a_word_before_it(self):
        short = numbered_recording(3.0, lead=1.0)
        self.assertTrue(all(C.carried_window(short, random.Random(seed)) is None for seed in range(20)))

    def test_training_windows_continue_the_recording(self):
        lengths = [3 + s % 5 for s in range(40)]
        sentences = [utterance(["%d_%d" % (s, i) for i in range(n)]) for s, n in enumerate(lengths)]

        def follows(earlier, later):
            (sentence, index), (next_sentence, next_index) = (map(int, w.split("_")) for w in (earlier, later))
            return (next_sentence, next_index) == (sentence, index + 1) or (
                next_index == 0 and index == lengths[sentence] - 1)

        fallbacks = 0
        for seed in range(30):
            rng = random.Random(seed)
            example = C.training_example("carried", lambda: sentences[rng.randrange(len(sentences))], rng)
            self.assertLessEqual(len(example[0]), C.WINDOW_SAMPLES)
            if len(example) == 3:
                fallbacks += 1  # a chunk window: no word before any window of a short recording
                continue
            _, transcript, _, before = example
            spoken = before + transcript
            # The recording's words from its first, none left out between the carried ones and the window's.
            self.assertTrue(before and transcript, seed)
            self.assertTrue(before[0].endswith("_0"), seed)
            self.assertTrue(all(follows(a, b) for a, b in zip(spoken, spoken[1:])), (seed, spoken))
        self.assertLess(fallbacks, 3)

    def test_crop_keeps_the_carried_words(self):
        window = C.crop(numbered_recording(20.0) + (["earlier"],), 0, 5 * RATE)
        self.assertEqual(window[3], ["earlier"])
        self.assertEqual(len(C.crop(numbered_recording(20.0), 0, 5 * RATE)), 3)


class CarriedBatches(unittest.TestCase):
    CASES = [
        # (words before the window, the window's words)
        ([], ["a", "b"]),
        (["a"], ["b", "c"]),
        (["a", "b", "c", "d"], ["e"]),
    ]

    def test_prediction_network_reads_carried_words_before_the_lattice(self):
        import train
        vocabulary = ["a", "b", "c", "d", "e"]
        ids_of = {w: i for i, w in enumerate(vocabulary)}
        blank = len(vocabulary)
        examples = []
        for before, words in self.CASES:
            audio, _, starts = utterance(words)
            examples.append((audio, words, [s + 0.2 for s in starts], before))
        batch = train.make_batch(examples, ids_of, blank, random.Random(1), False)
        width = max(len(b) + len(w) for b, w in self.CASES) + 1
        self.assertEqual(batch.decoder_input.shape[1], width)
        for row, (before, words) in enumerate(self.CASES):
            expected = [blank] + [ids_of[w] for w in before + words]
            expected += [blank] * (width - len(expected))
            self.assertEqual(batch.decoder_input[row].tolist(), expected)
            positions = batch.cell_u[batch.cell_b == row]
            tokens = batch.token[batch.cell_b == row]
            # Cells start where the window's words start and end after its last; only its own words are targets.
            self.assertEqual(int(positions.min()), len(before))
            self.assertEqual(int(positions.max()), len(before) + len(words))
            self.assertEqual(sorted(set(tokens.tolist()) - {blank}), sorted(ids_of[w] for w in words))
            self.assertEqual(batch.records[row]["context"], before)


if __name__ == "__main__":
    unittest.main()
