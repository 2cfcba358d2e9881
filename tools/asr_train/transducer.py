"""What the training of both token-and-duration recognisers shares (tools/asr_train and
tools/asr_open): the target of each cell of the decoder's lattice, the losses over those cells,
and the word errors of a hypothesis. Imports nothing of either recipe, so each can load it beside
its own modules."""


def cell_targets(t, u, emits, frames, ids, blank_class):
    """What the decoder must do at frame t after emitting u tokens: (token class, duration bin)."""
    count = len(emits)
    if u == count:
        return blank_class, min(4, max(1, frames - t))
    if t < emits[u]:
        return blank_class, min(4, emits[u] - t)
    if u == count - 1:
        return ids[u], 1 if t + 1 < frames else 0
    return ids[u], min(4, max(0, emits[u + 1] - t))


def sampled_cells(b, ids, emits, frames, blank_class, rng, random_per_token):
    """The lattice cells of batch row b that a step trains on, with their targets: every frame
    near each token's emission, and `random_per_token` frames drawn anywhere for each token
    (and for the end), as (b, t, u, token class, duration bin)."""
    cells = []
    for u in range(len(ids) + 1):
        low = 0 if u == 0 else max(0, emits[u - 1] - 2)
        high = frames - 1 if u == len(ids) else min(frames - 1, emits[u] + 2)
        chosen = set(range(low, high + 1))
        chosen.update(rng.randrange(frames) for _ in range(random_per_token))
        for t in chosen:
            token, duration = cell_targets(t, u, emits, frames, ids, blank_class)
            cells.append((b, t, u, token, duration))
    return cells


def word_errors(reference, hypothesis):
    """Substitutions, insertions and deletions of a minimal edit from reference to hypothesis."""
    rows = list(range(len(hypothesis) + 1))
    for i, word in enumerate(reference, 1):
        previous, rows[0] = rows[0], i
        for j, other in enumerate(hypothesis, 1):
            current = min(rows[j] + 1, rows[j - 1] + 1, previous + (word != other))
            previous, rows[j] = rows[j], current
    return rows[-1]


def lattice_losses(net, encoded, batch, token_weight):
    """The token and duration cross-entropies over the batch's sampled lattice cells (token cells
    weighted by token_weight against blank ones), and the accuracy on the token cells. A cell's u
    is its position in the prediction network's input, so tokens read before the lattice begins
    (a decoder state carried into the window) shape the cells after them yet have none of their own."""
    import torch
    import torch.nn.functional as F
    decoded, _ = net.decoder(batch.decoder_input)
    encoder_projected = net.joint.encoder_in(encoded)
    decoder_projected = net.joint.decoder_in(decoded)
    tokens, durations = net.joint.logits(encoder_projected[batch.cell_b, batch.cell_t],
                                         decoder_projected[batch.cell_b, batch.cell_u])
    is_token = batch.token != net.joint.vocabulary_size
    weights = torch.where(is_token, torch.tensor(token_weight), torch.tensor(1.0))
    token_loss = (F.cross_entropy(tokens, batch.token, reduction="none") * weights).sum() / weights.sum()
    duration_loss = F.cross_entropy(durations, batch.duration)
    accuracy = (tokens.argmax(-1)[is_token] == batch.token[is_token]).float().mean()
    return token_loss, duration_loss, accuracy
