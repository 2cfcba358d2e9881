"""The learning-rate schedule both recipes train with (this one and tools/asr_open), as the
factor LambdaLR scales the base rate by: a linear warm-up over `warmup` steps from `start`,
then a cosine down to 3 % of the rate at step `planned`, where it stays. A rewarmed run is
the same curve started at the step it resumed from."""
import math


def warmup_cosine(step, warmup, planned, start=0):
    into = step - start
    if into < warmup:
        return (into + 1) / warmup
    progress = (into - warmup) / max(1, planned - start - warmup)
    return 0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * min(1.0, progress)))
