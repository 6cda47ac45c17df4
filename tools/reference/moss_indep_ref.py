"""Float64 reference of the moss recogniser, written from its description alone
(per-utterance log-mel front-end over fixed zero-padded chunks, the whisper-style
encoder, the merge adaptor, the prompt with its audio placeholders, time markers and
hotword suffix, the decoder-only language model with tied head, and greedy decoding
with its budget and repetition rules, single and batched).

It draws a tiny seeded model, runs it on seeded recordings and writes
tests/engine/arch/moss/fixtures/moss_indep.fix: the weights under their model-file
names (the test writes its model file from them), the recordings, and for each case
the intermediate tensors, the prompt, the generated token ids, the text and the stop.

    /usr/bin/python3 tools/reference/moss_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# ---------------------------------------------------------------- geometry
SR = 16000
N_MELS = 4
N_FFT = 16
WIN = 16
HOP = 8
PRE_EMPH = float(np.float32(0.97))
CHUNK = 160          # stt.frontend.n_samples

ENC_LAYERS = 2
D = 8
EH = 2
EF = 16
POS = 10             # max_source_positions
MERGE = 2

DEC_LAYERS = 2
HID = 8
INTER = 16
NH = 2
NKV = 1
HD = 4
EPS = float(np.float32(1e-6))
THETA = 10000.0
CTX = 512
EMB_SCALE = float(os.environ.get("MOSS_EMB", "0.5"))
LAYER_GAIN = float(os.environ.get("MOSS_GAIN", "6.0"))

# Vocabulary: four specials, the 256 byte pieces (id 4 + byte), one merged piece and
# the pieces the scripted decodes use.
SPECIALS = ["<|endoftext|>", "<|audio|>", "<|im_start|>", "<|im_end|>"]
EOS = 0
AUDIO_ID = 1
SCRIPT_PIECES = [
    "[0.00][S1]good morning", "[1.52][S2]hi there", "[2.80]", "[S1]hello", "[S2]bye",
    "intro [1.0][S1]text", "[1.0][2.0][S1]a", "[5][S1]a[3]", "[x][S0][1.][s1]", " x",
    "[1][S1]   ", "[2][S2]b",
]
V = 4 + 256 + 1 + len(SCRIPT_PIECES)


def bid(b):
    return 4 + b


def text_ids(text):
    """Byte-level encoding of a text (the merged piece never occurs in these texts)."""
    raw = text.encode()
    assert b"qq" not in raw
    return [bid(b) for b in raw]


PREFIX = [2] + text_ids("user\n")
INSTR_HEAD = [3] + text_ids("\n")
INSTR_TAIL = [3] + text_ids("\n") + [2] + text_ids("assistant\n")
INSTRUCTION = "Transcribe the audio."
DIGITS = [bid(ord("0") + i) for i in range(10)]


def suffix_for(instruction):
    return INSTR_HEAD + text_ids(instruction) + INSTR_TAIL


def piece_bytes(i):
    if i < 4:
        return SPECIALS[i].encode()
    if i < 260:
        return bytes([i - 4])
    if i == 260:
        return b"qq"
    return SCRIPT_PIECES[i - 261].encode()


def decode_text(ids):
    return b"".join(piece_bytes(i) for i in ids if 0 <= i < V)


# ---------------------------------------------------------------- weights
def draw_weights(g):
    W = SeededWeights(g)
    W.add("enc.conv.0.weight", (D, N_MELS, 3), 1 / math.sqrt(3 * N_MELS))
    W.add("enc.conv.0.bias", (D,), 0.1)
    W.add("enc.conv.1.weight", (D, D, 3), 1 / math.sqrt(3 * D))
    W.add("enc.conv.1.bias", (D,), 0.1)
    W.add("enc.pos_emb.weight", (POS, D), 0.3)
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        W.norm(p + "norm_attn", D)
        W.dense(p + "attn.q", D, D)
        W.dense(p + "attn.k", D, D, bias=False)
        W.dense(p + "attn.v", D, D)
        W.dense(p + "attn.out", D, D)
        W.norm(p + "norm_ffn", D)
        W.dense(p + "ffn.fc1", D, EF)
        W.dense(p + "ffn.fc2", EF, D)
    W.norm("enc.final_norm", D)
    W.dense("adaptor.fc1", HID * MERGE, HID)
    W.dense("adaptor.fc2", HID, HID)
    W.norm("adaptor.norm_out", HID)
    W.add("dec.token_embd.weight", (V, HID), EMB_SCALE)
    for i in range(DEC_LAYERS):
        p = "dec.blocks.%d." % i
        W.norm(p + "norm_attn", HID, bias=False)
        W.norm(p + "norm_ffn", HID, bias=False)
        W.dense(p + "attn.q", HID, NH * HD, bias=False)
        W.dense(p + "attn.k", HID, NKV * HD, bias=False)
        W.dense(p + "attn.v", HID, NKV * HD, bias=False)
        W.dense(p + "attn.o", NH * HD, HID, bias=False)
        W["%sattn.o.weight" % p] *= LAYER_GAIN
        W.norm(p + "attn.q_norm", HD, bias=False)
        W.norm(p + "attn.k_norm", HD, bias=False)
        W.dense(p + "ffn.gate", HID, INTER, bias=False)
        W.dense(p + "ffn.up", HID, INTER, bias=False)
        W.dense(p + "ffn.down", INTER, HID, bias=False)
        W["%sffn.down.weight" % p] *= LAYER_GAIN
    W.norm("dec.output_norm", HID, bias=False)
    # The front-end's own tables: a positive mel filterbank [mels, bins].
    W["frontend.mel_filterbank"] = np.abs(g.standard_normal((N_MELS, N_FFT // 2 + 1))) * 0.5
    return W


# ---------------------------------------------------------------- front-end
def log_mel(chunk, fb):
    """The per-utterance log-mel of one zero-padded chunk: [mels, frames]."""
    x = np.asarray(chunk, dtype=np.float64)
    n = len(x)
    y = np.empty(n)
    y[0] = x[0]
    y[1:] = x[1:] - PRE_EMPH * x[:-1]
    h = N_FFT // 2
    padded = np.concatenate([y[1:h + 1][::-1], y, y[n - 1 - h:n - 1][::-1]])
    T = n // HOP + 1
    i = np.arange(WIN)
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    e = power @ fb.T                        # [T, mels]
    lm = np.log10(np.maximum(1e-10, e)).T   # [mels, T]
    K = T - 1
    lm = lm[:, :K]
    c = lm.max() - 8
    return (np.maximum(lm, c) + 4) * 0.25


# ---------------------------------------------------------------- blocks
def ln(x, w, b, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def rms(x, w, eps=EPS):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / math.sqrt(2)))


def silu(x):
    return x / (1 + np.exp(-x))


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def conv1d(x, w, b, stride):
    """x [C_in, T], w [C_out, C_in, 3], padding 1."""
    C, T = x.shape
    xp = np.concatenate([np.zeros((C, 1)), x, np.zeros((C, 1))], axis=1)
    T_out = (T + 2 - 3) // stride + 1
    out = np.zeros((w.shape[0], T_out))
    for t in range(T_out):
        seg = xp[:, t * stride:t * stride + 3]
        out[:, t] = np.einsum("ock,ck->o", w, seg)
    return out + b[:, None]


def encoder(W, mel):
    """mel [mels, F] -> dict of taps; final [T, D]."""
    taps = {}
    h = gelu(conv1d(mel, W["enc.conv.0.weight"], W["enc.conv.0.bias"], 1))
    h = gelu(conv1d(h, W["enc.conv.1.weight"], W["enc.conv.1.bias"], 2))
    x = h.T                                  # [T, D]
    T = x.shape[0]
    assert T <= POS
    x = x + W["enc.pos_emb.weight"][:T]
    taps["enc.pos_add.out"] = x
    hd = D // EH
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        a = ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        q = lin(a, W[p + "attn.q.weight"], W[p + "attn.q.bias"])
        k = lin(a, W[p + "attn.k.weight"])
        v = lin(a, W[p + "attn.v.weight"], W[p + "attn.v.bias"])
        o = np.zeros((T, D))
        for hh in range(EH):
            sl = slice(hh * hd, (hh + 1) * hd)
            s = q[:, sl] @ k[:, sl].T / math.sqrt(hd)
            o[:, sl] = softmax(s) @ v[:, sl]
        x = x + lin(o, W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        f = ln(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        x = x + lin(gelu(lin(f, W[p + "ffn.fc1.weight"], W[p + "ffn.fc1.bias"])),
                    W[p + "ffn.fc2.weight"], W[p + "ffn.fc2.bias"])
        taps["enc.block.%d.out" % i] = x
    x = ln(x, W["enc.final_norm.weight"], W["enc.final_norm.bias"])
    taps["enc.ln_post.out"] = x
    return taps


def audio_token_count(r):
    div = 2 * HOP * MERGE
    return 0 if r <= 0 else (r - 1) // div + 1


def encode(W, pcm):
    """The whole recording: taps of the first chunk, the merge and adaptor outputs."""
    fb = W["frontend.mel_filterbank"]
    joined = []
    first = None
    pos = 0
    n = len(pcm)
    while pos < n:
        r = min(CHUNK, n - pos)
        buf = np.zeros(CHUNK)
        buf[:r] = pcm[pos:pos + r]
        mel = log_mel(buf, fb)
        taps = encoder(W, mel)
        if first is None:
            first = dict(taps)
            first["enc.mel.in"] = mel
        kept = audio_token_count(r) * MERGE
        joined.append(taps["enc.ln_post.out"][:kept])
        pos += CHUNK
    frames = np.concatenate(joined)
    N = frames.shape[0]
    assert N % MERGE == 0
    merged = frames.reshape(N // MERGE, MERGE * D)
    y = lin(silu(lin(merged, W["adaptor.fc1.weight"], W["adaptor.fc1.bias"])),
            W["adaptor.fc2.weight"], W["adaptor.fc2.bias"])
    y = ln(y, W["adaptor.norm_out.weight"], W["adaptor.norm_out.bias"], eps=EPS)
    first["enc.merge.out"] = merged
    first["enc.adaptor.out"] = y
    return first, y


# ---------------------------------------------------------------- prompt
def audio_section(T, markers_on, every, tps):
    ids, pos = [], []

    def emit():
        pos.append(len(ids))
        ids.append(AUDIO_ID)

    tps32 = np.float32(tps)
    N = int(np.float32(every) * tps32) if every > 0 else 0
    Dsec = int(np.float32(T) / tps32) if tps32 != 0 else 0
    if not (markers_on and T >= 1 and every > 0 and N >= 1 and Dsec >= every):
        for _ in range(T):
            emit()
        return ids, pos
    emitted = 0
    m = every
    while m <= Dsec:
        while emitted < N * (m // every):
            emit()
            emitted += 1
        for ch in str(m):
            ids.append(DIGITS[ord(ch) - ord("0")])
        m += every
    while emitted < T:
        emit()
        emitted += 1
    return ids, pos


def build_prompt(T, suffix, markers_on=True, every=1, tps=1.0):
    sec, local = audio_section(T, markers_on, every, tps)
    return PREFIX + sec + suffix, [p + len(PREFIX) for p in local]


def hotword_suffix(instruction, terms):
    has_cjk = any(0xE4 <= b <= 0xE9 and i + 2 < len(instruction.encode())
                  for i, b in enumerate(instruction.encode()))
    label = "\u70ed\u8bcd\u63d0\u793a\uff1a" if has_cjk else " Hotwords: "
    if not terms:
        return suffix_for(instruction)
    return INSTR_HEAD + text_ids(instruction + label + ", ".join(terms)) + INSTR_TAIL


# ---------------------------------------------------------------- markers
I_MAX = 922337203685477579


def time_marker(s, pos):
    n = len(s)
    if not (pos + 1 < n and s[pos] == ord("[") and chr(s[pos + 1]).isdigit()):
        return None
    i = pos + 1
    I = 0
    while i < n and chr(s[i]).isdigit():
        if I > I_MAX:
            return None
        I = I * 10 + (s[i] - 48)
        i += 1
    if i >= n:
        return None
    F, extra = 0, 0
    if s[i] == ord("]"):
        pass
    elif s[i] == ord("."):
        i += 1
        if i >= n or not chr(s[i]).isdigit():
            return None
        nd = 0
        while i < n and chr(s[i]).isdigit():
            if nd < 3:
                F = F * 10 + (s[i] - 48)
            elif nd == 3 and s[i] > ord("4"):
                extra = 1
            nd += 1
            i += 1
        if i >= n:
            return None
        if nd == 1:
            F *= 100
        elif nd == 2:
            F *= 10
        if s[i] != ord("]"):
            return None
    else:
        return None
    if I > (9223372036854775806 - F) // 1000:
        return None
    return I * 1000 + F + extra, i + 1


def speaker_tag(s, pos):
    n = len(s)
    if not (pos + 2 < n and s[pos] == ord("[") and s[pos + 1] == ord("S") and chr(s[pos + 2]).isdigit()):
        return None
    i = pos + 2
    k = 0
    while i < n and chr(s[i]).isdigit():
        k = k * 10 + (s[i] - 48)
        if k > 2147483647:
            return None
        i += 1
    if i >= n or s[i] != ord("]") or k < 1:
        return None
    return k, i + 1


def trim(b):
    return b.strip(b" \t\n\r")


def parse_marked(s, duration):
    """(segments [(text, t0, t1, speaker)], full text) or None when no segment is found."""
    P, T = bytearray(), bytearray()
    s0, k, is_open = -1, 0, False
    segs = []

    def emit(e):
        segs.append([s0, e, k, bytes(T)])
        T.clear()

    i, n = 0, len(s)
    while i < n:
        if s[i] != ord("["):
            (T if is_open else P).append(s[i])
            i += 1
            continue
        tm = time_marker(s, i)
        if tm:
            t1, j1 = tm
            sp = speaker_tag(s, j1)
            if sp:
                if is_open:
                    emit(t1)
                s0, k, is_open, i = t1, sp[0], True, sp[1]
                continue
            tm2 = time_marker(s, j1)
            if tm2:
                sp2 = speaker_tag(s, tm2[1])
                if sp2:
                    if is_open:
                        emit(t1)
                        s0, k, i = tm2[0], sp2[0], sp2[1]
                    else:
                        P.extend(s[i:j1])
                        i = j1
                    continue
            if j1 < n:
                (T if is_open else P).extend(s[i:j1])
                i = j1
                continue
            if is_open:
                emit(t1)
                is_open = False
                i = n
                break
            P.extend(s[i:j1])
            i = j1
            continue
        sp = speaker_tag(s, i)
        if sp:
            if is_open:
                emit(-1)
            s0, k, is_open, i = -1, sp[0], True, sp[1]
            continue
        (T if is_open else P).append(s[i])
        i += 1
    if is_open:
        emit(-1)
    if not segs:
        return None
    if segs[0][0] < 0:
        segs[0][0] = 0
    for j in range(1, len(segs)):
        if segs[j][0] == -1:
            prev = segs[j - 1]
            segs[j][0] = prev[1] if prev[1] != -1 else prev[0]
        elif segs[j][0] < 0:
            segs[j][0] = 0
    for j in range(len(segs) - 1, -1, -1):
        if segs[j][1] == -1:
            segs[j][1] = segs[j + 1][0] if j + 1 < len(segs) else duration
        if segs[j][1] < segs[j][0]:
            segs[j][1] = segs[j][0]
    out, full = [], b""
    lead = trim(bytes(P))
    if lead:
        out.append((lead, 0, segs[0][0], 0))
        full = lead
    for t0, t1, spk, txt in segs:
        tt = trim(txt)
        out.append((tt, t0, t1, spk))
        if tt:
            full = full + b" " + tt if full else tt
    return out, full


# ---------------------------------------------------------------- decoder
def rope(x, pos):
    """x [T, heads, hd], NeoX halves."""
    half = HD // 2
    inv = THETA ** (-np.arange(half) * 2.0 / HD)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


class Decoder:
    def __init__(self, W):
        self.W = W
        self.k = [np.zeros((0, NKV, HD)) for _ in range(DEC_LAYERS)]
        self.v = [np.zeros((0, NKV, HD)) for _ in range(DEC_LAYERS)]

    def forward(self, x, start):
        """x [T, HID] rows at positions start..; returns taps (all rows)."""
        W = self.W
        T = x.shape[0]
        pos = np.arange(start, start + T)
        taps = {}
        for i in range(DEC_LAYERS):
            p = "dec.blocks.%d." % i
            n = rms(x, W[p + "norm_attn.weight"])
            q = lin(n, W[p + "attn.q.weight"]).reshape(T, NH, HD)
            k = lin(n, W[p + "attn.k.weight"]).reshape(T, NKV, HD)
            v = lin(n, W[p + "attn.v.weight"]).reshape(T, NKV, HD)
            q = rope(rms(q, W[p + "attn.q_norm.weight"]), pos)
            k = rope(rms(k, W[p + "attn.k_norm.weight"]), pos)
            self.k[i] = np.concatenate([self.k[i], k])
            self.v[i] = np.concatenate([self.v[i], v])
            K, Vv = self.k[i], self.v[i]
            n_kv = K.shape[0]
            o = np.zeros((T, NH, HD))
            grp = NH // NKV
            for hh in range(NH):
                kh = hh // grp
                s = q[:, hh, :] @ K[:, kh, :].T / math.sqrt(HD)
                mask = np.arange(n_kv)[None, :] > (pos[:, None])
                s = np.where(mask, -np.inf, s)
                o[:, hh, :] = softmax(s) @ Vv[:, kh, :]
            x = x + lin(o.reshape(T, NH * HD), W[p + "attn.o.weight"])
            f = rms(x, W[p + "norm_ffn.weight"])
            x = x + lin(silu(lin(f, W[p + "ffn.gate.weight"])) * lin(f, W[p + "ffn.up.weight"]),
                        W[p + "ffn.down.weight"])
            taps["dec.block.%d.out" % i] = x
        h = rms(x, W["dec.output_norm.weight"])
        taps["dec.out_before_head"] = h
        taps["logits"] = h @ W["dec.token_embd.weight"].T
        return taps


def periodic(ids, L, copies):
    n = L * copies
    if len(ids) < n:
        return False
    tail = ids[-n:]
    return all(tail[j] == tail[j - L] for j in range(L, n))


def cut_copies(ids, L):
    while len(ids) >= 2 * L and ids[-L:] == ids[-2 * L:-L]:
        del ids[-L:]


def running_guard(ids):
    for L in range(1, 129):
        copies = max(4, -(-min(max(8 * L, 64), 192) // L))
        if periodic(ids, L, copies):
            cut_copies(ids, L)
            return L
    return 0


def budget_trim(ids):
    for P in range(1, 257):
        copies = max(3, -(-max(32, 3 * P) // P))
        if periodic(ids, P, copies):
            n0 = len(ids)
            cut_copies(ids, P)
            return P, n0 - len(ids)
    return 0, 0


def prefill(W, prompt, apos, emb):
    E = W["dec.token_embd.weight"]
    tok = E[prompt]
    keep = np.ones(len(prompt))
    audio = np.zeros((len(prompt), HID))
    for k, p in enumerate(apos):
        keep[p] = 0.0
        audio[p] = emb[k]
    x = tok * keep[:, None] + audio
    dec = Decoder(W)
    taps = dec.forward(x, 0)
    taps["dec.token_emb"] = tok
    taps["dec.audio_injected"] = x
    return dec, taps


def greedy(W, dec, first_logits, P, budget, limit, margins):
    """Greedy decode after the prefill: the ids, the stop (0 eos, 18 budget, 19 repetition),
    the figures of the log lines, the logits after 8 outputs."""
    E = W["dec.token_embd.weight"]

    def pick(row):
        srt = np.sort(row)
        margins.append(srt[-1] - srt[-2])
        return int(np.argmax(row))

    out = [pick(first_logits)]
    info = {"repeat_block": 0, "kept": 0, "trunc_at": 0, "drop_block": 0, "dropped": 0}
    gen8 = None
    if out[0] == EOS:
        return out, 0, info, gen8
    q = P
    while True:
        if len(out) >= budget or q >= limit:
            info["trunc_at"] = len(out)
            b, dropped = budget_trim(out)
            info["drop_block"], info["dropped"] = b, dropped
            return out, 18, info, gen8
        taps = dec.forward(E[[out[-1]]], q)
        row = taps["logits"][-1]
        if len(out) == 8:
            gen8 = row
        tok = pick(row)
        out.append(tok)
        if tok != EOS:
            L = running_guard(out)
            if L:
                info["repeat_block"], info["kept"] = L, len(out)
                return out, 19, info, gen8
        q += 1
        if tok == EOS:
            return out, 0, info, gen8


def run_case(f, W, name, pcm, markers_on=True, every=1, tps=1.0, instruction=INSTRUCTION,
             terms=None, ctx=CTX, batch=None, margins_all=None):
    taps_enc, emb = encode(W, pcm)
    T = emb.shape[0]
    suffix = hotword_suffix(instruction, terms or [])
    prompt, apos = build_prompt(T, suffix, markers_on, every, tps)
    P = len(prompt)
    assert P + 255 < ctx
    dec, taps = prefill(W, prompt, apos, emb)
    margins = []
    if batch is None:
        budget = min(ctx - P, max(256, 2 * T + 128))
        limit = 1024 if P + budget <= 1024 else 1 << (P + budget - 1).bit_length()
        limit = min(limit, max(2048, limit))
    else:
        budget, limit = batch
    out, stop, info, gen8 = greedy(W, dec, taps["logits"][-1], P, budget, limit, margins)
    pre = "ref." + name + "."
    if batch is None:
        for k in ["enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out",
                  "enc.ln_post.out", "enc.merge.out", "enc.adaptor.out"]:
            f.add(pre + k, taps_enc[k])
        for k in ["dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                  "dec.out_before_head"]:
            f.add(pre + k, taps[k])
        f.add(pre + "dec.logits_raw", taps["logits"][-1])
        if gen8 is not None:
            f.add(pre + "dec.logits_raw.gen8", gen8)
        f.add(pre + "prompt", np.array(prompt, dtype=np.float64))
    ids = out[:-1] if out and out[-1] == EOS else out
    text = decode_text(ids)
    f.add(pre + "tokens", np.array(out, dtype=np.float64))
    # The arg-max margin of every choice: a near tie may go either way in single precision.
    f.add(pre + "margins", np.array(margins, dtype=np.float64))
    f.add(pre + "text", np.frombuffer(text, dtype=np.uint8).astype(np.float64) if text else np.zeros(0))
    duration = len(pcm) * 1000 // SR
    parsed = parse_marked(text, duration)
    if parsed is None:
        segs, full = [(text, 0, duration, 0)], text
    else:
        segs, full = parsed
    f.add(pre + "full", np.frombuffer(full, dtype=np.uint8).astype(np.float64) if full else np.zeros(0))
    # Per segment: start, end, speaker, text length (the texts follow one after another).
    f.add(pre + "segs", np.array([[t0, t1, spk, len(tx)] for tx, t0, t1, spk in segs], dtype=np.float64))
    joined = b"".join(tx for tx, _, _, _ in segs)
    f.add(pre + "segtext", np.frombuffer(joined, dtype=np.uint8).astype(np.float64) if joined else np.zeros(0))
    f.add(pre + "marked", np.array([0.0 if parsed is None else 1.0]))
    f.add(pre + "stop", np.array([stop, len(out), info["repeat_block"], info["kept"], info["trunc_at"],
                                  info["drop_block"], info["dropped"], T, P], dtype=np.float64))
    print("%-10s T=%d P=%d stop=%d n=%d min margin=%.4g info=%s text=%r" %
          (name, T, P, stop, len(out), min(margins), info, text[:60]))
    if margins_all is not None:
        margins_all.append(min(margins))
    return T, P


def main():
    seed = int(os.environ.get("MOSS_INDEP_SEED", "1"))
    g = rng(seed)
    W = draw_weights(g).stored(f := Fixture())
    a = 0.5 * g.standard_normal(260)       # two chunks: 5 + 4 tokens
    b = 0.5 * g.standard_normal(360)       # three chunks: 5 + 5 + 2 tokens
    a = a.astype(np.float32).astype(np.float64)
    b = b.astype(np.float32).astype(np.float64)
    f.add("audio_a", a)
    f.add("audio_b", b)
    margins = []
    run_case(f, W, "a", a, margins_all=margins)
    Tb, Pb = run_case(f, W, "b", b, margins_all=margins)
    run_case(f, W, "plain", a, markers_on=False, margins_all=margins)
    run_case(f, W, "m2", a, every=2, tps=3.0, margins_all=margins)
    # A budget stop whose repeating tail is cut back.
    run_case(f, W, "m3", a, every=2, tps=1.0, margins_all=margins)
    run_case(f, W, "hot", a, terms=["ab", "cd"], margins_all=margins)
    run_case(f, W, "hotzh", a, instruction="\u8f6c\u5199\u97f3\u9891", terms=["ab"], margins_all=margins)
    # The batch [a, b]: a budget and capacity shared by both.
    Ta, Pa = 9, len(build_prompt(9, suffix_for(INSTRUCTION))[0])
    Pmax, Tmax = max(Pa, Pb), max(9, Tb)
    G = max(0, min(CTX - Pmax, max(256, 2 * Tmax + 128)))
    K = 1024
    while K < Pmax + G:
        K *= 2
    K = min(K, CTX)
    run_case(f, W, "batch_a", a, batch=(G, K), margins_all=margins)
    run_case(f, W, "batch_b", b, batch=(G, K), margins_all=margins)
    print("seed", seed, "smallest margin %.4g" % min(margins))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "../../tests/engine/arch/moss/fixtures/moss_indep.fix")
    f.write(os.path.normpath(out))


if __name__ == "__main__":
    main()
