"""Float64 reference of parakeet's batch run, long-form transcription and their result
assembly, written from the architecture's description alone.

The model is tiny and seeded: a 16-band log-mel front-end (constant padding, symmetric
Hann window, per-feature normalisation), the eightfold convolutional subsampling, one
conformer layer whose attention output projection is zero (so attention adds nothing
and the layer is feed-forward, convolution module, feed-forward, final norm), the TDT,
RNN-T or CTC head, and a small voice-activity head over the subsampling output. The
reference runs single utterances (what every utterance of a batch must give), and the
long-form path: block scan with the voice-activity head, speech spans, pauses, cuts,
one offline run per segment and the merge of the pieces.

It writes tests/engine/arch/parakeet/fixtures/parakeet_long_indep.fix: the weights under
their model-file names (the test writes its model file from them), and per case the features, the encoder output, the decoded tokens (id, frame, duration),
the result's token times, the text; for long-form also the block probabilities and the
segments.

    /usr/bin/python3 tools/reference/parakeet_long_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# ---------------------------------------------------------------- geometry
N_MELS = 16
SR = 16000
N_FFT = 512
WIN = 400
HOP = 160
PRE_EMPH = 0.97
F_MIN = 0.0
F_MAX = 8000.0

D = 8          # d_model
NH = 2         # heads
FF = 16        # d_ff
K = 3          # depthwise kernel
CH = 4         # subsampling channels
FQ = 2         # frequency bins after subsampling (16 -> 8 -> 4 -> 2)

HP = 6         # predictor hidden
VP = 16        # predictor vocabulary with the blank (last)
HJ = 10        # joint hidden
DURS = [0, 1, 2, 3]
MAX_SYMBOLS = 10

NP = 3         # prompts of the prompt adapter
HQ = 12        # its hidden width

HV = 4         # voice-activity head width
KV = 3         # its context kernel

# segmenter settings (as the file stores them)
SPEECH_THRESHOLD = 0.5
MIN_SPEECH = 0.1
MIN_GAP = 0.1
MAX_SEG = 1.5
MIN_SEG = 0.5
MIN_PAUSE = 0.2
SCAN_BLOCK = 2.0

FRAME_MS = 8 * 1000.0 * HOP / SR  # 80 ms

VOCAB = ["<unk>", "\u2581a", "\u2581b", "\u2581the", "c", "d", "e", "\u2581go",
         "s", "t", "\u2581", "ing", "\u2581it", "o", "\u2581no"]
BLANK = VP - 1


# ---------------------------------------------------------------- front-end
def hz_to_mel(f):
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep


def mel_to_hz(m):
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = math.log(6.4) / 27.0
    return f_sp * m if m < min_log_mel else 1000.0 * math.exp((m - min_log_mel) * logstep)


def filterbank():
    n_freq = N_FFT // 2 + 1
    fk = np.arange(n_freq) * SR / N_FFT
    m0, m1 = hz_to_mel(F_MIN), hz_to_mel(F_MAX)
    h = [mel_to_hz(m0 + i * (m1 - m0) / (N_MELS + 1)) for i in range(N_MELS + 2)]
    fb = np.zeros((N_MELS, n_freq))
    for m in range(N_MELS):
        lo = (fk - h[m]) / (h[m + 1] - h[m])
        hi = (h[m + 2] - fk) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0.0, np.minimum(lo, hi)) * 2.0 / (h[m + 2] - h[m])
    return fb.astype(np.float32).astype(np.float64)


FB = filterbank()


NORMALIZE = "per_feature"


def log_mel(x):
    """[mel][frame], constant padding, per-feature normalisation (last column 0), or
    none (the last column 0)."""
    n = len(x)
    T = n // HOP + 1
    assert T >= 2
    y = np.array(x, dtype=np.float64)
    y[1:] = y[1:] - PRE_EMPH * y[:-1]
    h = N_FFT // 2
    buf = np.concatenate([np.zeros(h), y, np.zeros(h + N_FFT)])
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    i = np.arange(WIN)
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    frames = np.stack([buf[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    e = power @ FB.T  # [T, mel]
    v = np.log(e + 2.0 ** -24).T  # [mel, T]
    if NORMALIZE == "none":
        v[:, n // HOP:] = 0.0
        return v
    N = T - 1
    out = np.zeros_like(v)
    for m in range(N_MELS):
        r = v[m, :N]
        mean = r.sum() / N
        var = ((r - mean) ** 2).sum() / (N - 1)
        out[m, :N] = (r - mean) / (math.sqrt(var) + float(np.float32(1e-5)))
    out[:, N] = 0.0
    return out


# ---------------------------------------------------------------- encoder
def conv2d(img, w, b, stride, pad, groups):
    """img [C][T][F]; w [Cout][Cin/groups][kt][kf] (correlation)."""
    C, T, F = img.shape
    co, ci, kt, kf = w.shape
    p = np.zeros((C, T + 2 * pad, F + 2 * pad))
    p[:, pad:pad + T, pad:pad + F] = img
    To = (T + 2 * pad - kt) // stride + 1
    Fo = (F + 2 * pad - kf) // stride + 1
    out = np.zeros((co, To, Fo))
    for o in range(co):
        g = o // (co // groups)
        for c in range(ci):
            src = p[g * ci + c]
            for a in range(kt):
                for bb in range(kf):
                    out[o] += w[o, c, a, bb] * src[a:a + stride * To:stride, bb:bb + stride * Fo:stride][:To, :Fo]
        out[o] += b[o]
    return out


def relu(x):
    return np.maximum(x, 0.0)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def pre_encode(W, mel):
    """mel [mel][T] -> [T', d] (rows per frame)."""
    img = mel.T[None, :, :]  # [1][T][F]
    x = relu(conv2d(img, W["enc.pre_encode.conv.0.weight"], W["enc.pre_encode.conv.0.bias"], 2, 1, 1))
    x = conv2d(x, W["enc.pre_encode.conv.2.weight"], W["enc.pre_encode.conv.2.bias"], 2, 1, CH)
    x = relu(conv2d(x, W["enc.pre_encode.conv.3.weight"], W["enc.pre_encode.conv.3.bias"], 1, 0, 1))
    x = conv2d(x, W["enc.pre_encode.conv.5.weight"], W["enc.pre_encode.conv.5.bias"], 2, 1, CH)
    x = relu(conv2d(x, W["enc.pre_encode.conv.6.weight"], W["enc.pre_encode.conv.6.bias"], 1, 0, 1))
    C, T, F = x.shape
    flat = x.transpose(1, 0, 2).reshape(T, C * F)  # feature index c * F' + f
    return flat @ W["enc.pre_encode.out.weight"].T + W["enc.pre_encode.out.bias"]


def layer_norm(x, w, b):
    mu = x.mean(axis=1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def block(W, x):
    p = "enc.blocks.0."

    def ff(n, y):
        z = layer_norm(y, W[p + "norm_ff%d.weight" % n], W[p + "norm_ff%d.bias" % n])
        h = silu(z @ W[p + "ff%d.linear1.weight" % n].T)
        return y + 0.5 * (h @ W[p + "ff%d.linear2.weight" % n].T)

    y = ff(1, x)
    # attention: its output projection is zero, so it adds nothing
    c = layer_norm(y, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    g = c @ W[p + "conv.pointwise1.weight"][:, :, 0].T  # [T, 2d]
    g = g[:, :D] * sigmoid(g[:, D:])
    T = g.shape[0]
    pad = (K - 1) // 2
    gp = np.concatenate([np.zeros((pad, D)), g, np.zeros((pad, D))])
    dw = W[p + "conv.depthwise.weight"][:, 0, :]  # [d][K]
    h = np.zeros((T, D))
    for k in range(K):
        h += gp[k:k + T] * dw[:, k]
    gamma, beta = W[p + "conv.bn.weight"], W[p + "conv.bn.bias"]
    mean, var = W[p + "conv.bn.running_mean"], W[p + "conv.bn.running_var"]
    scale = gamma / np.sqrt(var + 1e-5)
    shift = beta - scale * mean
    h = silu(h * scale + shift)
    y = y + h @ W[p + "conv.pointwise2.weight"][:, :, 0].T
    y = ff(2, y)
    return layer_norm(y, W[p + "norm_out.weight"], W[p + "norm_out.bias"])


MASK_FILL = float(np.frombuffer(np.uint32(0xC1851581).tobytes(), dtype=np.float32)[0])


def encoder(W, pcm, speaker=None):
    """speaker: None, ("mask", target) or ("inject", target, background, kept)."""
    mel = log_mel(pcm)
    if speaker is not None and speaker[0] == "mask":
        target = speaker[1]
        for t in range(mel.shape[1]):
            e = t // 8
            active = e < len(target) and target[e] > 0.5
            col = mel[:, t]
            mel[:, t] = np.where(col == 0.0, MASK_FILL, col if active else 0.0)
    pre = pre_encode(W, mel)
    x = pre * math.sqrt(D)
    if speaker is not None and speaker[0] == "inject":
        _, target, background, kept = speaker
        kept = [k for k in kept if k < x.shape[0]]
        x = x[kept]
        F = x.shape[0]
        # The masks are the diarizer values at the kept frames (1.0 / 0.0 past them).
        lt = [1.0] * F
        lb = [0.0] * F
        tv = list(target)[-F:] if len(target) >= F else list(target)
        bv = list(background)[-F:] if len(background) >= F else list(background)
        lt[F - len(tv):] = tv
        lb[F - len(bv):] = bv
        m = np.array([lt[k] if k < F else 1.0 for k in kept])[:F, None]
        b = np.array([lb[k] if k < F else 0.0 for k in kept])[:F, None]
        k = "enc.spk_kernel.0."
        x = x + (relu((x * m) @ W[k + "0.weight"].T + W[k + "0.bias"]) @ W[k + "3.weight"].T + W[k + "3.bias"])
        k = "enc.bg_spk_kernel.0."
        x = x + (relu((x * b) @ W[k + "0.weight"].T + W[k + "0.bias"]) @ W[k + "3.weight"].T + W[k + "3.bias"])
    return mel, pre, block(W, x)


# ---------------------------------------------------------------- decoders
def token_confidence(logits):
    x = np.asarray(logits, dtype=np.float64)
    e = np.exp(x - x.max())
    p = e / e.sum()
    H = -(p * np.log(p + 1e-10)).sum()
    return 1.0 - H / math.log(len(x))


class Predictor:
    def __init__(self, W, layers):
        self.W = W
        self.layers = layers

    def step(self, tok, state):
        W = self.W
        s = W["pred.embed.weight"][tok] if tok >= 0 else np.zeros(HP)
        new = []
        for i in range(self.layers):
            h, c = state[i]
            z = W["pred.lstm.%d.Wx" % i] @ s + W["pred.lstm.%d.Wh" % i] @ h + W["pred.lstm.%d.bias" % i]
            ig, fg, gg, og = sigmoid(z[:HP]), sigmoid(z[HP:2 * HP]), np.tanh(z[2 * HP:3 * HP]), sigmoid(z[3 * HP:])
            c2 = fg * c + ig * gg
            h2 = og * np.tanh(c2)
            new.append((h2, c2))
            s = h2
        return s, new


def joint(W, p_row, g, act):
    z = p_row + (W["joint.pred.weight"] @ g + W["joint.pred.bias"])
    a = {"relu": relu, "sigmoid": sigmoid}.get(act, np.tanh)(z)
    return W["joint.out.weight"] @ a + W["joint.out.bias"]


def margin(row, n):
    s = np.sort(row[:n])
    return s[-1] - s[-2] if n > 1 else 1e9


def decode_transducer(W, enc, kind, act="relu", max_symbols=MAX_SYMBOLS, layers=1):
    """Greedy TDT (kind 0) or RNN-T (kind 1): tokens (id, frame, dur, conf), status, min margin."""
    T = enc.shape[0]
    P = enc @ W["joint.enc.weight"].T + W["joint.enc.bias"]
    pred = Predictor(W, layers)
    state = [(np.zeros(HP), np.zeros(HP)) for _ in range(layers)]
    cap = (T + 64) * 16
    last, t, it, s = -1, 0, 0, 0
    need, g, nxt = True, None, None
    toks = []
    m = 1e9
    D_ = len(DURS)
    while True:
        if kind == 1 and not (t < T and it < cap):
            break
        if need:
            g, nxt = pred.step(last, state)
        lg = joint(W, P[t], g, act)
        it += 1
        tok = int(np.argmax(lg[:VP]))
        m = min(m, margin(lg, VP))
        dur = 1
        if kind == 0:
            di = int(np.argmax(lg[VP:VP + D_])) if D_ > 1 else 0
            if D_ > 1:
                m = min(m, margin(lg[VP:], D_))
            dur = DURS[di]
        if tok == BLANK:
            need = False
        else:
            toks.append((tok, t, dur if kind == 0 else 1, token_confidence(lg[:VP])))
            last = tok
            state = nxt
            need = True
        if kind == 1:
            if tok == BLANK:
                t += 1
                s = 0
            else:
                s += 1
                if max_symbols > 0 and s >= max_symbols:
                    t += 1
                    s = 0
            continue
        # TDT per-frame rule
        if dur > 0:
            t += dur
            s = 0
            if it >= cap or t >= T:
                break
            continue
        s += 1
        if max_symbols <= 0:
            if t >= T or it >= cap:
                break
        elif s >= max_symbols:
            t += 1
            s = 0
            if it >= cap or t >= T:
                break
        elif tok == BLANK:
            if it + (max_symbols - s) < cap:
                it += max_symbols - s
                t += 1
                s = 0
                if t >= T:
                    break
            else:
                if it >= cap or t >= T:
                    break
        else:
            if it >= cap or t >= T:
                break
    status = 0 if it < cap else 8
    return toks, status, m


def decode_ctc(W, enc):
    lg = enc @ W["head.ctc.weight"][:, :, 0].T + W["head.ctc.bias"]
    lp = lg - lg.max(axis=1, keepdims=True)
    lp = lp - np.log(np.exp(lp).sum(axis=1, keepdims=True))
    prev = -1
    toks = []
    m = 1e9
    for t in range(lg.shape[0]):
        k = int(np.argmax(lp[t]))
        m = min(m, margin(lp[t], lp.shape[1]))
        if k != prev and k != BLANK:
            toks.append((k, t, 1, math.exp(lp[t, k])))
        prev = k
    return toks, 0, m


# ---------------------------------------------------------------- result
def decode_text(ids):
    return "".join(VOCAB[i] for i in ids if 0 <= i < len(VOCAB)).replace("\u2581", " ")


def normalize_spaces(s):
    out = []
    for ch in s:
        if ch == " " and out and out[-1] == " ":
            continue
        out.append(ch)
    return "".join(out).strip(" ")


def llround(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def build_result(toks):
    """Token entries (id, t0, t1, word), words (t0, t1, first, n, text), text, raw text."""
    tokens = [(i, llround(FRAME_MS * f), llround(FRAME_MS * (f + d)), -1) for (i, f, d, _) in toks]
    words = []
    for k, (i, t0, t1, _) in enumerate(tokens):
        piece = VOCAB[i]
        if k == 0 or (len(piece.encode()) > 2 and piece.startswith("\u2581")):
            words.append([t0, t1, k, 0])
        words[-1][1] = t1
        words[-1][3] += 1
        tokens[k] = (i, t0, t1, len(words) - 1)
    wl = []
    for (t0, t1, first, n) in words:
        txt = decode_text([tokens[j][0] for j in range(first, first + n)])
        if txt.startswith(" "):
            txt = txt[1:]
        wl.append((t0, t1, first, n, txt))
    ids = [t[0] for t in tokens]
    return tokens, wl, normalize_spaces(decode_text(ids)), decode_text(ids)


# ---------------------------------------------------------------- long-form
def short_decimal(v):
    return float("%.6g" % float(np.float32(v)))


def nearbyint(x):
    return int(np.rint(x))


def vad_probs(W, pcm):
    mel = log_mel(pcm)
    x = pre_encode(W, mel)  # [T', d]
    proj = silu(x @ W["vad.proj.weight"][:, :, 0].T + W["vad.proj.bias"])  # [T', Hv]
    T = proj.shape[0]
    pad = KV // 2
    pp = np.concatenate([np.zeros((pad, HV)), proj, np.zeros((pad, HV))])
    wc = W["vad.ctx.weight"]  # [out][in][k]
    ctx = np.zeros((T, HV))
    for k in range(KV):
        ctx += pp[k:k + T] @ wc[:, :, k].T
    ctx = silu(ctx + W["vad.ctx.bias"])
    logit = ctx @ W["vad.out.weight"][0, :, 0] + W["vad.out.bias"][0]
    L3 = (mel.shape[1] - 1) // 8 + 1
    return sigmoid(logit)[:min(T, L3)], logit[:min(T, L3)]


class Seg:
    def __init__(self):
        self.rate = SR
        self.frame = HOP / SR * 8
        self.thr = float(np.float32(SPEECH_THRESHOLD))
        self.min_speech = short_decimal(MIN_SPEECH)
        self.min_gap = short_decimal(MIN_GAP)
        self.max_seg = short_decimal(MAX_SEG)
        self.min_seg = short_decimal(MIN_SEG)
        self.min_pause = short_decimal(MIN_PAUSE)
        self.block = short_decimal(SCAN_BLOCK)


def plan_blocks(N, c):
    B = nearbyint(c.block * c.rate)
    m = max(nearbyint(0.5 * c.rate), nearbyint(0.1 * c.rate), 4)
    out, used = [], 0
    while used < N:
        r = N - used
        if B < r - m:
            n = B
        elif B < r:
            n = r - m
        else:
            n = r
        out.append(n)
        used += n
    return out


def spans_from_probs(p, c):
    spans = []
    i, n = 0, len(p)
    while i < n:
        if p[i] >= c.thr:
            a = i
            while i < n and p[i] >= c.thr:
                i += 1
            s = (a * c.frame, i * c.frame)
            if spans and s[0] - spans[-1][1] < c.min_gap:
                spans[-1] = (spans[-1][0], s[1])
            else:
                spans.append(s)
        else:
            i += 1
    return [s for s in spans if s[1] - s[0] >= c.min_speech]


def find_pauses(spans, x, c):
    sp = sorted(spans)
    e = 0.0
    out = []
    for (a, b) in sp:
        if a - e >= c.min_pause - 0.000001:
            out.append((e, a))
        e = max(e, b)
    if x - e >= c.min_pause - 0.000001:
        out.append((e, x))
    return out


def cut_time(pauses, c):
    for (a, b) in reversed(pauses):
        if a >= c.min_seg and b <= c.max_seg:
            return (a + b) / 2
    for (a, b) in reversed(pauses):
        mid = (a + b) / 2
        if c.min_seg <= mid <= c.max_seg:
            return mid
    return c.max_seg


def segment(W, pcm, c, probs_out, margins):
    N = len(pcm)
    Cmax = nearbyint(c.max_seg * c.rate)
    if N <= 0:
        return []
    if N <= Cmax:
        return [(0, N)]
    segs, pending, P, start, cuts, used = [], [], 0, 0, 0, 0
    for n in plan_blocks(N, c):
        blk = pcm[used:used + n]
        if n < 320:
            spans = [(0.0, n / c.rate)]
        else:
            p, lg = vad_probs(W, blk)
            probs_out.extend(p.tolist())
            margins.append(np.abs(lg).min())
            spans = [(a, min(b, n / c.rate)) for (a, b) in spans_from_probs(p, c)]
        off = P / c.rate
        pending += [(a + off, b + off) for (a, b) in spans]
        P += n
        used += n
        while P > Cmax:
            t = cut_time(find_pauses(pending, P / c.rate, c), c)
            u = nearbyint(t * c.rate)
            tp = u / c.rate
            if any(b > 0 and a < tp for (a, b) in pending):
                segs.append((start, u))
            pending = [(max(0.0, a - tp), b - tp) for (a, b) in pending if b > tp]
            start += u
            P -= u
            cuts += 1
    if cuts == 0:
        segs.append((start, P))
    elif P >= 320 and any(b > 0 and a < P / c.rate for (a, b) in pending):
        segs.append((start, P))
    return segs


def run_longform(W, pcm, kind):
    c = Seg()
    probs, margins = [], []
    segs = segment(W, pcm, c, probs, margins)
    toks, words, segl = [], [], []
    text, raw = "", ""
    m = 1e9
    for (s, n) in segs:
        _, _, enc = encoder(W, pcm[s:s + n])
        pt, st, mm = decode(W, enc, kind)
        m = min(m, mm)
        assert st == 0
        tk, wl, tx, rw = build_result(pt)
        t_start = s * 1000.0 / SR
        t_end = (s + n) * 1000.0 / SR
        ps, pw, ptk = len(segl), len(words), len(toks)
        if tk:
            for (i, t0, t1, wi) in tk:
                toks.append((i, llround(min(t_end, t0 + t_start)), llround(min(t_end, t1 + t_start)), ps, wi + pw))
            for (t0, t1, first, cnt, wt) in wl:
                words.append((llround(min(t_end, t0 + t_start)), llround(min(t_end, t1 + t_start)), ps, first + ptk, cnt))
            segl.append((llround(min(t_end, tk[0][1] + t_start)), llround(min(t_end, tk[-1][2] + t_start)),
                         pw, len(wl), ptk, len(tk), tx))
        if tx:
            text = text + (" " if text else "") + tx
        if rw:
            raw = raw + (" " if raw else "") + rw
    return dict(segs=segs, probs=probs, vad_margin=min(margins) if margins else 1e9, tokens=toks,
                words=words, segments=segl, text=text, raw=raw, margin=m)


def decode(W, enc, kind):
    if kind == 2:
        return decode_ctc(W, enc)
    if kind == 1:
        # The RNN-T file's joint has no duration outputs and a heavier blank.
        W = dict(W)
        W["joint.out.weight"] = W["alt.rnnt.joint.out.weight"]
        W["joint.out.bias"] = W["alt.rnnt.joint.out.bias"]
    return decode_transducer(W, enc, kind)


# ---------------------------------------------------------------- weights and cases
def draw_weights(g):
    W = SeededWeights(g)
    W.add("enc.pre_encode.conv.0.weight", (CH, 1, 3, 3), 0.5)
    W.add("enc.pre_encode.conv.0.bias", (CH,), 0.1)
    W.add("enc.pre_encode.conv.2.weight", (CH, 1, 3, 3), 0.5)
    W.add("enc.pre_encode.conv.2.bias", (CH,), 0.1)
    W.add("enc.pre_encode.conv.3.weight", (CH, CH, 1, 1), 0.5)
    W.add("enc.pre_encode.conv.3.bias", (CH,), 0.1)
    W.add("enc.pre_encode.conv.5.weight", (CH, 1, 3, 3), 0.5)
    W.add("enc.pre_encode.conv.5.bias", (CH,), 0.1)
    W.add("enc.pre_encode.conv.6.weight", (CH, CH, 1, 1), 0.5)
    W.add("enc.pre_encode.conv.6.bias", (CH,), 0.1)
    W.add("enc.pre_encode.out.weight", (D, CH * FQ), 1 / math.sqrt(CH * FQ))
    W.add("enc.pre_encode.out.bias", (D,), 0.1)
    p = "enc.blocks.0."
    for n in (1, 2):
        W.norm(p + "norm_ff%d" % n, D)
        W.add(p + "ff%d.linear1.weight" % n, (FF, D), 1 / math.sqrt(D))
        W.add(p + "ff%d.linear2.weight" % n, (D, FF), 1 / math.sqrt(FF))
    W.norm(p + "norm_attn", D)
    for q in ("q", "k", "v", "pos"):
        W.add(p + "attn.linear_%s.weight" % q, (D, D), 1 / math.sqrt(D))
    W[p + "attn.linear_out.weight"] = np.zeros((D, D))
    W.add(p + "attn.pos_bias_u", (NH, D // NH), 0.1)
    W.add(p + "attn.pos_bias_v", (NH, D // NH), 0.1)
    W.norm(p + "norm_conv", D)
    W.add(p + "conv.pointwise1.weight", (2 * D, D, 1), 1 / math.sqrt(D))
    W.add(p + "conv.depthwise.weight", (D, 1, K), 0.5)
    W.add(p + "conv.pointwise2.weight", (D, D, 1), 1 / math.sqrt(D))
    W.norm(p + "conv.bn", D)
    W.add(p + "conv.bn.running_mean", (D,), 0.1)
    W[p + "conv.bn.running_var"] = 0.5 + g.random(D)
    W.norm(p + "norm_out", D)
    # transducer
    W.add("pred.embed.weight", (VP, HP), 1.0)
    W.add("pred.lstm.0.Wx", (4 * HP, HP), 1 / math.sqrt(HP))
    W.add("pred.lstm.0.Wh", (4 * HP, HP), 1 / math.sqrt(HP))
    W.add("pred.lstm.0.bias", (4 * HP,), 0.1)
    W.add("joint.enc.weight", (HJ, D), 1.5 / math.sqrt(D))
    W.add("joint.enc.bias", (HJ,), 0.1)
    W.add("joint.pred.weight", (HJ, HP), 1.5 / math.sqrt(HP))
    W.add("joint.pred.bias", (HJ,), 0.1)
    W.add("joint.out.weight", (VP + len(DURS), HJ), 1.5 / math.sqrt(HJ))
    W.add("joint.out.bias", (VP + len(DURS),), 0.1)
    # CTC
    W.add("head.ctc.weight", (VP, D, 1), 1.5 / math.sqrt(D))
    W.add("head.ctc.bias", (VP,), 0.1)
    # voice-activity head
    W.add("vad.proj.weight", (HV, D, 1), 1 / math.sqrt(D))
    W.add("vad.proj.bias", (HV,), 0.1)
    W.add("vad.ctx.weight", (HV, HV, KV), 1 / math.sqrt(HV * KV))
    W.add("vad.ctx.bias", (HV,), 0.1)
    W.add("vad.out.weight", (1, HV, 1), 2.0)
    W.add("vad.out.bias", (1,), 0.1)
    return W


def design_vad(W, g):
    """A level detector on the subsampling output of un-normalised features: the head
    measures how far a frame lies from the frame that exact silence gives (two random
    directions, each through a pair of opposite units), so silence scores
    sigmoid(-3) and the tone bursts score high."""
    global NORMALIZE
    keep = NORMALIZE
    NORMALIZE = "none"
    quiet = pre_encode(W, np.full((N_MELS, 160), math.log(2.0 ** -24)))[10]
    NORMALIZE = keep
    u = g.standard_normal((2, D))
    u = 2.0 * u / np.linalg.norm(u, axis=1, keepdims=True)
    rows = np.stack([u[0], -u[0], u[1], -u[1]])
    W["vad.proj.weight"] = rows[:, :, None]
    W["vad.proj.bias"] = -(rows @ quiet)
    ctx = np.zeros((HV, HV, KV))
    ctx[:, :, KV // 2] = np.eye(HV)
    W["vad.ctx.weight"] = ctx
    W["vad.ctx.bias"] = np.zeros(HV)
    W["vad.out.weight"] = np.ones((1, HV, 1))
    W["vad.out.bias"] = np.array([-3.0])
    for k in ("enc.spk_kernel.0.", "enc.bg_spk_kernel.0."):
        W.add(k + "0.weight", (D, D), 1 / math.sqrt(D))
        W.add(k + "0.bias", (D,), 0.1)
        W.add(k + "3.weight", (D, D), 1 / math.sqrt(D))
        W.add(k + "3.bias", (D,), 0.1)
    W.add("prompt.mlp.0.weight", (HQ, D + NP), 1 / math.sqrt(D + NP))
    W.add("prompt.mlp.0.bias", (HQ,), 0.1)
    W.add("prompt.mlp.2.weight", (D, HQ), 1 / math.sqrt(HQ))
    W.add("prompt.mlp.2.bias", (D,), 0.1)
    W["alt.rnnt.joint.out.weight"] = W["joint.out.weight"][:VP].copy()
    b = W["joint.out.bias"][:VP].copy()
    b[BLANK] += 5.0
    W["alt.rnnt.joint.out.bias"] = b


def tone(n, f0, amp=0.3):
    """A two-partial tone; the test computes the same samples (double, then float)."""
    t = np.arange(n) / SR
    x = amp * np.sin(2 * np.pi * f0 * t) + 0.4 * amp * np.sin(2 * np.pi * 3.3 * f0 * t + 0.4)
    return x.astype(np.float32).astype(np.float64)


def bursty(pattern):
    """Bursts of tone and exact silence: (seconds, on) pairs; burst k has 180 + 40 k Hz."""
    parts = []
    for k, (sec, on) in enumerate(pattern):
        n = int(round(sec * SR))
        parts.append(tone(n, 180.0 + 40 * k) if on else np.zeros(n))
    return np.concatenate(parts)


def prompted(W, enc, pid):
    oh = np.zeros((enc.shape[0], NP))
    oh[:, pid] = 1.0
    z = np.concatenate([enc, oh], axis=1)
    h = relu(z @ W["prompt.mlp.0.weight"].T + W["prompt.mlp.0.bias"])
    return h @ W["prompt.mlp.2.weight"].T + W["prompt.mlp.2.bias"]


def add_prompted(f, name, W, pcm, pid):
    _, _, enc = encoder(W, pcm)
    out = prompted(W, enc, pid)
    toks, st, m = decode(W, out, 0)
    tk, wl, text, raw = build_result(toks)
    p = "ref.%s." % name
    f.add(p + "enc", out)
    f.add(p + "times", np.array([[t[0], t[1], t[2], t[3]] for t in tk]).reshape(-1, 4))
    f.add(p + "text", np.frombuffer(text.encode(), dtype=np.uint8).astype(np.float64))
    print("%-10s tokens=%d margin=%.3g text=%r" % (name, len(tk), m, text))


def add_single(f, name, W, pcm, kind):
    mel, pre, enc = encoder(W, pcm)
    toks, st, m = decode(W, enc, kind)
    tk, wl, text, raw = build_result(toks)
    p = "ref.%s." % name
    f.add(p + "mel", mel)
    f.add(p + "pre_encode", pre)
    f.add(p + "enc", enc)
    f.add(p + "tokens", np.array([[t[0], t[1], t[2], t[3]] for t in toks]).reshape(-1, 4))
    f.add(p + "times", np.array([[t[1], t[2], t[3]] for t in tk]).reshape(-1, 3))
    f.add(p + "words", np.array([[w[0], w[1], w[2], w[3]] for w in wl]).reshape(-1, 4))
    f.add(p + "text", np.frombuffer(text.encode(), dtype=np.uint8).astype(np.float64))
    f.add(p + "status", np.array([st, enc.shape[0]]))
    print("%-10s T_enc=%d tokens=%d status=%d margin=%.4g text=%r" % (name, enc.shape[0], len(toks), st, m, text))
    return m


def add_long(f, name, W, pcm, kind):
    r = run_longform(W, pcm, kind)
    p = "ref.%s." % name
    f.add(p + "vad_prob", np.array(r["probs"]))
    f.add(p + "segments", np.array(r["segs"], dtype=np.float64).reshape(-1, 2))
    f.add(p + "tokens", np.array(r["tokens"], dtype=np.float64).reshape(-1, 5))
    f.add(p + "words", np.array(r["words"], dtype=np.float64).reshape(-1, 5))
    f.add(p + "segs_out", np.array([s[:6] for s in r["segments"]], dtype=np.float64).reshape(-1, 6))
    f.add(p + "text", np.frombuffer(r["text"].encode(), dtype=np.uint8).astype(np.float64))
    f.add(p + "raw", np.frombuffer(r["raw"].encode(), dtype=np.uint8).astype(np.float64))
    for i, s in enumerate(r["segments"]):
        f.add(p + "seg%d.text" % i, np.frombuffer(s[6].encode(), dtype=np.uint8).astype(np.float64))
    print("%-10s segs=%s vad_margin=%.3g dec_margin=%.3g text=%r" % (name, r["segs"], r["vad_margin"], r["margin"],
                                                                    r["text"]))
    return r


LONG_PATTERN = [(0.30, 0), (0.70, 1), (0.35, 0), (0.55, 1), (0.40, 0), (0.80, 1), (0.30, 0), (0.25, 1), (0.1, 0)]

def run_multitalker(W, pcm, logits, inject):
    """The offline multi-talker pass over a diarizer whose speaker probabilities are
    sigmoid(logits) in every frame; TDT head; times at AUTO (token) granularity."""
    n = len(pcm)
    frames = -(-(-(-n // HOP)) // 8)  # ceil(ceil(n / hop) / 8)
    probs = 1.0 / (1.0 + np.exp(-np.asarray(logits, dtype=np.float32).astype(np.float64)))
    active = [k for k in range(len(probs)) if probs[k] > 0.5]
    L = 256 + 1
    out = []
    for slot in active:
        target = [probs[slot]] * frames
        background = [1.0 if any(probs[o] > 0.5 for o in active if o != slot) else 0.0] * frames
        if inject:
            kept = []
            n_chunks = -(-frames // L)
            for j in range(n_chunks):
                lo, hi = max(0, (j - 1) * L), min(frames, (j + 1) * L)
                if max(target[lo:hi]) > 0.5:
                    end = min(frames, (j + 1) * L) + (1 if j == n_chunks - 1 else 0)
                    kept += list(range(j * L, end))
            spk = ("inject", target, background, kept)
        else:
            spk = ("mask", target)
        _, _, enc = encoder(W, pcm, spk)
        toks, st, m = decode_transducer(W, enc, 0)
        tk, wl, text, raw = build_result(toks)
        if inject and kept:
            # Times back on the recording's clock through the kept frames (the list as
            # the pass built it, its extra last entry included).
            c = int(FRAME_MS)
            K = len(kept)
            tk = [(i, c * kept[min(max(t0, 0) // c, K - 1)], c * (kept[min(max(t1 - 1, 0) // c, K - 1)] + 1), w)
                  for (i, t0, t1, w) in tk]
        out.append((slot, tk, wl, text, raw, m))
    return frames, active, out


def add_multitalker(f, name, W, pcm, logits, inject):
    frames, active, out = run_multitalker(W, pcm, logits, inject)
    p = "ref.%s." % name
    f.add(p + "info", np.array([frames] + active, dtype=np.float64))
    for (slot, tk, wl, text, raw, m) in out:
        q = p + "spk%d." % slot
        f.add(q + "times", np.array([[t[0], t[1], t[2], t[3]] for t in tk]).reshape(-1, 4))
        f.add(q + "text", np.frombuffer(text.encode(), dtype=np.uint8).astype(np.float64))
        print("%-10s slot %d tokens=%d margin=%.3g text=%r" % (name, slot, len(tk), m, text))


LONG_GAP_PATTERN = [(0.5, 1), (2.2, 0), (0.6, 1), (0.2, 0)]


def main():
    g = rng(6340)
    f = Fixture()
    Wd = draw_weights(g)
    design_vad(Wd, g)
    W = Wd.stored(f)
    a1 = tone(15840, 220.0)  # 100 mel frames
    a2 = tone(31840, 260.0)  # 200 mel frames
    a3 = tone(15840, 330.0)
    for kind, kname in ((0, "tdt"), (1, "rnnt"), (2, "ctc")):
        for i, a in ((1, a1), (2, a2), (3, a3)):
            add_single(f, "%s.u%d" % (kname, i), W, a, kind)
    for i, a in ((1, a1), (2, a2)):
        for pid in (0, 1):
            add_prompted(f, "prompt%d.u%d" % (pid, i), W, a, pid)
    add_multitalker(f, "mt.mask", W, a1, [6.0, -6.0, 2.0, -6.0], False)
    add_multitalker(f, "mt.inject", W, a1, [6.0, -6.0, 2.0, -6.0], True)
    # The long-form model file differs only in its "stt.frontend.normalize" ("none").
    global NORMALIZE
    NORMALIZE = "none"
    add_single(f, "none.tdt.u1", W, a1, 0)
    along = bursty(LONG_PATTERN)
    print("long recording", len(along), "samples")
    for kind, kname in ((0, "tdt"), (2, "ctc")):
        add_long(f, "long.%s" % kname, W, along, kind)
    # A long quiet stretch between two bursts: the stretch is skipped, not transcribed.
    agap = bursty(LONG_GAP_PATTERN)
    add_long(f, "gap.tdt", W, agap, 0)
    # Quiet throughout: no segment at all.
    aquiet = bursty([(3.0, 0)])
    add_long(f, "quiet.tdt", W, aquiet, 0)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "parakeet", "fixtures", "parakeet_long_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
