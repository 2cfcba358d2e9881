#!/usr/bin/python3
"""Sentences of ordinary English from text Debian packages ship, and the subword vocabulary.

Sources (install them first: `apt-get install fortunes fortunes-min wamerican sentencepiece`):
- the fortune files in /usr/share/games/fortunes (packages fortunes, fortunes-min): quotations,
  jokes and sayings, cut into sentences;
- the word list /usr/share/dict/american-english (package wamerican): lower-case words, added to
  the SentencePiece training text so that rare words still split into sensible pieces, and the
  source of the surnames and made-up names of the boosting sets.

The held-out text is another source: the fortune files in HELD_OUT_FILES never feed training,
the vocabulary or the progress set, and a held-out sentence that also occurs in a training file
is dropped from the held-out side.
"""
import hashlib
import os
import re

FORTUNE_DIR = "/usr/share/games/fortunes"
WORD_LIST = "/usr/share/dict/american-english"
HELD_OUT_FILES = ("wisdom", "literature", "humorists")
SKIPPED_FILES = ("ascii-art", "art", "translate-me", "perl", "linux", "linuxcookie", "debian", "computers")
MIN_WORDS, MAX_WORDS = 3, 24

_WORD = re.compile(r"^[a-z]+(?:'[a-z]+)?$")


def fortune_files():
    names = []
    for name in sorted(os.listdir(FORTUNE_DIR)):
        path = os.path.join(FORTUNE_DIR, name)
        if os.path.isfile(path) and "." not in name and name not in SKIPPED_FILES:
            names.append(name)
    return names


def fortunes(name):
    with open(os.path.join(FORTUNE_DIR, name), encoding="latin-1") as handle:
        text = handle.read()
    return [block for block in text.split("\n%\n") if block.strip()]


def normalise(sentence):
    """Spoken words of one sentence in lower case, or None when it is not plain speakable text
    (digits, acronyms, symbols espeak-ng would spell out, quoted dialogue markers)."""
    if re.search(r"[0-9@#$%&*=+<>/\\|_~^{}\[\]]", sentence):
        return None
    words = []
    for raw in re.split(r"[\s\-]+", sentence):
        token = raw.strip(".,;:!?\"()'`")
        if not token:
            continue
        if len(token) >= 2 and token.isupper():
            return None  # an acronym or shouting: espeak-ng spells or stresses it oddly
        token = token.lower().replace("\u2019", "'")
        if not _WORD.match(token):
            return None
        words.append(token)
    if not MIN_WORDS <= len(words) <= MAX_WORDS:
        return None
    return words


def sentences_of(block):
    # Attribution lines ("-- Someone") and indented verse are not sentences of the text.
    lines = [line for line in block.split("\n") if not line.strip().startswith("--")]
    text = " ".join(line.strip() for line in lines)
    for part in re.split(r"(?<=[.!?])\s+", text):
        words = normalise(part)
        if words:
            yield words


def corpus():
    """(training sentences, held-out sentences), each a list of word lists, deduplicated, in a
    fixed order."""
    train, held_out, seen = [], [], set()
    for name in fortune_files():
        target = held_out if name in HELD_OUT_FILES else train
        for block in fortunes(name):
            for words in sentences_of(block):
                key = " ".join(words)
                if key in seen:
                    continue
                seen.add(key)
                target.append(words)
    train_keys = {" ".join(w) for w in train}
    held_out = [w for w in held_out if " ".join(w) not in train_keys]
    return train, held_out


def word_list():
    words = []
    with open(WORD_LIST, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            word = line.strip()
            if word.isascii() and _WORD.match(word.lower()) and not word.endswith("'s"):
                words.append(word)
    return words


def stable_hash(text):
    return int(hashlib.sha1(text.encode()).hexdigest()[:12], 16)


if __name__ == "__main__":
    train, held = corpus()
    print(len(train), "training sentences,", len(held), "held-out;",
          sum(map(len, train)), "and", sum(map(len, held)), "words")
    for words in train[:5] + held[:5]:
        print(" ".join(words))
