"""Float64 reference of the parakeet encoder under three attention contexts (full,
a band of 3 / 3 frames and the band 2 / 4) and of the first step of its TDT
predictor and joint and of its CTC head, for
tests/engine/arch/parakeet/fixtures/parakeet_ref.bin. The fixture holds every weight
of a tiny model under its model-file name, the log-mel input and each stage's
expected output. Run once by hand: /usr/bin/python3 parakeet_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import conv_module, ff_half, layer_norm, lin, pre_encode, rel_attention, sigmoid  # noqa: E402
from enc_dec_ref import encoder_weights  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "parakeet", "fixtures")

D, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2
MELS, FRAMES = 128, 200
HP, LP, J, V, DUR = 16, 2, 16, 41, 5


def positions(first, count, d):
    inv = np.exp(np.arange(0, d, 2) * (-np.log(10000.0) / d))
    rows = []
    for r in range(count):
        p = first - r
        row = np.zeros(d)
        row[0::2] = np.sin(p * inv)
        row[1::2] = np.cos(p * inv)
        rows.append(row)
    return np.array(rows)


def layer(p, x, pos, left, right):
    y = ff_half(x, p, "ff1_")
    a = layer_norm(y, p["att_norm_w"], p["att_norm_b"])
    y = y + rel_attention(p, H, a, a, pos, left, right)
    c = layer_norm(y, p["conv_norm_w"], p["conv_norm_b"])
    cm, _ = conv_module(p, c, K)
    y = y + cm
    y = ff_half(y, p, "ff2_")
    return layer_norm(y, p["out_norm_w"], p["out_norm_b"])


def main():
    g = rng(27)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        if name.endswith("running_var"):
            w[name] = np.abs(w[name])
        f.add(name, w[name])
        return w[name]

    pe, blocks = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    add("pred.embed.weight", (V, HP), 1.0)
    for l in range(LP):
        add("pred.lstm.%d.Wx" % l, (4 * HP, HP), 1 / np.sqrt(HP))
        add("pred.lstm.%d.Wh" % l, (4 * HP, HP), 1 / np.sqrt(HP))
        add("pred.lstm.%d.bias" % l, (4 * HP,), 0.3)
    add("joint.enc.weight", (J, D), 1 / np.sqrt(D))
    add("joint.enc.bias", (J,), 0.1)
    add("joint.pred.weight", (J, HP), 1 / np.sqrt(HP))
    add("joint.pred.bias", (J,), 0.1)
    add("joint.out.weight", (V + DUR, J), 1 / np.sqrt(J))
    add("joint.out.bias", (V + DUR,), 0.1)
    add("head.ctc.weight", (V, D, 1), 1 / np.sqrt(D))
    add("head.ctc.bias", (V,), 0.1)

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    x0 = pre_encode(pe, mel[None, None], False) * np.sqrt(D)  # xscaling
    f.add("out.enc.pre_encode", x0[0] / np.sqrt(D))
    t = x0.shape[1]
    for name, left, right in (("full", -1, -1), ("band33", 3, 3), ("band24", 2, 4)):
        pos = positions(t - 1, 2 * t - 1, D) if left < 0 else positions(left, left + right + 1, D)
        x = x0
        for b, p in enumerate(blocks):
            x = layer(p, x, pos, left, right)
            f.add("out.%s.enc.block.%d" % (name, b), x[0])
        f.add("out.%s.enc.final" % name, x[0])
        if name == "full":
            enc = x[0]

    # First transducer step: a zero input and zero states.
    h_in = np.zeros(HP)
    for l in range(LP):
        z = w["pred.lstm.%d.Wx" % l] @ h_in + w["pred.lstm.%d.Wh" % l] @ np.zeros(HP) + w["pred.lstm.%d.bias" % l]
        i, fg, gg, o = sigmoid(z[:HP]), sigmoid(z[HP:2 * HP]), np.tanh(z[2 * HP:3 * HP]), sigmoid(z[3 * HP:])
        c = i * gg
        h = o * np.tanh(c)
        f.add("out.dec.lstm.%d.h.0" % l, h)
        f.add("out.dec.lstm.%d.c.0" % l, c)
        h_in = h
    zj = lin(enc[0], w["joint.enc.weight"], w["joint.enc.bias"]) + lin(h_in, w["joint.pred.weight"],
                                                                        w["joint.pred.bias"])
    logits = lin(np.maximum(zj, 0), w["joint.out.weight"], w["joint.out.bias"])
    f.add("out.dec.joint.0", logits)
    ctc = enc @ w["head.ctc.weight"][:, :, 0].T + w["head.ctc.bias"]
    m = ctc.max(-1, keepdims=True)
    f.add("out.dec.ctc.logprobs", ctc - m - np.log(np.exp(ctc - m).sum(-1, keepdims=True)))
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "parakeet_ref.bin"))


if __name__ == "__main__":
    main()
