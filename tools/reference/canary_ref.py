"""Float64 reference of the canary encoder and of the decoder's prompt pass, for
tests/engine/arch/canary/fixtures/canary_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, the log-mel input, the prompt ids and the
expected outputs of each stage. Run once by hand: /usr/bin/python3 canary_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, lin  # noqa: E402
from enc_dec_ref import encode, encoder_weights, mha  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "canary", "fixtures")

D, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2  # encoder
DD, HD, FD, LD, V, P = 32, 4, 64, 2, 40, 16  # decoder
MELS, FRAMES = 128, 40
PROMPT = [4, 2, 18, 19, 19, 6, 9]


def main():
    g = rng(41)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    pe, blocks = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    add("dec.embed.token.weight", (V, DD), 1.0)
    add("dec.embed.pos_enc", (P, DD), 0.5)
    add("dec.embed.norm.weight", (DD,), 0.1, 1.0)
    add("dec.embed.norm.bias", (DD,), 0.1)
    for l in range(LD):
        q = "dec.layer.%d." % l
        for n in ("norm1", "norm2", "norm3"):
            add(q + n + ".weight", (DD,), 0.1, 1.0)
            add(q + n + ".bias", (DD,), 0.1)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "o"):
                add(q + a + "." + n + ".weight", (DD, DD), 1 / np.sqrt(DD))
                add(q + a + "." + n + ".bias", (DD,), 0.1)
        add(q + "ffn.up.weight", (FD, DD), 1 / np.sqrt(DD))
        add(q + "ffn.up.bias", (FD,), 0.1)
        add(q + "ffn.down.weight", (DD, FD), 1 / np.sqrt(FD))
        add(q + "ffn.down.bias", (DD,), 0.1)
    add("dec.norm.weight", (DD,), 0.1, 1.0)
    add("dec.norm.bias", (DD,), 0.1)
    add("dec.head.weight", (V, DD), 1 / np.sqrt(DD))
    add("dec.head.bias", (V,), 0.1)

    # The running variance must be positive in the file as in the reference.
    for b in range(NL):
        name = "enc.blocks.%d.conv.bn.running_var" % b
        w[name] = np.abs(w[name])
    f.entries = [(n, np.abs(a) if n.endswith("running_var") else a) for n, a in f.entries]

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    enc = encode(f, pe, blocks, mel, D, H, K)
    f.add("out.enc.final", enc)

    f.add("in.prompt", np.array(PROMPT, dtype=np.float64))
    n = len(PROMPT)
    x = layer_norm(w["dec.embed.token.weight"][PROMPT] + w["dec.embed.pos_enc"][:n],
                   w["dec.embed.norm.weight"], w["dec.embed.norm.bias"])
    mask = np.triu(np.full((n, n), -1e9), 1)
    for l in range(LD):
        q = "dec.layer.%d." % l
        h = layer_norm(x, w[q + "norm1.weight"], w[q + "norm1.bias"])
        a = mha(h, h, w, q + "self_attn.", HD, mask)
        f.add("out.dec.layer.%d.self_attn" % l, a)
        x1 = x + a
        c = mha(layer_norm(x1, w[q + "norm2.weight"], w[q + "norm2.bias"]), enc, w, q + "cross_attn.", HD)
        f.add("out.dec.layer.%d.cross_attn" % l, c)
        x2 = x1 + c
        hh = np.maximum(lin(layer_norm(x2, w[q + "norm3.weight"], w[q + "norm3.bias"]), w[q + "ffn.up.weight"],
                            w[q + "ffn.up.bias"]), 0)
        ff = lin(hh, w[q + "ffn.down.weight"], w[q + "ffn.down.bias"])
        f.add("out.dec.layer.%d.ffn" % l, ff)
        x = x2 + ff
    logits = lin(layer_norm(x, w["dec.norm.weight"], w["dec.norm.bias"]), w["dec.head.weight"], w["dec.head.bias"])
    f.add("out.dec.logits", logits)
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "canary_ref.bin"))


if __name__ == "__main__":
    main()
