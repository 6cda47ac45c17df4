"""Float64 reference of one decoder-only language-model layer (RMS norm, grouped-query
attention with NeoX rotary positions, optional per-head Q/K norms, SwiGLU). Writes
tests/engine/blocks/fixtures/causal_lm.bin. Run once by hand: /usr/bin/python3 causal_lm_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "blocks", "fixtures")
HIDDEN, N_HEAD, N_KV, HEAD, INTER, EPS, THETA = 16, 4, 2, 4, 12, 1e-6, 10000.0


def rms(x, w, eps=EPS):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def rope(x, pos, theta=THETA):
    """NeoX rotation of x (T, heads, head) at positions pos (T,)."""
    half = x.shape[-1] // 2
    inv = theta ** (-np.arange(half) * 2.0 / x.shape[-1])
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], -1)


def silu(x):
    return x / (1 + np.exp(-x))


def decoder_layer(p, x, n_head, n_kv, head, eps=EPS, theta=THETA, qk_norm=False, in_scale=False):
    """One layer over x (T, hidden) at positions 0..T-1 with causal attention. p holds
    attn_norm, ffn_norm, wq, wk, wv, wo, gate_up (gate rows first), down and, as asked,
    q_norm, k_norm and ffn_in_scale, each as (out, in) matrices or vectors."""
    t = x.shape[0]
    inter = p["down"].shape[1]
    pos = np.arange(t, dtype=np.float64)
    h = rms(x, p["attn_norm"], eps)
    q = (h @ p["wq"].T).reshape(t, n_head, head)
    k = (h @ p["wk"].T).reshape(t, n_kv, head)
    v = (h @ p["wv"].T).reshape(t, n_kv, head)
    if qk_norm:
        q = rms(q, p["q_norm"], eps)
        k = rms(k, p["k_norm"], eps)
    q, k = rope(q, pos, theta), rope(k, pos, theta)
    out = np.zeros((t, n_head, head))
    group = n_head // n_kv
    for hh in range(n_head):
        kh = hh // group
        s = q[:, hh] @ k[:, kh].T / np.sqrt(head)
        s = s + np.triu(np.full((t, t), -np.inf), 1)
        e = np.exp(s - s.max(-1, keepdims=True))
        out[:, hh] = (e / e.sum(-1, keepdims=True)) @ v[:, kh]
    r = x + out.reshape(t, n_head * head) @ p["wo"].T
    f = rms(r, p["ffn_norm"], eps)
    if in_scale:
        f = f * p["ffn_in_scale"]
    gu = f @ p["gate_up"].T
    return r + (silu(gu[:, :inter]) * gu[:, inter:]) @ p["down"].T


def audio_prompt_logits(w, ids, audio, at, n_layers, n_head, n_kv, head, eps, theta, tap=None):
    """Logits (T, vocab) of a decoder-only model over the prompt `ids` whose rows at ..
    at + len(audio) - 1 are the audio rows: the model file's "dec.*" weights in w, Q/K
    norms, the head tied to the token embedding. tap(name, array) sees the stages."""
    emb = w["dec.token_embd.weight"]
    x = emb[ids]
    if tap:
        tap("dec.token_emb", x)
    x = x.copy()
    x[at:at + len(audio)] = audio
    if tap:
        tap("dec.audio_injected", x)
    for layer_index in range(n_layers):
        p = "dec.blocks.%d." % layer_index
        lw = {
            "attn_norm": w[p + "norm_attn.weight"], "ffn_norm": w[p + "norm_ffn.weight"],
            "wq": w[p + "attn.q.weight"], "wk": w[p + "attn.k.weight"], "wv": w[p + "attn.v.weight"],
            "wo": w[p + "attn.o.weight"], "q_norm": w[p + "attn.q_norm.weight"], "k_norm": w[p + "attn.k_norm.weight"],
            "gate_up": np.concatenate([w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"]]),
            "down": w[p + "ffn.down.weight"],
        }
        x = decoder_layer(lw, x, n_head, n_kv, head, eps, theta, qk_norm=True)
        if tap:
            tap("dec.block.%d.out" % layer_index, x)
    out = rms(x, w["dec.output_norm.weight"], eps)
    if tap:
        tap("dec.out_before_head", out)
    return out @ emb.T


def add_decoder_weights(w, H, NH, NKV, HD, I, LD, qk_norm):
    """A decoder-only model's layers (a SeededWeights, "dec.blocks.%d.*"), without biases."""
    for b in range(LD):
        p = "dec.blocks.%d." % b
        w.norm(p + "norm_attn", H, False)
        w.norm(p + "norm_ffn", H, False)
        w.dense(p + "attn.q", H, NH * HD, False)
        w.dense(p + "attn.k", H, NKV * HD, False)
        w.dense(p + "attn.v", H, NKV * HD, False)
        w.dense(p + "attn.o", NH * HD, H, False)
        if qk_norm:
            w.add(p + "attn.q_norm.weight", (HD,), 0.2, 1.0)
            w.add(p + "attn.k_norm.weight", (HD,), 0.2, 1.0)
        w.dense(p + "ffn.gate", H, I, False)
        w.dense(p + "ffn.up", H, I, False)
        w.dense(p + "ffn.down", I, H, False)


def decoder_layers(w, LD, qk_norm):
    """The layers of add_decoder_weights as decoder_layer takes them."""
    layers = []
    for b in range(LD):
        p = "dec.blocks.%d." % b
        l = {"attn_norm": w[p + "norm_attn.weight"], "ffn_norm": w[p + "norm_ffn.weight"],
             "wq": w[p + "attn.q.weight"], "wk": w[p + "attn.k.weight"], "wv": w[p + "attn.v.weight"],
             "wo": w[p + "attn.o.weight"],
             "gate_up": np.concatenate([w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"]]),
             "down": w[p + "ffn.down.weight"]}
        if qk_norm:
            l["q_norm"] = w[p + "attn.q_norm.weight"]
            l["k_norm"] = w[p + "attn.k_norm.weight"]
        layers.append(l)
    return layers


def greedy_tokens(f, forward, prompt, eos, count=9):
    """Greedy decoding of `count` tokens from forward(ids, record) (the last row's logits;
    the prompt's recorded): "dec.logits_raw", "dec.logits_raw.gen8" and "out.tokens"."""
    logits = forward(prompt, True)
    f.add("dec.logits_raw", logits)
    out = [int(np.argmax(logits))]
    while len(out) < count:
        assert out[-1] != eos, "the seeded model ends early: choose another seed"
        logits = forward(prompt + out, False)
        if len(out) == 8:
            f.add("dec.logits_raw.gen8", logits)
        out.append(int(np.argmax(logits)))
    f.add("out.tokens", np.array(out, dtype=np.float64))
    return out


def layer(p, x, optional):
    """The fixture's layer: Q/K norms and the feed-forward input scale when optional."""
    return decoder_layer(p, x, N_HEAD, N_KV, HEAD, qk_norm=optional, in_scale=optional)


def main():
    g = rng(21)
    fx = Fixture()
    s = 1 / np.sqrt(HIDDEN)
    p = {
        "attn_norm": 1 + 0.1 * g.standard_normal(HIDDEN),
        "ffn_norm": 1 + 0.1 * g.standard_normal(HIDDEN),
        "wq": s * g.standard_normal((N_HEAD * HEAD, HIDDEN)),
        "wk": s * g.standard_normal((N_KV * HEAD, HIDDEN)),
        "wv": s * g.standard_normal((N_KV * HEAD, HIDDEN)),
        "wo": (1 / np.sqrt(N_HEAD * HEAD)) * g.standard_normal((HIDDEN, N_HEAD * HEAD)),
        "q_norm": 1 + 0.2 * g.standard_normal(HEAD),
        "k_norm": 1 + 0.2 * g.standard_normal(HEAD),
        "gate_up": s * g.standard_normal((2 * INTER, HIDDEN)),
        "down": (1 / np.sqrt(INTER)) * g.standard_normal((HIDDEN, INTER)),
        "ffn_in_scale": 1 + 0.2 * g.standard_normal(HIDDEN),
    }
    for k, v in p.items():
        fx.add("w." + k, v)
    for seq in ("a", "b"):
        x = fx.add("x." + seq, g.standard_normal((7, HIDDEN)))
        fx.add("plain." + seq, layer(p, x, False))
        fx.add("normed." + seq, layer(p, x, True))
    fx.write(os.path.join(OUT, "causal_lm.bin"))


if __name__ == "__main__":
    main()
