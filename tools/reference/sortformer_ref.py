"""Float64 reference of one sortformer chunk: the subsampling, the conformer layers
over the scaled frames with full attention, the projection, the post-LN transformer
(queries and keys each scaled by d^-1/4) and the speaker head, for
tests/engine/arch/sortformer/fixtures/sortformer_ref.bin. The fixture holds every
weight of a tiny model under its model-file name, the log-mel input and each stage's
expected output. It also holds the probabilities of the pass a multi-talker parakeet
runs over the same input ("out.mt.diar.probs"): a first chunk of 9 mel frames, then
chunks of 2 subsampled frames each re-reading 9 mel frames of history and dropping
its first 2 subsampled frames, every chunk heard after the FIFO of all the frames
before it (the input is shorter than the FIFO, so nothing reaches the speaker cache).
Run once by hand: /usr/bin/python3 sortformer_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import conformer_layer, layer_norm, lin, pre_encode, sigmoid, softmax  # noqa: E402
from enc_dec_ref import encoder_weights, position_table  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "sortformer", "fixtures")

E, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2
TD, TH, TFF, TL, S = 16, 4, 32, 2, 4
MELS, FRAMES = 128, 200


def transformer_block(p, x):
    t = x.shape[0]
    d = TD // TH
    q = lin(x, p["q_w"], p["q_b"]).reshape(t, TH, d).transpose(1, 0, 2) / d ** 0.25
    k = lin(x, p["k_w"], p["k_b"]).reshape(t, TH, d).transpose(1, 0, 2) / d ** 0.25
    v = lin(x, p["v_w"], p["v_b"]).reshape(t, TH, d).transpose(1, 0, 2)
    a = softmax(q @ k.transpose(0, 2, 1)) @ v
    a = a.transpose(1, 0, 2).reshape(t, TD)
    h = layer_norm(lin(a, p["out_w"], p["out_b"]) + x, p["n1_w"], p["n1_b"])
    ff = lin(np.maximum(lin(h, p["in_w"], p["in_b"]), 0), p["ffo_w"], p["ffo_b"])
    return layer_norm(ff + h, p["n2_w"], p["n2_b"])


def diarize(pe, blocks, head, mel):
    """Speaker probabilities of the frames of one stretch of subsampled frames."""
    x = mel * np.sqrt(E)
    pos = position_table(x.shape[1], E)
    for p in blocks:
        x, _ = conformer_layer(p, H, K, x, pos)
    proj_w, proj_b, tf, fc1_w, fc1_b, head_w, head_b = head
    y = lin(x[0], proj_w, proj_b)
    for p in tf:
        y = transformer_block(p, y)
    h = np.maximum(lin(np.maximum(y, 0), fc1_w, fc1_b), 0)
    return sigmoid(lin(h, head_w, head_b))


def first_chunk_pass(pe, blocks, head, mel, first=9, history=9, chunk=2, drop=2, sub=8):
    frames = mel.shape[1]
    fifo = np.zeros((0, E))
    out = []
    pos = 0
    while pos < frames:
        if pos == 0:
            w0, w1 = 0, min(frames, first)
        else:
            w0, w1 = max(0, pos - history), min(frames, pos + chunk * sub)
        x = pre_encode(pe, mel[None, None, :, w0:w1], False)[0]
        if pos > 0:
            x = x[drop:]
        pos = w1
        if x.shape[0] == 0:
            continue
        both = np.concatenate([fifo, x])
        out.append(diarize(pe, blocks, head, both[None])[fifo.shape[0]:])
        fifo = both
    return np.concatenate(out)


def main():
    g = rng(44)
    f = Fixture()

    def add(name, shape, scale, offset=0.0):
        a = offset + scale * g.standard_normal(shape)
        if name.endswith("running_var"):
            a = np.abs(a)
        f.add(name, a)
        return a

    pe, blocks = encoder_weights(add, E, H, FF, K, CH, NL, MELS)
    proj_w = add("diar.encoder_proj.weight", (TD, E), 1 / np.sqrt(E))
    proj_b = add("diar.encoder_proj.bias", (TD,), 0.1)
    tf = []
    for l in range(TL):
        q = "tf.blocks.%d." % l
        p = {}
        p["n1_w"] = add(q + "norm_1.weight", (TD,), 0.1, 1.0)
        p["n1_b"] = add(q + "norm_1.bias", (TD,), 0.1)
        for k in ("q", "k", "v", "out"):
            p[k + "_w"] = add(q + "attn.%s.weight" % k, (TD, TD), 1 / np.sqrt(TD))
            p[k + "_b"] = add(q + "attn.%s.bias" % k, (TD,), 0.1)
        p["n2_w"] = add(q + "norm_2.weight", (TD,), 0.1, 1.0)
        p["n2_b"] = add(q + "norm_2.bias", (TD,), 0.1)
        p["in_w"] = add(q + "ff.in.weight", (TFF, TD), 1 / np.sqrt(TD))
        p["in_b"] = add(q + "ff.in.bias", (TFF,), 0.1)
        p["ffo_w"] = add(q + "ff.out.weight", (TD, TFF), 1 / np.sqrt(TFF))
        p["ffo_b"] = add(q + "ff.out.bias", (TD,), 0.1)
        tf.append(p)
    fc1_w = add("diar.fc1.weight", (TD, TD), 1 / np.sqrt(TD))
    fc1_b = add("diar.fc1.bias", (TD,), 0.1)
    head_w = add("diar.single_spk_head.weight", (S, TD), 2 / np.sqrt(TD))
    head_b = add("diar.single_spk_head.bias", (S,), 0.1)
    add("diar.spk_head.weight", (S, 2 * TD), 1 / np.sqrt(TD))
    add("diar.spk_head.bias", (S,), 0.1)

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    x = pre_encode(pe, mel[None, None], False)  # (1, T, E)
    f.add("out.pre_encode", x[0])
    x = x * np.sqrt(E)
    pos = position_table(x.shape[1], E)
    for p in blocks:
        x, _ = conformer_layer(p, H, K, x, pos)
    enc = x[0]
    f.add("out.enc.fastconformer", enc)
    y = lin(enc, proj_w, proj_b)
    for p in tf:
        y = transformer_block(p, y)
    f.add("out.enc.transformer", y)
    h = np.maximum(lin(np.maximum(y, 0), fc1_w, fc1_b), 0)
    f.add("out.diar.probs", sigmoid(lin(h, head_w, head_b)))
    head = (proj_w, proj_b, tf, fc1_w, fc1_b, head_w, head_b)
    mt = first_chunk_pass(pe, blocks, head, mel)
    f.add("out.mt.diar.probs", mt[: (FRAMES + 7) // 8])
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "sortformer_ref.bin"))


if __name__ == "__main__":
    main()
