#!/usr/bin/python3
"""The text a dictation inserts, worked out apart from the application for a table of
transcripts as the recogniser gives them (what people dictate: requests, lists spoken with
"comma", questions, times, "new line", fillers).

    /usr/bin/python3 tools/dictated_text_reference.py Tests/Quillora/Processing/Fixtures/dictated-sentences.tsv

Reads the file's first column (one transcript a line; a line may hold only that) and writes
the file again with the inserted text in the second column, a line feed in it written as the
two characters backslash and n. The stages are written out plainly with Python's `re`: each
expression a pass of its own over the whole text, in the stages' order (filler words,
self-correction, spoken punctuation with capitals; an empty dictionary and no snippets, as on
a new install), none of the single-scan shortcuts of the C++ code. A change there that alters
what lands in the user's program shows up against this table. Meant for plain English
transcripts (ASCII), where `re`'s \\b, \\w and \\s agree with the application's ICU expressions.
"""
import re
import sys

FILLER_PATTERNS = [r"\bum\b", r"\buh\b", r"\blike\b", r"\byou know\b", r"\bso\b(?=\s+\w)",
                   r"\bbasically\b", r"\bliterally\b", r"\bwell\b", r"\bI mean\b"]
CORRECTION_TRIGGERS = ["actually", "wait", "I mean", "no sorry"]
PUNCTUATION_COMMANDS = [
    (r"\bperiod\b", "."), (r"\bfull stop\b", "."), (r"\bcomma\b", ","), (r"\bquestion mark\b", "?"),
    (r"\bexclamation point\b", "!"), (r"\bexclamation mark\b", "!"), (r"\bcolon\b", ":"),
    (r"\bsemicolon\b", ";"), (r"\bnew line\b", "\n"), (r"\bnew paragraph\b", "\n\n"),
    (r"\bopen quote\b", '"'), (r"\bclose quote\b", '"'), (r"\bopen paren\b", "("), (r"\bclose paren\b", ")"),
]


def tidied(text):
    """Whitespace runs (line breaks too) to one space; spaces and tabs off both ends."""
    return re.sub(r"\s{2,}", " ", text).strip(" \t")


def without_fillers(text):
    for pattern in FILLER_PATTERNS:
        text = re.sub(pattern, "", text, flags=re.IGNORECASE)
    return tidied(text)


def corrected(text):
    for trigger in CORRECTION_TRIGGERS:
        expression = re.compile(r"\b(\S+)\s+" + re.escape(trigger) + r"\s+(\S+(?:\s+\S+){0,3}?)(?=\s|$|[.,!?])",
                                re.IGNORECASE)
        for match in reversed(list(expression.finditer(text))):
            text = text[:match.start()] + match.group(2) + text[match.end():]
    return tidied(text)


def capitalised_first(text):
    return text[0].upper() + text[1:] if text and text[0].islower() else text


def punctuated(text):
    for pattern, symbol in PUNCTUATION_COMMANDS:
        replacement = symbol + (" " if symbol in ".?!,:;" else "")
        text = re.sub(r"\s*" + pattern + r"\s*", lambda _: replacement, text, flags=re.IGNORECASE)
    text = capitalised_first(text)
    for match in reversed(list(re.finditer(r"([.?!])\s+(\w)", text))):
        text = text[:match.start()] + match.group(1) + " " + match.group(2).upper() + text[match.end():]
    text = "\n".join(capitalised_first(line) for line in text.split("\n"))
    return text.strip(" \t")


def inserted(transcript):
    return punctuated(corrected(without_fillers(transcript)))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: dictated_text_reference.py TABLE.tsv")
    path = sys.argv[1]
    with open(path, encoding="utf-8") as table:
        transcripts = [line.rstrip("\n").split("\t")[0] for line in table if line.strip()]
    with open(path, "w", encoding="utf-8") as table:
        for transcript in transcripts:
            if "\\" in transcript or "\t" in transcript:
                sys.exit("a transcript holds a backslash or a tab: " + transcript)
            table.write(transcript + "\t" + inserted(transcript).replace("\n", "\\n") + "\n")


if __name__ == "__main__":
    main()
