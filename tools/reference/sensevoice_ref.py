"""Float64 reference of the sensevoice encoder: filter-bank LFR features with CMVN,
four prefix rows from the 16-row table, the scaled input plus sinusoidal positions,
the SAN-M stack (first layer, further layers, after-norm, tp layers, tp-norm), the
CTC head and its log-probabilities. Writes
tests/engine/arch/sensevoice/fixtures/sensevoice_ref.bin with the weights under
their tensor names, and for two utterances ("a." and "b.") the features and every
dump point. Run once by hand: /usr/bin/python3 sensevoice_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import frontend_reference as fr  # noqa: E402
import sanm_ref as sanm  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "sensevoice", "fixtures")
MELS, LFR_M, LFR_N = 16, 7, 6
DIN = MELS * LFR_M
D, HEADS, FF, KERNEL = 32, 4, 48, 5
N_FURTHER, N_TP, VOCAB = 3, 3, 48
LID, EVENT, EMO, TEXTNORM = 0, 1, 2, 14

sanm.D, sanm.HEADS, sanm.KERNEL = D, HEADS, KERNEL


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def layer_params(g, width):
    p = sanm.params(g, width)
    p["ff_w1"] = (1 / np.sqrt(D)) * g.standard_normal((FF, D))
    p["ff_b1"] = 0.1 * g.standard_normal(FF)
    p["ff_w2"] = (1 / np.sqrt(FF)) * g.standard_normal((D, FF))
    return {k: f32(v) for k, v in p.items()}


FILE_NAMES = {
    "norm1_w": "norm_attn.weight", "norm1_b": "norm_attn.bias", "qkv_w": "attn.qkv.weight",
    "qkv_b": "attn.qkv.bias", "out_w": "attn.out.weight", "out_b": "attn.out.bias",
    "fsmn_w": "attn.fsmn.weight", "norm2_w": "norm_ffn.weight", "norm2_b": "norm_ffn.bias",
    "ff_w1": "ffn.fc1.weight", "ff_b1": "ffn.fc1.bias", "ff_w2": "ffn.fc2.weight", "ff_b2": "ffn.fc2.bias",
}


def positions(width, count):
    out = np.zeros((count, width))
    h = width // 2
    ts = np.exp(-np.arange(h) * math.log(10000.0) / (h - 1))
    for r in range(count):
        out[r, :h] = np.sin((r + 1) * ts)
        out[r, h:2 * h] = np.cos((r + 1) * ts)
    return out


def ln(x, w, b):
    return sanm.ln(x, w, b, 1e-12)


def encode(fx, tag, feats, w):
    T = feats.shape[0]
    fx.add(tag + "frontend.in", feats)
    emb = w["enc.embed.weight"]
    lid, ev, tn = emb[[LID]], emb[[EVENT, EMO]], emb[[TEXTNORM]]
    fx.add(tag + "enc.prefix.lid_emb", lid)
    fx.add(tag + "enc.prefix.event_emo_emb", ev)
    fx.add(tag + "enc.prefix.textnorm_emb", tn)
    x = np.concatenate([lid, ev, tn, feats], 0)
    fx.add(tag + "enc.input.with_prefix", x)
    x = x * math.sqrt(D) + positions(DIN, T + 4)
    fx.add(tag + "enc.embed.out", x)
    y = sanm.layer(w["first"], x[None], True)
    fx.add(tag + "enc.encoders0.0.out", y[0])
    for i, p in enumerate(w["layers"]):
        y = sanm.layer(p, y, False)
        fx.add(tag + "enc.encoders.%d.out" % i, y[0])
    y = ln(y, w["enc.after_norm.weight"], w["enc.after_norm.bias"])
    fx.add(tag + "enc.after_norm.out", y[0])
    for i, p in enumerate(w["tp"]):
        y = sanm.layer(p, y, False)
        fx.add(tag + "enc.tp_encoders.%d.out" % i, y[0])
    y = ln(y, w["enc.tp_norm.weight"], w["enc.tp_norm.bias"])[0]
    fx.add(tag + "enc.tp_norm.out", y)
    logits = y @ w["ctc.head.weight"].T + w["ctc.head.bias"]
    fx.add(tag + "ctc.logits.raw", logits)
    m = logits.max(-1, keepdims=True)
    lp = logits - m - np.log(np.exp(logits - m).sum(-1, keepdims=True))
    fx.add(tag + "ctc.log_probs", lp)


def main():
    g = rng(29)
    fx = Fixture()
    w = {}

    def add(name, value):
        w[name] = fx.add("w." + name, f32(value))
        return w[name]

    shift = add("frontend.cmvn.shift", -10.0 + 0.5 * g.standard_normal(DIN))
    scale = add("frontend.cmvn.scale", 0.25 + 0.02 * g.standard_normal(DIN))
    add("enc.embed.weight", g.standard_normal((16, DIN)))

    def add_layer(prefix, width):
        p = layer_params(g, width)
        for k, v in p.items():
            fx.add("w." + prefix + "." + FILE_NAMES[k], v)
        return p

    w["first"] = add_layer("enc.encoders0.0", DIN)
    w["layers"] = [add_layer("enc.encoders.%d" % i, D) for i in range(N_FURTHER)]
    add("enc.after_norm.weight", 1 + 0.1 * g.standard_normal(D))
    add("enc.after_norm.bias", 0.1 * g.standard_normal(D))
    w["tp"] = [add_layer("enc.tp_encoders.%d" % i, D) for i in range(N_TP)]
    add("enc.tp_norm.weight", 1 + 0.1 * g.standard_normal(D))
    add("enc.tp_norm.bias", 0.1 * g.standard_normal(D))
    add("ctc.head.weight", (1 / np.sqrt(D)) * g.standard_normal((VOCAB, D)))
    add("ctc.head.bias", 0.1 * g.standard_normal(VOCAB))

    for tag, n in (("a.", 8000), ("b.", 5000)):
        x = fr.test_signal(n)
        fx.add(tag + "pcm", x.astype(np.float64))
        cfg = dict(n_samples=n, frame_length=400, frame_shift=160, n_mels=MELS, sample_rate=16000,
                   upscale_samples=True, lfr_m=LFR_M, lfr_n=LFR_N, apply_cmvn=True,
                   cmvn_shift=shift, cmvn_scale=scale)
        encode(fx, tag, fr.fbank(cfg, x), w)
    fx.write(os.path.join(OUT, "sensevoice_ref.bin"))


if __name__ == "__main__":
    main()
