"""Float64 reference of parakeet's streaming multi-talker pass, written from its
description alone: the whole recording's log-mel, cut into the cache-aware stream's
chunks (a first chunk, then chunks that repeat the pre-encode cache before their new
frames), one stream per active speaker that runs a chunk only when the speaker is active
in that chunk's probability window (this chunk and the one before), the speaker's
frames kept and the others silenced in the features (feature mode), the encoder frames
mapped back to probability frames, one transcript per speaker, and their merge by
segment start time.

It reuses the cache-aware model of parakeet_stream_indep_ref.py (the same seeded
weights, written by the test from parakeet_stream_indep.fix) with an embedded diarizer
whose speaker probabilities are sigmoid(logit) in every frame, and writes
tests/engine/arch/parakeet/fixtures/parakeet_mt_stream_indep.fix.

    /usr/bin/python3 tools/reference/parakeet_mt_stream_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, rng  # noqa: E402
import parakeet_stream_indep_ref as ps  # noqa: E402

MASK_FILL = float(np.float32(-16.6355))
S, R = ps.SUB, ps.CA_RIGHT
F1 = ps.SUB                   # sampling frames of the first chunk
CP = ps.SUB + 1               # pre-encode cache
DROP = (CP - 1) // ps.SUB + 1  # encoder frames dropped after the first chunk


def chunks(M):
    """[(start, end, new_start, drop, w)] of the multi-talker stream over M mel frames."""
    shift = S * (R + 1)
    out = []
    k = 0
    prev_new = 0
    while True:
        if k == 0:
            a, b, new = 0, F1 - S + shift, 0
        else:
            a, b = F1 - S - CP + k * shift, F1 - S + (k + 1) * shift
            new = F1 - S + k * shift
        a, b = max(0, min(a, M)), min(b, M)
        if b <= a or b <= new:
            break
        out.append((a, b, new, 0 if k == 0 else DROP, k * (R + 1)))
        if F1 - S - CP + (k + 1) * shift >= M:
            break
        k += 1
    return out


def diarizer_frames(M):
    """The diarizer's own frames over M mel frames in first-chunk mode: a first window of
    R x S + F1 frames, then windows that repeat CP frames before chunk_len x S new ones,
    DROP pre-encoder frames removed from every later window (a window left with none
    appends nothing); its subsampling is three stride-2 convolutions of kernel 3 and
    padding 1."""
    def sub(t):
        for _ in range(3):
            t = (t + 2 - 3) // 2 + 1
        return t
    pos, out, first = 0, 0, True
    while pos < M:
        if first:
            a, b = 0, min(M, R * S + F1)
        else:
            a, b = max(0, pos - CP), min(M, pos + (R + 1) * S)
        n = sub(b - a)
        if not first:
            n = 0 if DROP >= n else n - DROP
        out += n
        pos = b
        first = False
    return out


def diarizer_weights():
    """A diarizer whose conformer and transformer layers add nothing (zero weights, unit
    norms), so every frame's probabilities depend on that frame's pre-encoder output
    alone: seeded pre-encoder, projection and fc1; the speaker head's slots 0 and 1 read
    two seeded directions, scaled to saturate, slots 2 and 3 only a bias of -8."""
    from fixture import SeededWeights
    g = rng(6399)
    W = SeededWeights(g)
    p = "enc.pre_encode."
    for c in ("0", "2", "5"):
        W.add(p + "conv.%s.weight" % c, (4, 1, 3, 3), 0.5)
        W.add(p + "conv.%s.bias" % c, (4,), 0.1)
    for c in ("3", "6"):
        W.add(p + "conv.%s.weight" % c, (4, 4, 1, 1), 0.7)
        W.add(p + "conv.%s.bias" % c, (4,), 0.1)
    W.dense(p + "out", 8, 8)
    W.dense("diar.encoder_proj", 8, 8)
    W.dense("diar.fc1", 8, 8)
    W = {k: v.astype(np.float32).astype(np.float64) for k, v in W.items()}
    g2 = rng(77)
    us = [None] * 3000
    for it in range(3000):
        us[it] = g2.standard_normal(8)
    return W, us


def lnz(x):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5)


def diarizer_hidden(W, mel):
    """fc1's output (after its ReLU) for each of the diarizer's own frames: its
    first-chunk-mode windows, each through the pre-encoder, the later ones less DROP
    rows; conformer and transformer reduce to layer norms."""
    M = mel.shape[1]
    pos, first, rows = 0, True, []
    while pos < M:
        a, b = (0, min(M, R * S + F1)) if first else (max(0, pos - CP), min(M, pos + (R + 1) * S))
        x = ps.pre_encode(W, mel[:, a:b], causal=False)
        if not first:
            x = x[DROP:] if len(x) > DROP else x[:0]
        rows.append(x)
        pos, first = b, False
    e = lnz(np.concatenate(rows) * math.sqrt(8))
    y = lnz(lnz(ps.lin(e, W["diar.encoder_proj.weight"], W["diar.encoder_proj.bias"])))
    return np.maximum(ps.lin(np.maximum(y, 0), W["diar.fc1.weight"], W["diar.fc1.bias"]), 0)


def diarizer_head(H, us, picks):
    """Slot s reads direction us[it] with the threshold midway between two frames' values,
    scaled so the values' spread is 20 (the probabilities saturate)."""
    w = np.zeros((4, 8))
    b = np.full(4, -8.0)
    for s, (it, k) in enumerate(picks):
        z = H @ us[it]
        srt = np.sort(z)
        mid = -(srt[k - 1] + srt[k]) / 2
        sc = 20.0 / z.std()
        w[s] = sc * us[it]
        b[s] = sc * mid
    return w, b


def feature_mask(chunk, probs_col, w, P, first):
    pc = 0 if first else CP
    out = chunk.copy()
    for o in range(chunk.shape[1]):
        silenced = o < pc
        if not silenced:
            pf = w + (o - pc) // S
            silenced = pf >= P or probs_col[pf] <= 0.5
        col = chunk[:, o]
        out[:, o] = np.where(col == 0.0, MASK_FILL, 0.0 if silenced else col)
    return out


def run(W, pcm, logits, feature_mode=True, head=None):
    mel = ps.log_mel(pcm, "none")
    M = mel.shape[1]
    P = min(diarizer_frames(M), -(-M // 8))
    if head is None:
        probs1 = 1.0 / (1.0 + np.exp(-np.asarray(logits, dtype=np.float32).astype(np.float64)))
        probs = np.tile(probs1, (P, 1))  # [P, Sn]
    else:
        DW, H, w, b = head
        lg = H[:P] @ w.astype(np.float32).astype(np.float64).T + b.astype(np.float32).astype(np.float64)
        print("diarizer logits: min |logit| %.3g" % np.abs(lg).min())
        probs = 1.0 / (1.0 + np.exp(-lg))
    Sn = probs.shape[1]
    active = [s for s in range(Sn) if probs[:, s].max() > 0.5]
    geo = chunks(M)
    out = []
    for s in active:
        st = ps.CacheAwareStream(W, ps.CA_LEFT, ps.CA_RIGHT)
        fmap = []
        ran = 0
        for (a, b, new, drop, w) in geo:
            lo, hi = max(0, w - (R + 1)), min(P, w + (R + 1))
            if not probs[lo:hi, s].max() > 0.5:
                continue
            # Injection on a model without speaker kernels: the masks reach no kernel
            # and the features are the recording's own.
            c = feature_mask(mel[:, a:b], probs[:, s], w, P, a == 0 and new == 0) if feature_mode \
                else mel[:, a:b].copy()
            before = st.dec.frame
            st.run_chunk(c, b - a, drop, b - new)
            n = len(st.chunks[-1][1])
            fmap += [w + i for i in range(n)]
            ran += 1
        if not st.dec.tokens:
            continue
        toks = []
        for (t, cf, fr) in st.dec.tokens:
            toks.append((t, cf, fmap[min(max(fr, 0), len(fmap) - 1)]))
        st.dec.tokens = toks
        tk, text, raw = ps.result(st.dec)
        out.append((s, tk, text, raw, st.dec.margin, ran, [x[1] for x in st.chunks], [x[0] for x in st.chunks]))
    return M, P, probs, active, geo, out


def merge(out):
    pairs = []
    for (s, tk, text, raw, *_r) in out:
        if tk:
            pairs.append((tk[0][2], s, text, tk[0][2], tk[-1][3], raw))
    pairs.sort(key=lambda p: p[0])  # stable
    text = " ".join(p[2] for p in pairs if p[2])
    raw = " ".join(p[5] for p in pairs if p[5])
    return [(p[3], p[4], p[1] + 1) for p in pairs], text, raw


def txt(s):
    return np.frombuffer(s.encode(), dtype=np.uint8).astype(np.float64)


def add_case(f, name, W, pcm, logits, feature_mode=True, head=None):
    M, P, probs, active, geo, out = run(W, pcm, logits, feature_mode, head)
    p = "ref.%s." % name
    f.add(p + "info", np.array([M, P, len(geo)] + active, dtype=np.float64))
    f.add(p + "probs", probs)
    for (s, tk, text, raw, margin, ran, encs, mels) in out:
        q = p + "spk%d." % s
        f.add(q + "tokens", np.array([[t, t0, t1] for (t, cf, t0, t1) in tk], dtype=np.float64).reshape(-1, 3))
        f.add(q + "text", txt(text))
        f.add(q + "raw", txt(raw))
        f.add(q + "enc", np.concatenate(encs))
        if len(active) == 1:
            # The one speaker's chunks, as the stream's dumps show them.
            for i, (m, e) in enumerate(zip(mels, encs)):
                f.add(q + "chunk.%d.mel_in" % i, m)
                f.add(q + "chunk.%d.enc_out" % i, e)
        print("%-12s slot %d chunks=%d tokens=%d margin=%.4g text=%r" % (name, s, ran, len(tk), margin, text))
    segs, text, raw = merge(out)
    f.add(p + "segments", np.array(segs, dtype=np.float64).reshape(-1, 3))
    f.add(p + "text", txt(text))
    f.add(p + "raw", txt(raw))
    print("%-12s M=%d P=%d chunks=%s active=%s text=%r" % (name, M, P, [(g[0], g[1]) for g in geo], active, text))


def main():
    f = Fixture()
    Wca = {k: v.astype(np.float32).astype(np.float64)
           for k, v in ps.draw_weights(rng(112), causal=True, blank_bias=7.0, enc_scale=1.5).items()}
    pcm = ps.recording(rng(6367), 20800)
    # Two active slots (0 and 2), features masked per speaker.
    add_case(f, "feat2", Wca, pcm, [6.0, -6.0, 2.0, -6.0])
    # One active slot (3).
    add_case(f, "feat1", Wca, pcm, [-6.0, -6.0, -6.0, 4.0])
    # Injection (the default mode) on this model, which has no speaker kernels: every
    # speaker's stream sees the recording unmasked.
    add_case(f, "inj2", Wca, pcm, [6.0, -6.0, 2.0, -6.0], feature_mode=False)
    # A diarizer whose slots 0 and 1 are active in some frames only: chunks whose window
    # holds no active frame are skipped by that speaker's stream.
    DW, us = diarizer_weights()
    mel = ps.log_mel(pcm, "none")
    H = diarizer_hidden(DW, mel)
    w, b = diarizer_head(H, us, [(2621, 12), (2863, 11)])
    for k, v in DW.items():
        f.add("dia/" + k, v)
    f.add("dia/diar.single_spk_head.weight", w.astype(np.float32).astype(np.float64))
    f.add("dia/diar.single_spk_head.bias", b.astype(np.float32).astype(np.float64))
    add_case(f, "part2", Wca, pcm, None, head=(DW, H, w, b))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "parakeet", "fixtures", "parakeet_mt_stream_indep.fix")
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out), os.path.getsize(out), "bytes")


if __name__ == "__main__":
    main()
