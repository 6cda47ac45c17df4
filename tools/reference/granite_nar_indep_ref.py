"""Float64 reference of the granite_speech_nar recogniser, written from its description
alone: the log-mel front end ("global" normalisation, reflect padding, a stored
filterbank), frame stacking, the conformer encoder with block-local Shaw attention, the
intermediate character CTC head with self-conditioning, the pooled BPE CTC head and its
window collapse, the query-transformer projector, the text slots, the one bidirectional
pass of the decoder and the final CTC-style collapse.

It draws a tiny seeded model, runs it on seeded recordings and writes
tests/engine/arch/granite_speech_nar/fixtures/granite_nar_indep.fix: the weights under their
model-file names, the recordings, and per case the dumped tensors, the hypothesis, the
slots, the ids and the text.

    /usr/bin/python3 tools/reference/granite_nar_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

SR = 16000
N_MELS = 4
N_FFT = 32
WIN = 32
HOP = 16
GLOBAL_MAX = 1.5

L = 4            # encoder blocks
D = 16           # enc_hidden
EH = 2           # enc heads
EHD = 8          # enc head dim
D_IN = 2 * N_MELS
C_OUT = 6        # character CTC classes
FF_MULT = 2
KS = 5
CONV_EXP = 2
CD = D * CONV_EXP
MPE = 12         # max_pos_emb
CTX = 8          # context_size
POOL = 4         # bpe_pool_window
LAYER_INDICES = [2, -1]

P_LAYERS = 2
PH = 12          # prj_hidden
P_MLP = 2
P_HEADS = 2
P_BLOCK = 6
P_DOWN = 3
QPB = P_BLOCK // P_DOWN
P_EPS = 1e-6

DL = 2           # decoder blocks
DH = 16          # dec_hidden == llm_dim
DI = 24
NH = 4
NKV = 2
HD = 4
RMS_EPS = 1e-6
THETA = 10000.0
MAX_POS = 512
EMB_MULT = 2.0
LOGIT_SCALE = 2.0
ATT_MULT = 0.3
RES_MULT = 0.5

VOCAB = ["<unk>", "<s>", "</s>", "\u2581a", "\u2581b", "\u2581the", "\u2581sun", "e", "i", "n", "o", "s",
         "t", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "<0x41>", "\u2581yes"]
V = len(VOCAB)
EOS = 2          # the tokenizer's end id (the file's eos_id key says otherwise)
BPE_OUT = V + 1  # blank 0, class c is token c - 1


def decode(ids):
    out = bytearray()
    for i in ids:
        if i < 0 or i >= V:
            continue
        p = VOCAB[i]
        if len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
            out.append(int(p[3:5], 16))
        else:
            out += p.replace("\u2581", " ").encode()
    return bytes(out)


# ---------------------------------------------------------------- front end
def log_mel(x, fb):
    n = len(x)
    h = N_FFT // 2
    T = n // HOP + 1
    if T < 2 or n < h + 1:
        return None
    padded = np.concatenate([x[1:h + 1][::-1], x, x[n - 1 - h:n - 1][::-1]])
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    i = np.arange(WIN)
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / WIN)     # hann_periodic
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    e = power @ fb.T                                  # [T, M]
    lg = np.log10(np.maximum(1e-10, e)).T             # [M, T]
    K = T - 1
    c = np.float32(GLOBAL_MAX) - 8.0
    return (np.maximum(lg[:, :K], c) + 4.0) * 0.25    # [M, K]


def stack(mel):
    F = mel.shape[1]
    F -= F % 2
    T = F // 2
    feats = np.zeros((T, D_IN))
    for t in range(T):
        feats[t, :N_MELS] = mel[:, 2 * t]
        feats[t, N_MELS:] = mel[:, 2 * t + 1]
    return feats


# ---------------------------------------------------------------- blocks
def ln(x, w, b, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def rms(x, w):
    return x / np.sqrt((x ** 2).mean(axis=-1, keepdims=True) + RMS_EPS) * w


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def ff_half(W, p, x, n):
    y = ln(x, W[p + "norm_%s.weight" % n], W[p + "norm_%s.bias" % n])
    y = lin(silu(lin(y, W[p + n + "_up.weight"], W[p + n + "_up.bias"])), W[p + n + "_down.weight"],
            W[p + n + "_down.bias"])
    return x + 0.5 * y


def shaw_attention(W, p, x):
    T = x.shape[0]
    nb = -(-T // CTX)
    last = T - CTX * (nb - 1)
    y = ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    y = np.concatenate([y, np.zeros((nb * CTX - T, D))])
    q = lin(y, W[p + "attn_q.weight"])
    kv = lin(y, W[p + "attn_kv.weight"])
    k, v = kv[:, :EH * EHD], kv[:, EH * EHD:]
    rel = W[p + "attn_rel_pos_emb.weight"]            # [2 MPE + 1, EHD]
    out = np.zeros((nb * CTX, EH * EHD))
    for b in range(nb):
        mask = np.zeros(CTX)
        if b == nb - 1 and 0 < last < CTX:
            mask[last:] = -np.inf
        for hh in range(EH):
            sl = slice(hh * EHD, (hh + 1) * EHD)
            qb = q[b * CTX:(b + 1) * CTX, sl]
            kb = k[b * CTX:(b + 1) * CTX, sl]
            vb = v[b * CTX:(b + 1) * CTX, sl]
            s = qb @ kb.T                              # [query a, key j]
            for a in range(CTX):
                for j in range(CTX):
                    s[a, j] += rel[MPE + (a - j)] @ qb[a]
            s = s / math.sqrt(EHD) + mask
            out[b * CTX:(b + 1) * CTX, sl] = softmax(s) @ vb
    out = out[:T]
    return lin(out, W[p + "attn_out.weight"], W[p + "attn_out.bias"])


def conv_module(W, p, x):
    T = x.shape[0]
    y = ln(x, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    y = lin(y, W[p + "conv_pointwise1.weight"][:, :, 0], W[p + "conv_pointwise1.bias"])
    y = y[:, :CD] * sigmoid(y[:, CD:])
    k = W[p + "conv_depthwise.weight"][:, 0, :]        # [CD, KS]
    pad = (KS - 1) // 2
    yp = np.concatenate([np.zeros((pad, CD)), y, np.zeros((pad, CD))])
    z = np.zeros((T, CD))
    for t in range(T):
        z[t] = (yp[t:t + KS].T * k).sum(axis=1)
    g, b = W[p + "conv_bn.weight"], W[p + "conv_bn.bias"]
    mu, var = W[p + "conv_bn.running_mean"], W[p + "conv_bn.running_var"]
    scale = g / np.sqrt(var + 1e-5)
    z = z * scale + (b - scale * mu)
    z = silu(z)
    return x + lin(z, W[p + "conv_pointwise2.weight"][:, :, 0], W[p + "conv_pointwise2.bias"])


def encoder(W, feats, out):
    T = feats.shape[0]
    mid = L // 2
    x = lin(feats, W["enc.input_linear.weight"], W["enc.input_linear.bias"])
    out["enc.input_linear.out"] = x
    capture = [e - 1 if e > 0 else (0 if e == 0 else L + e) for e in LAYER_INDICES]
    captured = {}
    blank = None
    for i in range(L):
        p = "enc.blocks.%d." % i
        x = ff_half(W, p, x, "ff1")
        if i == 0:
            out["enc.block.0.post_ff1"] = x
        x = x + shaw_attention(W, p, x)
        if i == 0:
            out["enc.block.0.post_attn"] = x
        x = conv_module(W, p, x)
        if i == 0:
            out["enc.block.0.post_conv"] = x
        x = ff_half(W, p, x, "ff2")
        if i == 0:
            out["enc.block.0.post_ff2"] = x
        x = ln(x, W[p + "norm_post.weight"], W[p + "norm_post.bias"])
        if i in (0, mid - 1, L - 1):
            out["enc.block.%d.out" % i] = x
        if i + 1 == mid:
            logits = lin(x, W["enc.ctc_proj.weight"], W["enc.ctc_proj.bias"])
            out["enc.ctc_logits"] = logits
            pr = softmax(logits)
            blank = pr[:, 0]
            x = x + lin(pr, W["enc.ctc_bypass.weight"], W["enc.ctc_bypass.bias"])
        for ci, e in enumerate(capture):
            if e == i:
                captured[ci] = x
        if i == mid:
            out["enc.block.%d.out" % i] = x
    out["enc.cat_out"] = np.concatenate([captured[ci] for ci in range(len(capture))], axis=1)
    # pooled BPE head
    m = 1 - blank
    nw = -(-T // POOL)
    padn = nw * POOL - T
    m = np.concatenate([m, np.zeros(padn)])
    xp = np.concatenate([x, np.zeros((padn, D))])
    mw = m.reshape(nw, POOL)
    mass = mw.sum(axis=1)
    wts = mw / np.clip(mass, 1e-9, 3.4028235e38)[:, None]
    pooled = np.einsum("wf,wfd->wd", wts, xp.reshape(nw, POOL, D))
    bl = lin(pooled, W["enc.ctc_bpe.weight"], W["enc.ctc_bpe.bias"])
    ids = [int(np.argmax(r)) for r in bl]
    margin = min(np.sort(r)[-1] - np.sort(r)[-2] for r in bl)
    return ids, mass, margin


def collapse_bpe(ids, mass, blank_id):
    out, prev = [], -1
    for k, i in enumerate(ids):
        if mass[k] <= 1e-9:
            prev = blank_id
            continue
        if i != prev and i != blank_id:
            out.append(i - 1 if blank_id == 0 else i)
        prev = i
    return out


def projector(W, enc, out):
    T = enc.shape[0]
    nb = -(-T // P_BLOCK)
    pad = nb * P_BLOCK - T
    parts = [ln(enc[:, i * D:(i + 1) * D], W["prj.layer_norms.%d.weight" % i], W["prj.layer_norms.%d.bias" % i],
                P_EPS) for i in range(len(LAYER_INDICES))]
    h = gelu(lin(np.concatenate(parts, axis=1), W["prj.layer_projector.weight"], W["prj.layer_projector.bias"]))
    h = np.concatenate([h, np.zeros((pad, PH))]).reshape(nb, P_BLOCK, PH)
    kv = h + W["prj.window_positions"][0]
    p = h.reshape(nb, QPB, P_DOWN, PH).mean(axis=2)
    u = W["prj.query"][0]
    d = PH // P_HEADS
    j = 0
    while True:
        v = p + u
        if j == P_LAYERS:
            break
        pre = "prj.blocks.%d." % j
        a = ln(v, W[pre + "norm_attn.weight"], W[pre + "norm_attn.bias"], P_EPS)
        Q = lin(a, W[pre + "cross_attn_q.weight"], W[pre + "cross_attn_q.bias"])
        K = lin(kv, W[pre + "cross_attn_k.weight"], W[pre + "cross_attn_k.bias"])
        Vv = lin(kv, W[pre + "cross_attn_v.weight"], W[pre + "cross_attn_v.bias"])
        o = np.zeros_like(Q)
        for b in range(nb):
            for hh in range(P_HEADS):
                sl = slice(hh * d, (hh + 1) * d)
                s = Q[b, :, sl] @ K[b, :, sl].T / math.sqrt(d)
                o[b, :, sl] = softmax(s) @ Vv[b, :, sl]
        p = v + lin(o, W[pre + "cross_attn_o.weight"], W[pre + "cross_attn_o.bias"])
        f = ln(p, W[pre + "norm_ffn.weight"], W[pre + "norm_ffn.bias"], P_EPS)
        u = lin(silu(lin(f, W[pre + "ffn_fc1.weight"], W[pre + "ffn_fc1.bias"])), W[pre + "ffn_fc2.weight"],
                W[pre + "ffn_fc2.bias"])
        j += 1
    out["proj.qformer.out"] = v
    y = ln(v, W["prj.out_norm.weight"], W["prj.out_norm.bias"], P_EPS).reshape(nb * QPB, PH)
    po = lin(y, W["prj.out_linear.weight"], W["prj.out_linear.bias"])
    out["proj.out"] = po
    return po


def slots_of(hyp):
    s = [EOS] * max(8, 2 * len(hyp) + 1)
    for i, t in enumerate(hyp):
        s[2 * i + 1] = t
    return s


def rope(x, pos):
    # x [n, heads, HD], NEOX: dimension i pairs with i + HD/2
    half = HD // 2
    inv = THETA ** (-np.arange(half) * 2.0 / HD)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def decoder(W, audio, slots, out):
    E = W["dec.token_embd.weight"]
    x = np.concatenate([audio, E[slots]])
    out["dec.flat_embeds"] = x
    x = x * EMB_MULT
    n = x.shape[0]
    pos = np.arange(n, dtype=np.float64)
    for i in range(DL):
        p = "dec.blocks.%d." % i
        a = rms(x, W[p + "norm_attn.weight"])
        Q = rope(lin(a, W[p + "attn.q.weight"]).reshape(n, NH, HD), pos)
        K = rope(lin(a, W[p + "attn.k.weight"]).reshape(n, NKV, HD), pos)
        Vv = lin(a, W[p + "attn.v.weight"]).reshape(n, NKV, HD)
        o = np.zeros((n, NH, HD))
        for hh in range(NH):
            kh = hh // (NH // NKV)
            s = Q[:, hh] @ K[:, kh].T * ATT_MULT
            o[:, hh] = softmax(s) @ Vv[:, kh]
        x = x + lin(o.reshape(n, NH * HD), W[p + "attn.o.weight"]) * RES_MULT
        f = rms(x, W[p + "norm_ffn.weight"])
        x = x + lin(silu(lin(f, W[p + "ffn.gate.weight"])) * lin(f, W[p + "ffn.up.weight"]),
                    W[p + "ffn.down.weight"]) * RES_MULT
    x = rms(x, W["dec.output_norm.weight"])[-len(slots):]
    logits = x @ E.T
    out["dec.text_logits"] = logits / LOGIT_SCALE
    pred = [int(np.argmax(r)) for r in logits]
    margin = min(np.sort(r)[-1] - np.sort(r)[-2] for r in logits)
    return pred, margin


def collapse_ctc(ids, blank):
    out, prev = [], -1
    for i in ids:
        if i != blank and i != prev:
            out.append(i)
        prev = i
    return out


# ---------------------------------------------------------------- model
def draw_weights(g):
    W = SeededWeights(g)
    W.dense("enc.input_linear", D_IN, D)
    W["enc.input_linear.weight"] *= 20.0
    W["enc.input_linear.weight"] -= W["enc.input_linear.weight"].mean(axis=1, keepdims=True)
    W.dense("enc.ctc_proj", D, C_OUT)
    W["enc.ctc_proj.weight"] *= 3.0
    W.dense("enc.ctc_bypass", C_OUT, D)
    W.dense("enc.ctc_bpe", D, BPE_OUT)
    W["enc.ctc_bpe.weight"] *= 12.0
    for i in range(L):
        p = "enc.blocks.%d." % i
        W.norm(p + "norm_ff1", D)
        W.dense(p + "ff1_up", D, D * FF_MULT)
        W.dense(p + "ff1_down", D * FF_MULT, D)
        W.norm(p + "norm_attn", D)
        W.dense(p + "attn_q", D, EH * EHD, bias=False)
        W.dense(p + "attn_kv", D, 2 * EH * EHD, bias=False)
        W.dense(p + "attn_out", EH * EHD, D)
        W.add(p + "attn_rel_pos_emb.weight", (2 * MPE + 1, EHD), 0.5)
        W.norm(p + "norm_conv", D)
        W.add(p + "conv_pointwise1.weight", (2 * CD, D, 1), 1 / math.sqrt(D))
        W.add(p + "conv_pointwise1.bias", (2 * CD,), 0.1)
        W.add(p + "conv_depthwise.weight", (CD, 1, KS), 0.4)
        W.add(p + "conv_bn.weight", (CD,), 0.1, 1.0)
        W.add(p + "conv_bn.bias", (CD,), 0.1)
        W.add(p + "conv_bn.running_mean", (CD,), 0.1)
        W[p + "conv_bn.running_var"] = 0.5 + g.random(CD)
        W.add(p + "conv_pointwise2.weight", (D, CD, 1), 1 / math.sqrt(CD))
        W.add(p + "conv_pointwise2.bias", (D,), 0.1)
        W.norm(p + "norm_ff2", D)
        W.dense(p + "ff2_up", D, D * FF_MULT)
        W.dense(p + "ff2_down", D * FF_MULT, D)
        W.norm(p + "norm_post", D)
    W.dense("prj.layer_projector", len(LAYER_INDICES) * D, PH)
    W.norm("prj.out_norm", PH)
    W.dense("prj.out_linear", PH, DH)
    W.add("prj.query", (1, QPB, PH), 0.5)
    W.add("prj.window_positions", (1, P_BLOCK, PH), 0.5)
    for i in range(len(LAYER_INDICES)):
        W.norm("prj.layer_norms.%d" % i, D)
    for j in range(P_LAYERS):
        p = "prj.blocks.%d." % j
        W.norm(p + "norm_attn", PH)
        for n in ("q", "k", "v", "o"):
            W.dense(p + "cross_attn_" + n, PH, PH)
        W.norm(p + "norm_ffn", PH)
        W.dense(p + "ffn_fc1", PH, PH * P_MLP)
        W.dense(p + "ffn_fc2", PH * P_MLP, PH)
    W.add("dec.token_embd.weight", (V, DH), 1.0)
    for i in range(DL):
        p = "dec.blocks.%d." % i
        W.add(p + "norm_attn.weight", (DH,), 0.1, 1.0)
        W.add(p + "norm_ffn.weight", (DH,), 0.1, 1.0)
        W.dense(p + "attn.q", DH, NH * HD, bias=False)
        W.dense(p + "attn.k", DH, NKV * HD, bias=False)
        W.dense(p + "attn.v", DH, NKV * HD, bias=False)
        W.dense(p + "attn.o", NH * HD, DH, bias=False)
        W.dense(p + "ffn.gate", DH, DI, bias=False)
        W.dense(p + "ffn.up", DH, DI, bias=False)
        W.dense(p + "ffn.down", DI, DH, bias=False)
    W.add("dec.output_norm.weight", (DH,), 0.1, 1.0)
    n_freq = N_FFT // 2 + 1
    W["frontend.mel_filterbank"] = np.abs(g.standard_normal((N_MELS, n_freq))) * 0.05
    return W


def recording(g, n, f0):
    t = np.arange(n) / SR
    x = 0.3 * np.sin(2 * np.pi * f0 * t * (1 + 20 * t)) + 0.1 * np.sin(2 * np.pi * 3 * f0 * t + 0.3)
    x = x * (0.5 + 0.5 * np.sin(2 * np.pi * 23 * t))
    return (x + 0.02 * g.standard_normal(n)).astype(np.float32).astype(np.float64)


def run_case(W, pcm, blank_id=0):
    out = {}
    mel = log_mel(pcm, W["frontend.mel_filterbank"])
    feats = stack(mel)
    out["enc.mel.in"] = feats
    ids, mass, m1 = encoder(W, feats, out)
    hyp = collapse_bpe(ids, mass, blank_id)
    T = feats.shape[0]
    po = projector(W, out["enc.cat_out"], out)
    nb = -(-T // P_BLOCK)
    n_audio = min(T // P_DOWN, QPB * nb)
    audio = po[:n_audio].astype(np.float32).astype(np.float64) * np.float32(1.0 / EMB_MULT)
    slots = slots_of(hyp)
    pred, m2 = decoder(W, audio, slots, out)
    final = collapse_ctc(pred, EOS)
    return out, dict(ids=ids, mass=mass, hyp=hyp, slots=slots, pred=pred, final=final, n_audio=n_audio, T=T,
                     m1=m1, m2=m2)


def main():
    g = rng(6331)
    f = Fixture()
    W = draw_weights(g).stored(f)
    pcm = recording(g, 3200, 700)
    pcm2 = recording(g, 2000, 1900)
    pcm3 = recording(g, 2048, 1200)   # 64 encoder frames: whole attention blocks and pooling windows
    f.add("audio", pcm)
    f.add("audio2", pcm2)
    f.add("audio3", pcm3)
    # "forced": a large BPE bias on class 6 makes every window token 5, a one-token hypothesis.
    Wf = dict(W)
    Wf["enc.ctc_bpe.bias"] = W["enc.ctc_bpe.bias"].copy()
    Wf["enc.ctc_bpe.bias"][6] += 1000.0
    # "blank20": the file names class 20 the BPE blank; the other classes are token ids as they are.
    for name, x, w, blank in (("long", pcm, W, 0), ("short", pcm2, W, 0), ("forced", pcm, Wf, 0),
                              ("even", pcm3, W, 0), ("blank20", pcm, W, 20)):
        out, r = run_case(w, x, blank)
        pre = "ref.%s." % name
        for k, v in out.items():
            f.add(pre + k, v)
        text = decode(r["final"])
        for k in ("ids", "hyp", "slots", "pred", "final"):
            f.add(pre + k, np.array(r[k], dtype=np.float64))
        f.add(pre + "mass", r["mass"])
        f.add(pre + "n_audio", np.array([r["n_audio"]], dtype=np.float64))
        f.add(pre + "text", np.frombuffer(text, dtype=np.uint8).astype(np.float64))
        print("%-6s T=%d windows=%d hyp=%s slots=%d n_audio=%d pred=%s final=%s text=%r bpe-margin=%.4g "
              "dec-margin=%.4g min-mass=%.4g" % (name, r["T"], len(r["ids"]), r["hyp"], len(r["slots"]),
                                                r["n_audio"], r["pred"], r["final"], text, r["m1"], r["m2"],
                                                min(r["mass"])))
    outp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine", "arch",
                        "granite_speech_nar", "fixtures", "granite_nar_indep.fix")
    os.makedirs(os.path.dirname(os.path.normpath(outp)), exist_ok=True)
    f.write(os.path.normpath(outp))
    print("wrote", os.path.normpath(outp))


if __name__ == "__main__":
    main()
