"""Float64 reference of the granite_speech recogniser for
tests/engine/arch/granite_speech/fixtures/granite_speech_ref.bin: the stacked log-mel
features, the block-attention conformer (Shaw positions, the CTC-shaped bypass after
the middle block, one concatenated state), the query-transformer projector over
windows of encoder frames, and the decoder's prefill of the plain prompt with the
audio tokens in place (scaled embeddings, attention and residual multipliers, the
logits divided by their scale). The fixture holds every weight of a tiny model under
its model-file name, one recording ("in"), the prompt ids, every named result
("ref.<name>") and the folded batch norm next to the unfolded one.
Run once by hand: /usr/bin/python3 granite_speech_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import shaw  # noqa: E402
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402
from granite_lm_ref import (RoundedWeights, add_decoder_weights, add_frontend_tables, decoder_layer,  # noqa: E402
                            rms)
from granite5_ctc_ref import lin, silu, softmax  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "granite_speech", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
LAYERS, E, HEADS, HD, FFM, K, EXP, C, MAXPOS, O = 4, 16, 2, 8, 2, 3, 2, 4, 6, 6
CAT = [2]  # the state after block 1, kept before the bypass that follows it
PRJ_LAYERS, Q, PRJ_I, PRJ_HEADS, W, DR, PRJ_EPS = 2, 16, 32, 2, 6, 2, 1e-12
DEC_LAYERS, D, DI, DEC_HEADS, KV_HEADS, DHD = 3, 16, 24, 4, 2, 4
EMB_MULT, LOGIT_SCALE, ATT_MULT, RES_MULT, THETA, EPS = 2.0, 4.0, 0.25, 0.5, 10000.0, 1e-5
MELS, NFFT, WIN, HOP = 8, 512, 400, 160
G, FF, S, NQ = E * EXP, E * FFM, E * (1 + len(CAT)), W // DR
COUNT = HOP * 35 + 51  # 35 mel frames kept, 34 used: 17 encoder frames (a partial attention block and window)
# The byte-level vocabulary of the writer: the 256 bytes, five chat pieces, then
# "system", "user", "assistant" with their prefixes and "tok<i>" fillers.
VOCAB = 300
PREFIX, SUFFIX = "USER: ", "can you transcribe the speech into a written format?\n ASSISTANT:"


def ln(x, w, b, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def features(w, x):
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=NFFT, win_length=WIN, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=len(x), n_out_frames=0, mel_filterbank=list(w["frontend.mel_filterbank"].ravel()),
               window_samples=list(w["frontend.window"]))
    mel = log_mel(cfg, x)  # (MELS, frames)
    frames = mel.shape[1] // 2 * 2
    return mel[:, :frames].T.reshape(frames // 2, 2 * MELS)


def ff(x, w, q, n):
    h = silu(lin(ln(x, w[q + "norm_" + n + ".weight"], w[q + "norm_" + n + ".bias"]), w[q + n + ".up.weight"],
                 w[q + n + ".up.bias"]))
    return x + 0.5 * lin(h, w[q + n + ".down.weight"], w[q + n + ".down.bias"])


def attention(x, w, q):
    T = x.shape[0]
    n = (T + C - 1) // C
    last = T - C * (n - 1)
    mask = np.zeros((n, C, C))
    if 0 < last < C:
        mask[n - 1][:, last:] = -np.inf
    p = dict(norm_w=w[q + "norm_attn.weight"], norm_b=w[q + "norm_attn.bias"], q_w=w[q + "attn.q.weight"],
             kv_w=w[q + "attn.kv.weight"], rel_pos=w[q + "attn.rel_pos_emb.weight"], out_w=w[q + "attn.out.weight"],
             out_b=w[q + "attn.out.bias"])
    return shaw(p, x[None], HEADS, HD, C, n, MAXPOS, mask)[0]


def fold(w, q):
    scale = w[q + "conv.bn.weight"] / np.sqrt(w[q + "conv.bn.running_var"] + 1e-5)
    return scale, w[q + "conv.bn.bias"] - w[q + "conv.bn.running_mean"] * scale


def conv_module(x, w, q, folded):
    T = x.shape[0]
    y = lin(ln(x, w[q + "norm_conv.weight"], w[q + "norm_conv.bias"]), w[q + "conv.pointwise1.weight"][:, :, 0],
            w[q + "conv.pointwise1.bias"])
    g = y[:, :G] / (1.0 + np.exp(-y[:, G:]))
    pad = (K - 1) // 2
    gp = np.concatenate([np.zeros((pad, G)), g, np.zeros((pad, G))])
    kern = w[q + "conv.depthwise.weight"][:, 0, :]  # (G, K)
    z = np.array([(gp[t:t + K] * kern.T).sum(axis=0) for t in range(T)])
    if folded:
        scale, shift = fold(w, q)
        z = z * scale + shift
    else:
        z = (z - w[q + "conv.bn.running_mean"]) / np.sqrt(w[q + "conv.bn.running_var"] + 1e-5) * \
            w[q + "conv.bn.weight"] + w[q + "conv.bn.bias"]
    return lin(silu(z), w[q + "conv.pointwise2.weight"][:, :, 0], w[q + "conv.pointwise2.bias"])


def encode(w, feats, named, folded=True):
    mid = LAYERS // 2
    x = lin(feats, w["enc.input_linear.weight"], w["enc.input_linear.bias"])
    named["enc.mel.in"] = feats
    named["enc.input_linear.out"] = x
    saved = []
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        x = ff(x, w, q, "ff1")
        x = x + attention(x, w, q)
        x = x + conv_module(x, w, q, folded)
        x = ff(x, w, q, "ff2")
        x = ln(x, w[q + "norm_post.weight"], w[q + "norm_post.bias"])
        if i + 1 in CAT:
            saved.append(x)
        if i + 1 == mid:
            p = softmax(lin(x, w["enc.ctc_proj.weight"], w["enc.ctc_proj.bias"]))
            x = x + lin(p, w["enc.ctc_bypass.weight"], w["enc.ctc_bypass.bias"])
        if i in (0, mid, LAYERS - 1):
            named["enc.block.%d.out" % i] = x
    out = np.concatenate(saved + [x], axis=1)
    named["enc.out"] = out
    return out


def qformer_attention(q, k, v):
    d = Q // PRJ_HEADS
    out = np.zeros_like(q)
    for h in range(PRJ_HEADS):
        c = slice(h * d, (h + 1) * d)
        out[:, c] = softmax(q[:, c] @ k[:, c].T / math.sqrt(d)) @ v[:, c]
    return out


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def project(w, enc, named):
    T = enc.shape[0]
    n_win = (T + W - 1) // W
    frames = np.concatenate([enc, np.zeros((n_win * W - T, S))]).reshape(n_win, W, S)
    query = ln(w["proj.query"][0], w["proj.qformer.final_norm.weight"], w["proj.qformer.final_norm.bias"], PRJ_EPS)
    tokens = []
    for b in range(n_win):
        x = np.tile(query, (NQ // 3, 1))
        for j in range(PRJ_LAYERS):
            q = "proj.qformer.blocks.%d." % j

            def L(name, v):
                return lin(v, w[q + name + ".weight"], w[q + name + ".bias"])

            a = qformer_attention(L("self_attn.q", x), L("self_attn.k", x), L("self_attn.v", x))
            x = ln(L("self_attn.out", a) + x, w[q + "norm_self_attn.weight"], w[q + "norm_self_attn.bias"], PRJ_EPS)
            a = qformer_attention(L("cross_attn.q", x), L("cross_attn.k", frames[b]), L("cross_attn.v", frames[b]))
            x = ln(L("cross_attn.out", a) + x, w[q + "norm_cross_attn.weight"], w[q + "norm_cross_attn.bias"], PRJ_EPS)
            y = L("ffn.down", gelu(L("ffn.up", x)))
            x = ln(y + x, w[q + "norm_ffn.weight"], w[q + "norm_ffn.bias"], PRJ_EPS)
        tokens.append(x)
    t = np.concatenate(tokens)
    named["proj.qformer.out"] = t
    out = lin(t, w["proj.linear.weight"], w["proj.linear.bias"])
    named["proj.out"] = out
    return out


def decode(w, audio, prefix, suffix, named):
    n_audio = audio.shape[0]
    ids = prefix + [0] * n_audio + suffix
    T = len(ids)
    emb = w["dec.token_embd.weight"]  # (VOCAB, D)
    e = emb[ids]
    named["dec.token_emb"] = e
    x = np.concatenate([e[:len(prefix)], audio, e[len(prefix) + n_audio:]])
    named["dec.audio_injected"] = x
    x = x * EMB_MULT
    pos = np.arange(T, dtype=np.float64)
    causal = np.triu(np.full((T, T), -np.inf), 1)
    for i in range(DEC_LAYERS):
        x = decoder_layer(w, "dec.blocks.%d." % i, x, pos, DEC_HEADS, KV_HEADS, DHD, EPS, THETA, ATT_MULT, RES_MULT,
                          causal)
        if i in (0, DEC_LAYERS // 2, DEC_LAYERS - 1):
            named["dec.block.%d.out" % i] = x
    y = rms(x, w["dec.output_norm.weight"], EPS)
    named["dec.out_before_head"] = y
    named["dec.logits_raw"] = y[-1] @ emb.T / LOGIT_SCALE


def main():
    g = rng(39)
    f = Fixture()
    w = RoundedWeights(g, f)
    add, matrix, vector, norm, linear = w.add, w.matrix, w.vector, w.norm, w.linear

    linear("enc.input_linear", 2 * MELS, E)
    linear("enc.ctc_proj", E, O)
    linear("enc.ctc_bypass", O, E)
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        for n in ("ff1", "ff2"):
            norm(q + "norm_" + n, E)
            linear(q + n + ".up", E, FF)
            linear(q + n + ".down", FF, E)
        norm(q + "norm_attn", E)
        matrix(q + "attn.q.weight", E, HEADS * HD)
        matrix(q + "attn.kv.weight", E, 2 * HEADS * HD)
        linear(q + "attn.out", HEADS * HD, E)
        add(q + "attn.rel_pos_emb.weight", (2 * MAXPOS + 1, HD), 0.5)
        norm(q + "norm_conv", E)
        add(q + "conv.pointwise1.weight", (2 * G, E, 1), 1.0 / math.sqrt(E))
        vector(q + "conv.pointwise1.bias", 2 * G)
        add(q + "conv.depthwise.weight", (G, 1, K), 0.5)
        vector(q + "conv.bn.weight", G, 0.1, 1.0)
        vector(q + "conv.bn.bias", G)
        vector(q + "conv.bn.running_mean", G)
        w.put(q + "conv.bn.running_var", (0.5 + g.random(G)).astype(np.float32).astype(np.float64))
        add(q + "conv.pointwise2.weight", (E, G, 1), 1.0 / math.sqrt(G))
        vector(q + "conv.pointwise2.bias", E)
        norm(q + "norm_post", E)
    add("proj.query", (1, 3, Q), 0.5)
    linear("proj.linear", Q, D)
    norm("proj.qformer.final_norm", Q)
    for i in range(PRJ_LAYERS):
        q = "proj.qformer.blocks.%d." % i
        for n in ("q", "k", "v", "out"):
            linear(q + "self_attn." + n, Q, Q)
        norm(q + "norm_self_attn", Q)
        linear(q + "cross_attn.q", Q, Q)
        linear(q + "cross_attn.k", S, Q)
        linear(q + "cross_attn.v", S, Q)
        linear(q + "cross_attn.out", Q, Q)
        norm(q + "norm_cross_attn", Q)
        linear(q + "ffn.up", Q, PRJ_I)
        linear(q + "ffn.down", PRJ_I, Q)
        norm(q + "norm_ffn", Q)
    add_decoder_weights(w, VOCAB, D, DI, DEC_HEADS, KV_HEADS, DHD, DEC_LAYERS)
    add_frontend_tables(w, NFFT, MELS, WIN)

    x = test_signal(8000)[:COUNT].copy()
    f.add("in", x.astype(np.float64))
    prefix, suffix = list(PREFIX.encode()), list(SUFFIX.encode())  # one byte piece each
    f.add("prompt.prefix", np.array(prefix, dtype=np.float64))
    f.add("prompt.suffix", np.array(suffix, dtype=np.float64))
    named = {}
    feats = features(w, x)
    enc = encode(w, feats, named)
    unfolded = encode(w, feats, {}, folded=False)
    assert np.abs(enc - unfolded).max() < 1e-9, "the folded batch norm must equal the unfolded one"
    audio = project(w, enc, named)
    decode(w, audio, prefix, suffix, named)
    for name, value in named.items():
        f.add("ref." + name, value)
    print("T", feats.shape[0], "audio tokens", audio.shape[0], "first token", int(np.argmax(named["dec.logits_raw"])))
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "granite_speech_ref.bin"))


if __name__ == "__main__":
    main()
