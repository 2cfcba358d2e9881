#!/usr/bin/python3
"""Rare names and terms for measuring vocabulary boosting, and held-out sentences that carry them.

The terms are surnames from the word list (capitalised entries whose lower-case form is not a
word of the list) and made-up product names built from syllables; each is put into held-out
sentences through a few carrier phrases. The custom vocabulary of the evaluation is TERMS.
"""
import random
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text  # noqa: E402

SEED = 5301
SURNAMES = 30
PRODUCTS = 20
SENTENCES_PER_TERM = 4
CARRIERS = ["{t} told me that {s}", "{s} said {t}", "according to {t} {s}", "i asked {t} and {s}",
            "please send this to {t} because {s}", "we talked about {t} and {s}"]
_ONSETS = ["b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "kl", "tr", "st", "gr", "pl"]
_VOWELS = ["a", "e", "i", "o", "u", "ai", "oo", "ee"]
_CODAS = ["", "", "n", "r", "x", "l", "s", "m", "k"]


def terms():
    rng = random.Random(SEED)
    words = text.word_list()
    lower = {w for w in words if w.islower()}
    names = sorted({w for w in words if w[0].isupper() and w[1:].islower() and 5 <= len(w) <= 9
                    and w.lower() not in lower})
    surnames = rng.sample(names, SURNAMES)
    products = set()
    while len(products) < PRODUCTS:
        name = "".join(rng.choice(_ONSETS) + rng.choice(_VOWELS) for _ in range(rng.randint(2, 3))) + rng.choice(
            _CODAS)
        if name not in lower and len(name) >= 5:
            products.add(name.capitalize())
    return surnames + sorted(products)


def sentences(held_out):
    """Word lists (lower case) of the boosting set: each term in SENTENCES_PER_TERM held-out
    sentences of at most 12 words."""
    rng = random.Random(SEED + 1)
    short = [s for s in held_out if len(s) <= 12]
    out = []
    for term in terms():
        for _ in range(SENTENCES_PER_TERM):
            carrier = rng.choice(CARRIERS)
            out.append(carrier.format(t=term.lower(), s=" ".join(rng.choice(short))).split())
    return out


if __name__ == "__main__":
    print(terms())
    train, held = text.corpus()
    for words in sentences(held)[:6]:
        print(" ".join(words))
