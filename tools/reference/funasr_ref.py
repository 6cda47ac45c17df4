"""Float64 reference of the funasr_nano graphs: filter-bank LFR features, the SAN-M
encoder (scaled input plus sinusoidal positions, first layer, further layers,
after-norm, tp layers, tp-norm), the audio adaptor (linear, ReLU, linear, transformer
blocks), the decoder's audio rows (the mean of each eight adaptor rows), and the
language model's prefill over a prompt whose placeholder rows are those audio rows,
then eight greedy steps. Writes tests/engine/arch/funasr_nano/fixtures/funasr_ref.bin
with the weights under their tensor names, the samples, the prompt ids, the greedy
tokens and every dump point. Run once by hand: /usr/bin/python3 funasr_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import causal_lm_ref as lm  # noqa: E402
import frontend_reference as fr  # noqa: E402
import sanm_ref as sanm  # noqa: E402
import sensevoice_ref as sv  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "funasr_nano", "fixtures")
# The encoder's shapes are sensevoice_ref's (its layer parameters are reused).
MELS, LFR_M, LFR_N, DIN, D = sv.MELS, sv.LFR_M, sv.LFR_N, sv.DIN, sv.D
N_FURTHER, N_TP = 2, 2
PRE, L, A_HEADS, A_FF, N_ADAPTOR, A_EPS = 24, 32, 2, 24, 2, 1e-5
H, N_HEAD, N_KV, HEAD, INTER, N_LAYERS, VOCAB = 32, 4, 2, 8, 48, 2, 300
GROUP = 8
SAMPLES = 19200
PREFIX, SUFFIX, STEPS = 10, 5, 8

lm.HIDDEN, lm.N_HEAD, lm.N_KV, lm.HEAD, lm.INTER = H, N_HEAD, N_KV, HEAD, INTER


def adaptor_ln(x, w, b):
    return sanm.ln(x, w, b, A_EPS)


def adaptor(fx, w, x):
    x = x @ w["adaptor.linear1.weight"].T + w["adaptor.linear1.bias"]
    fx.add("adaptor.linear1.out", x)
    h = np.maximum(x, 0) @ w["adaptor.linear2.weight"].T + w["adaptor.linear2.bias"]
    fx.add("adaptor.linear2.out", h)
    t, dh = h.shape[0], L // A_HEADS
    for i in range(N_ADAPTOR):
        p = "adaptor.blocks.%d." % i

        def lin(v, name):
            return v @ w[p + name + ".weight"].T + w[p + name + ".bias"]

        x = adaptor_ln(h, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
        q = lin(x, "attn.q").reshape(t, A_HEADS, dh).transpose(1, 0, 2)
        k = lin(x, "attn.k").reshape(t, A_HEADS, dh).transpose(1, 0, 2)
        v = lin(x, "attn.v").reshape(t, A_HEADS, dh).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
        e = np.exp(s - s.max(-1, keepdims=True))
        a = ((e / e.sum(-1, keepdims=True)) @ v).transpose(1, 0, 2).reshape(t, L)
        h1 = h + lin(a, "attn.out")
        x2 = adaptor_ln(h1, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
        h = h1 + lin(np.maximum(lin(x2, "ffn.fc1"), 0), "ffn.fc2")
        if i == 0:
            fx.add("adaptor.blocks.0.out", h)
    fx.add("adaptor.out", h)
    return h


def decoder_rows(w, ids, audio, prefix):
    """Every layer's output over the prompt (placeholder rows replaced)."""
    emb = w["dec.token_embd.weight"][ids]
    x = np.concatenate([emb[:prefix], audio, emb[prefix + audio.shape[0]:]], 0)
    outs = []
    for p in w["layers"]:
        x = lm.layer(p, x, True)
        outs.append(x)
    return emb, outs


def head(w, x):
    return lm.rms(x, w["dec.output_norm.weight"]) @ w["dec.token_embd.weight"].T


def main():
    g = rng(38)
    fx = Fixture()
    w = {}

    def add(name, value):
        w[name] = fx.add("w." + name, sv.f32(value))
        return w[name]

    def add_layer(prefix, width):
        p = sv.layer_params(g, width)
        for k, v in p.items():
            fx.add("w." + prefix + "." + sv.FILE_NAMES[k], v)
        return p

    first = add_layer("enc.encoders0.0", DIN)
    layers = [add_layer("enc.encoders.%d" % i, D) for i in range(N_FURTHER)]
    add("enc.after_norm.weight", 1 + 0.1 * g.standard_normal(D))
    add("enc.after_norm.bias", 0.1 * g.standard_normal(D))
    tp = [add_layer("enc.tp_encoders.%d" % i, D) for i in range(N_TP)]
    add("enc.tp_norm.weight", 1 + 0.1 * g.standard_normal(D))
    add("enc.tp_norm.bias", 0.1 * g.standard_normal(D))

    def linear(name, n_in, n_out):
        add(name + ".weight", (1 / np.sqrt(n_in)) * g.standard_normal((n_out, n_in)))
        add(name + ".bias", 0.1 * g.standard_normal(n_out))

    def norm(name, n):
        add(name + ".weight", 1 + 0.1 * g.standard_normal(n))
        add(name + ".bias", 0.1 * g.standard_normal(n))

    linear("adaptor.linear1", D, PRE)
    linear("adaptor.linear2", PRE, L)
    for i in range(N_ADAPTOR):
        p = "adaptor.blocks.%d." % i
        norm(p + "norm_attn", L)
        for m in ("q", "k", "v", "out"):
            linear(p + "attn." + m, L, L)
        norm(p + "norm_ffn", L)
        linear(p + "ffn.fc1", L, A_FF)
        linear(p + "ffn.fc2", A_FF, L)
    add("dec.token_embd.weight", g.standard_normal((VOCAB, H)))
    w["layers"] = []
    for i in range(N_LAYERS):
        p = "dec.layers.%d." % i
        lw = {
            "attn_norm": add(p + "norm_attn.weight", 1 + 0.1 * g.standard_normal(H)),
            "ffn_norm": add(p + "norm_ffn.weight", 1 + 0.1 * g.standard_normal(H)),
            "wq": add(p + "attn.q.weight", (1 / np.sqrt(H)) * g.standard_normal((N_HEAD * HEAD, H))),
            "wk": add(p + "attn.k.weight", (1 / np.sqrt(H)) * g.standard_normal((N_KV * HEAD, H))),
            "wv": add(p + "attn.v.weight", (1 / np.sqrt(H)) * g.standard_normal((N_KV * HEAD, H))),
            "wo": add(p + "attn.o.weight", (1 / np.sqrt(N_HEAD * HEAD)) * g.standard_normal((H, N_HEAD * HEAD))),
            "q_norm": add(p + "attn.q_norm.weight", 1 + 0.1 * g.standard_normal(HEAD)),
            "k_norm": add(p + "attn.k_norm.weight", 1 + 0.1 * g.standard_normal(HEAD)),
        }
        gate = add(p + "ffn.gate.weight", (1 / np.sqrt(H)) * g.standard_normal((INTER, H)))
        up = add(p + "ffn.up.weight", (1 / np.sqrt(H)) * g.standard_normal((INTER, H)))
        lw["gate_up"] = np.concatenate([gate, up], 0)
        lw["down"] = add(p + "ffn.down.weight", (1 / np.sqrt(INTER)) * g.standard_normal((H, INTER)))
        lw["ffn_in_scale"] = np.ones(H)
        w["layers"].append(lw)
    add("dec.output_norm.weight", 1 + 0.1 * g.standard_normal(H))

    # Front-end and encoder.
    pcm = fr.test_signal(SAMPLES)
    fx.add("pcm", pcm.astype(np.float64))
    cfg = dict(n_samples=SAMPLES, frame_length=400, frame_shift=160, n_mels=MELS, sample_rate=16000,
               upscale_samples=True, lfr_m=LFR_M, lfr_n=LFR_N, apply_cmvn=False)
    feats = fr.fbank(cfg, pcm)
    fx.add("frontend.in", feats)
    T = feats.shape[0]
    x = feats * math.sqrt(D) + sv.positions(DIN, T)
    fx.add("enc.embed.out", x)
    y = sanm.layer(first, x[None], True)
    fx.add("enc.encoders0.0.out", y[0])
    for i, p in enumerate(layers):
        y = sanm.layer(p, y, False)
        fx.add("enc.encoders.%d.out" % i, y[0])
    y = sv.ln(y, w["enc.after_norm.weight"], w["enc.after_norm.bias"])
    fx.add("enc.after_norm.out", y[0])
    for i, p in enumerate(tp):
        y = sanm.layer(p, y, False)
        fx.add("enc.tp_encoders.%d.out" % i, y[0])
    y = sv.ln(y, w["enc.tp_norm.weight"], w["enc.tp_norm.bias"])[0]
    fx.add("enc.tp_norm.out", y)

    # Adaptor and the decoder's audio rows.
    rows = adaptor(fx, w, y)
    n_audio = (T - 1) // GROUP + 1
    audio = np.stack([rows[i * GROUP:(i + 1) * GROUP].mean(0) for i in range(n_audio)])
    fx.add("dec.audio_in", audio)

    # Prefill over prefix ids, the placeholders and suffix ids; then greedy steps.
    ids = np.concatenate([g.integers(1, VOCAB, PREFIX), np.zeros(n_audio, dtype=np.int64),
                          g.integers(1, VOCAB, SUFFIX)])
    fx.add("prompt.ids", ids.astype(np.float64))
    emb, outs = decoder_rows(w, ids, audio, PREFIX)
    fx.add("dec.token_emb", emb)
    x0 = np.concatenate([emb[:PREFIX], audio, emb[PREFIX + n_audio:]], 0)
    fx.add("dec.inputs_embeds.with_audio", x0)
    fx.add("dec.block.0.out", outs[0])
    fx.add("dec.block.%d.out" % (N_LAYERS - 1), outs[-1])
    fx.add("dec.out_before_head", lm.rms(outs[-1], w["dec.output_norm.weight"]))
    logits = head(w, outs[-1][-1])
    fx.add("dec.logits_raw.prefill", logits)
    tokens = [int(np.argmax(logits))]
    for k in range(STEPS):
        seq = np.concatenate([ids, np.array(tokens)])
        _, outs = decoder_rows(w, seq, audio, PREFIX)
        logits = head(w, outs[-1][-1])
        if k == STEPS - 1:
            fx.add("dec.logits_raw.gen8", logits)
        tokens.append(int(np.argmax(logits)))
    fx.add("tokens", np.array(tokens, dtype=np.float64))
    fx.write(os.path.join(OUT, "funasr_ref.bin"))


if __name__ == "__main__":
    main()
