"""Float64 reference of the cohere_asr encoder (with its query bias and position
biases kept apart, as the model file stores them) and of the decoder's prompt pass
(the head tied to the token embedding), for
tests/engine/arch/cohere/fixtures/cohere_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, the log-mel input, the prompt ids and the
expected outputs of each stage. Run once by hand: /usr/bin/python3 cohere_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, lin  # noqa: E402
from enc_dec_ref import encode, encoder_weights, mha  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "cohere", "fixtures")

D, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2  # encoder
DD, HD, FD, LD, V, P = 32, 4, 64, 2, 40, 16  # decoder
MELS, FRAMES = 128, 40
PROMPT = [12, 2, 3, 4, 9, 9, 5, 6, 7, 8]


def main():
    f = Fixture()
    w = {}
    g = rng(43)

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    pe, blocks = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    add("enc_dec_proj.weight", (DD, D), 1 / np.sqrt(D))
    add("enc_dec_proj.bias", (DD,), 0.1)
    add("dec.embed.token.weight", (V, DD), 1.0)
    add("dec.embed.pos_enc", (P, DD), 0.5)
    add("dec.embed.norm.weight", (DD,), 0.1, 1.0)
    add("dec.embed.norm.bias", (DD,), 0.1)
    for l in range(LD):
        q = "dec.blocks.%d." % l
        for n in ("norm_self", "norm_cross", "norm_ff"):
            add(q + n + ".weight", (DD,), 0.1, 1.0)
            add(q + n + ".bias", (DD,), 0.1)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "out"):
                add(q + a + "." + n + ".weight", (DD, DD), 1 / np.sqrt(DD))
                add(q + a + "." + n + ".bias", (DD,), 0.1)
        add(q + "ff.dense_in.weight", (FD, DD), 1 / np.sqrt(DD))
        add(q + "ff.dense_in.bias", (FD,), 0.1)
        add(q + "ff.dense_out.weight", (DD, FD), 1 / np.sqrt(FD))
        add(q + "ff.dense_out.bias", (DD,), 0.1)
    add("dec.final_norm.weight", (DD,), 0.1, 1.0)
    add("dec.final_norm.bias", (DD,), 0.1)
    add("head.bias", (V,), 0.1)

    # The running variance must be positive in the file as in the reference.
    for b in range(NL):
        name = "enc.blocks.%d.conv.bn.running_var" % b
        w[name] = np.abs(w[name])
    f.entries = [(n, np.abs(a) if n.endswith("running_var") else a) for n, a in f.entries]

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    x = encode(f, pe, blocks, mel, D, H, K)
    f.add("out.enc.final", x)
    enc = lin(x, w["enc_dec_proj.weight"], w["enc_dec_proj.bias"])
    f.add("out.enc.proj", enc)

    f.add("in.prompt", np.array(PROMPT, dtype=np.float64))
    n = len(PROMPT)
    x = layer_norm(w["dec.embed.token.weight"][PROMPT] + w["dec.embed.pos_enc"][:n],
                   w["dec.embed.norm.weight"], w["dec.embed.norm.bias"])
    mask = np.triu(np.full((n, n), -1e9), 1)
    for l in range(LD):
        q = "dec.blocks.%d." % l
        h = layer_norm(x, w[q + "norm_self.weight"], w[q + "norm_self.bias"])
        x1 = x + mha(h, h, w, q + "self_attn.", HD, mask, "out")
        h = layer_norm(x1, w[q + "norm_cross.weight"], w[q + "norm_cross.bias"])
        c = mha(h, enc, w, q + "cross_attn.", HD, out="out")
        x2 = x1 + c
        hh = np.maximum(lin(layer_norm(x2, w[q + "norm_ff.weight"], w[q + "norm_ff.bias"]), w[q + "ff.dense_in.weight"],
                            w[q + "ff.dense_in.bias"]), 0)
        x = x2 + lin(hh, w[q + "ff.dense_out.weight"], w[q + "ff.dense_out.bias"])
        f.add("out.dec.block.%d" % l, x)
    logits = lin(layer_norm(x, w["dec.final_norm.weight"], w["dec.final_norm.bias"]), w["dec.embed.token.weight"],
                 w["head.bias"])
    f.add("out.dec.logits", logits)
    m = logits.max(axis=1, keepdims=True)
    f.add("out.dec.log_probs", logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True)))
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "cohere_ref.bin"))


if __name__ == "__main__":
    main()
