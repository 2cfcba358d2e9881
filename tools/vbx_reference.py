#!/usr/bin/python3
"""Reference runs of the VBx update equations for the offline diarizer's clustering test.

A direct numpy transcription of the equations (one-hot warm start sharpened by a softmax of
7 × the labels, occupancy, precision, speaker models, per-frame log-likelihoods, posteriors,
weights, evidence lower bound; stop when the bound moves less than the tolerance after the
first iteration) on small seeded data. Writes Tests/.../Clustering/Fixtures/vbx-reference.json.

Run with Debian's python3 (numpy): /usr/bin/python3 tools/vbx_reference.py
"""
import json
import pathlib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE.parent / "Tests/Sources/Sonvale/Diarizer/Offline/Clustering/Fixtures"
LOG_2PI = 1.8378770664093453


def vbx(X, labels, phi, Fa, Fb, max_iters, eps, smoothing=7.0):
    T, d = X.shape
    c = max(len(set(labels)), 1)
    gamma = np.zeros((T, c))
    gamma[np.arange(T), labels] = 1.0
    gamma = np.exp(smoothing * gamma - (smoothing * gamma).max(axis=1, keepdims=True))
    gamma /= gamma.sum(axis=1, keepdims=True)
    gamma /= gamma.sum(axis=1, keepdims=True)
    pi = np.full(c, 1.0 / c)
    phi = np.maximum(phi, 1e-12)
    rho = X * np.sqrt(phi)
    G = -0.5 * ((X ** 2).sum(axis=1) + d * LOG_2PI)
    elbos = []
    for ii in range(max_iters):
        N = gamma.sum(axis=0)
        invL = 1.0 / (1.0 + (Fa / Fb) * N[:, None] * phi[None, :])
        alpha = (Fa / Fb) * invL * (gamma.T @ rho)
        q = ((invL + alpha ** 2) * phi).sum(axis=1)
        logp = Fa * (rho @ alpha.T - 0.5 * q[None, :] + G[:, None])
        v = logp + np.log(np.maximum(pi, 1e-8))[None, :]
        m = v.max(axis=1, keepdims=True)
        s = np.exp(v - m).sum(axis=1, keepdims=True)
        gamma = np.exp(v - m) / s
        evidence = (m + np.log(s)).sum()
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = evidence + (Fb / 2) * (np.log(invL).sum() - invL.sum() - (alpha ** 2).sum() + d * c)
        elbos.append(float(elbo))
        if ii > 0 and abs(elbo - elbos[-2]) < eps:
            break
    return gamma, pi, elbos


rng = np.random.default_rng(33)
cases = []
for name, T, d, centres, Fa, Fb, iters, eps in [
    ("two speakers", 8, 3, 2, 0.07, 0.8, 20, 1e-4),
    ("three speakers, strong data", 12, 4, 3, 0.3, 0.5, 10, 1e-6),
    ("one iteration", 6, 3, 2, 0.07, 0.8, 1, 1e-4),
]:
    means = rng.normal(0, 3, size=(centres, d))
    labels = np.arange(T) % centres
    X = means[labels] + rng.normal(0, 1, size=(T, d))
    warm = labels.copy()
    warm[0] = (warm[0] + 1) % centres  # one wrong warm-start label for the refinement to fix
    phi = rng.uniform(0.5, 5.0, size=d)
    gamma, pi, elbos = vbx(X, warm, phi, Fa, Fb, iters, eps)
    cases.append({
        "name": name, "features": X.tolist(), "labels": warm.tolist(), "phi": phi.tolist(),
        "Fa": Fa, "Fb": Fb, "maxIterations": iters, "epsilon": eps,
        "gamma": gamma.tolist(), "pi": pi.tolist(), "elbos": elbos,
    })
OUT.mkdir(parents=True, exist_ok=True)
(OUT / "vbx-reference.json").write_text(json.dumps(cases, indent=1) + "\n")
