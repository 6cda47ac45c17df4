#!/usr/bin/env python3
"""Float64 reference of the log-mel and filter-bank front-ends.

Writes the fixtures that tests/engine/frontend compares the engine against: one test
signal and, per case, the configuration and the expected features. Run it once by hand
(it needs numpy) from the top of the tree:

    python3 tools/reference/frontend_reference.py tests/engine/frontend/fixtures

Every quantity is computed in double precision with numpy's own FFT, straight from the
definitions: padding, pre-emphasis, windows, the Slaney and HTK mel scales, logarithms,
normalisations and low-frame-rate stacking. Constants that the engine defines as
single-precision values (1e-5 in the per-feature divisor, the 1e-10 floor of
"sentence_mean", 0.97 and its complement, the float epsilon floor) use those values.
"""

import math
import os
import sys

import numpy as np

F32 = np.float32


def f32(x):
    return float(F32(x))


# ----------------------------------------------------------------------------- signal

def test_signal(n=4000, rate=16000):
    """Three tones under a slow swell, light noise, and a quiet stretch."""
    t = np.arange(n) / rate
    swell = 0.6 + 0.4 * np.sin(2 * math.pi * 3.0 * t)
    x = swell * (0.5 * np.sin(2 * math.pi * 440.0 * t)
                 + 0.25 * np.sin(2 * math.pi * 1250.0 * t + 0.3)
                 + 0.1 * np.sin(2 * math.pi * 3100.0 * t + 1.1))
    state = 12345
    noise = np.empty(n)
    for i in range(n):
        state = (1103515245 * state + 12345) % (1 << 31)
        noise[i] = state / float(1 << 31) - 0.5
    x = x + 0.02 * noise
    x[2600:3000] *= 0.01
    return x.astype(F32)


# ---------------------------------------------------------------------------- log-mel

def hz_to_mel(f):
    lin = 200.0 / 3.0
    min_log_mel = 1000.0 / lin
    step = math.log(6.4) / 27.0
    return f / lin if f < 1000.0 else min_log_mel + math.log(f / 1000.0) / step


def mel_to_hz(m):
    lin = 200.0 / 3.0
    min_log_mel = 1000.0 / lin
    step = math.log(6.4) / 27.0
    return lin * m if m < min_log_mel else 1000.0 * math.exp((m - min_log_mel) * step)


def slaney_filterbank(rate, n_fft, n_mels, f_min, f_max):
    n_freq = n_fft // 2 + 1
    lo, hi = hz_to_mel(f_min), hz_to_mel(f_max)
    h = [mel_to_hz(lo + i * (hi - lo) / (n_mels + 1)) for i in range(n_mels + 2)]
    freqs = np.arange(n_freq) * rate / n_fft
    fb = np.zeros((n_mels, n_freq))
    for m in range(n_mels):
        rise = (freqs - h[m]) / (h[m + 1] - h[m])
        fall = (h[m + 2] - freqs) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (h[m + 2] - h[m])
    return fb


def analysis_window(cfg):
    n_fft, win = cfg["n_fft"], cfg["win_length"]
    w = np.zeros(n_fft)
    given = cfg.get("window_samples", [])
    if given:
        off = 0 if cfg["pad_mode"] == "none" else (n_fft - win) // 2
        count = min(win, len(given))
        w[off:off + count] = given[:count]
        return w
    off = (n_fft - win) // 2
    i = np.arange(win)
    if cfg["window"] == "hamming_periodic":
        v = 0.54 - 0.46 * np.cos(2 * math.pi * i / win)
    elif cfg["window"] == "hann_periodic":
        v = 0.5 - 0.5 * np.cos(2 * math.pi * i / win)
    elif win == 1:
        v = np.ones(1)
    else:
        v = 0.5 - 0.5 * np.cos(2 * math.pi * i / (win - 1))
    w[off:off + win] = v
    return w


def frame_count(cfg, n):
    hop, win = cfg["hop_length"], cfg["win_length"]
    if cfg["pad_mode"] == "none":
        return 0 if n < win else (n - win) // hop + 1
    if cfg.get("ceil_frame_count", False):
        return (n + hop - 1) // hop
    return n // hop + 1


def log_mel(cfg, x):
    n = cfg["n_samples"]
    x = x[:n].astype(np.float64)
    n_fft, hop = cfg["n_fft"], cfg["hop_length"]
    n_freq = n_fft // 2 + 1
    pad = cfg["pad_mode"]
    norm = cfg["normalize"]
    pow2 = n_fft & (n_fft - 1) == 0
    T = frame_count(cfg, n)

    y = x.copy()
    a = f32(cfg["pre_emphasis"])
    if a != 0.0:
        y[1:] = x[1:] - a * x[:-1]
    h = n_fft // 2
    if pad == "none":
        buf = np.concatenate([y, np.zeros(n_fft - cfg["win_length"])])
    elif pad == "constant":
        buf = np.concatenate([np.zeros(h), y, np.zeros(h)])
    else:
        buf = np.concatenate([y[1:h + 1][::-1], y, y[n - 1 - h:n - 1][::-1]])
    # An odd frame length can reach past the padding; that part reads as zero.
    need = (T - 1) * hop + n_fft
    if len(buf) < need:
        buf = np.concatenate([buf, np.zeros(need - len(buf))])

    win = analysis_window(cfg)
    if cfg.get("mel_filterbank"):
        fb = np.array(cfg["mel_filterbank"], dtype=np.float64).reshape(cfg["n_mels"], n_freq)
    else:
        fb = slaney_filterbank(cfg["sample_rate"], n_fft, cfg["n_mels"],
                               f32(cfg["f_min"]), f32(cfg["f_max"]))

    raw = np.zeros((cfg["n_mels"], T))
    log_floor = f32(cfg.get("log_floor", 0.0))
    for t in range(T):
        frame = buf[t * hop:t * hop + n_fft] * win
        spectrum = np.fft.fft(frame)[:n_freq]
        e = fb @ (spectrum.real ** 2 + spectrum.imag ** 2)
        if norm == "sentence_mean":
            floor = log_floor if log_floor > 0 else f32(1e-10)
            raw[:, t] = 10.0 * np.log10(np.maximum(floor, e))
        elif norm in ("per_utterance", "global"):
            raw[:, t] = np.log10(np.maximum(1e-10, e))
        elif pow2 and log_floor > 0:
            raw[:, t] = np.log(np.maximum(log_floor, e))
        else:
            raw[:, t] = np.log(e + 2.0 ** -24)

    if norm == "sentence_mean":
        top_db = f32(cfg.get("top_db", 0.0))
        if top_db > 0 and raw.size:
            raw = np.maximum(raw, raw.max() - top_db)
        return raw - raw.mean(axis=1, keepdims=True)
    if norm == "none":
        out = raw.copy()
        if pad != "none":
            out[:, n // hop:] = 0.0
        return out
    if norm in ("per_utterance", "global"):
        k = cfg.get("n_out_frames", 0)
        K = k if k >= 1 else T - 1
        raw = raw[:, :K]
        if norm == "global":
            c = f32(cfg.get("global_log_mel_max", 1.5)) - 8.0
        else:
            c = raw.max() - 8.0
        return (np.maximum(raw, c) + 4.0) * 0.25
    # per_feature
    N = T - 1 if pad == "constant" else T
    out = np.zeros_like(raw)
    head = raw[:, :N]
    mean = head.mean(axis=1, keepdims=True)
    var = ((head - mean) ** 2).sum(axis=1, keepdims=True) / (N - 1) if N > 1 else np.zeros_like(mean)
    out[:, :N] = (head - mean) / (np.sqrt(var) + f32(1e-5))
    return out


# --------------------------------------------------------------------------- filter bank

def htk_mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def fbank(cfg, x):
    n = cfg["n_samples"]
    L, shift = cfg["frame_length"], cfg["frame_shift"]
    n_mels, rate = cfg["n_mels"], cfg["sample_rate"]
    n_fft = 1
    while n_fft < L:
        n_fft *= 2
    n_bins = n_fft // 2 + 1
    low = htk_mel(20.0)
    high = htk_mel(f32(rate * 0.5))
    s = (high - low) / (n_mels + 1)
    fb = np.zeros((n_mels, n_bins))
    freqs = rate / n_fft * np.arange(n_bins)
    for i in range(n_mels):
        left = 700.0 * (math.exp((i * s + low) / 1127.0) - 1.0)
        centre = 700.0 * (math.exp(((i + 1) * s + low) / 1127.0) - 1.0)
        right = 700.0 * (math.exp(((i + 2) * s + low) / 1127.0) - 1.0)
        for j, f in enumerate(freqs):
            if left < f < right:
                w = (f - left) / (centre - left) if f <= centre else (right - f) / (right - centre)
                fb[i, j] = max(0.0, w)
    j = np.arange(L)
    window = np.ones(1) if L == 1 else 0.54 - 0.46 * np.cos(2 * math.pi * j / (L - 1))

    F = (n - L) // shift + 1
    gain = 32768.0 if cfg["upscale_samples"] else 1.0
    energies = np.zeros((F, n_mels))
    for t in range(F):
        fr = x[t * shift:t * shift + L].astype(np.float64) * gain
        fr = fr - fr.mean()
        pre = fr.copy()
        pre[1:] = fr[1:] - f32(0.97) * fr[:-1]
        pre[0] = fr[0] * f32(1.0 - f32(0.97))
        spectrum = np.fft.fft(pre * window, n_fft)[:n_bins]
        e = fb @ (spectrum.real ** 2 + spectrum.imag ** 2)
        energies[t] = np.log(np.maximum(e, 2.0 ** -23))

    lfr_m, lfr_n = cfg["lfr_m"], cfg["lfr_n"]
    S = (F + lfr_n - 1) // lfr_n
    P = (lfr_m - 1) // 2
    out = np.zeros((S, lfr_m * n_mels))
    for jj in range(S):
        idx = [min(max(jj * lfr_n - P + i, 0), F - 1) for i in range(lfr_m)]
        out[jj] = np.concatenate([energies[k] for k in idx])
    if cfg["apply_cmvn"]:
        out = (out + np.array(cfg["cmvn_shift"])) * np.array(cfg["cmvn_scale"])
    return out


# ------------------------------------------------------------------------------ cases

def simple_bands(n_mels, n_freq):
    """A ready-made filterbank unlike the computed one: flat bands, unequal widths."""
    fb = np.zeros((n_mels, n_freq))
    edges = np.round(np.linspace(1, n_freq - 1, n_mels + 1) ** 1.0).astype(int)
    for m in range(n_mels):
        fb[m, edges[m]:edges[m + 1] + 1] = 1.0 / (1 + m % 3)
    return [f32(v) for v in fb.ravel()]


def mel_cases():
    base = dict(sample_rate=16000, pre_emphasis=0.0, f_min=0.0, f_max=8000.0,
                pad_mode="reflect", window="hann_symmetric", normalize="per_feature",
                global_log_mel_max=1.5, log_floor=0.0, top_db=0.0, ceil_frame_count=False,
                n_samples=4000, n_out_frames=0)
    canary = dict(base, n_mels=32, n_fft=512, win_length=400, hop_length=160, pre_emphasis=0.97)
    cases = [
        dict(canary, name="canary_reflect"),
        dict(canary, name="canary_constant", pad_mode="constant"),
        dict(canary, name="ceil_count", ceil_frame_count=True),
        dict(base, name="per_utterance_mixed", n_mels=20, n_fft=400, win_length=400,
             hop_length=160, window="hann_periodic", normalize="per_utterance"),
        dict(base, name="global_pow2", n_mels=24, n_fft=256, win_length=200, hop_length=80,
             window="hann_periodic", normalize="global", n_samples=2000, n_out_frames=20,
             f_min=50.0, f_max=7600.0),
        dict(base, name="sentence_mean_mixed", n_mels=20, n_fft=400, win_length=400,
             hop_length=160, pad_mode="constant", window="hamming_periodic",
             normalize="sentence_mean", log_floor=1e-6, top_db=30.0,
             mel_filterbank=simple_bands(20, 201)),
        dict(base, name="sentence_mean_pow2", n_mels=16, n_fft=512, win_length=400,
             hop_length=160, pad_mode="constant", window="hamming_periodic",
             normalize="sentence_mean"),
        dict(base, name="none_pad_none_norm", n_mels=16, n_fft=256, win_length=200,
             hop_length=100, pad_mode="none", normalize="none", log_floor=1e-4,
             window_samples=[f32(0.5 + 0.5 * math.sin(math.pi * (i + 0.5) / 200))
                             for i in range(200)]),
        dict(base, name="none_norm_mixed", n_mels=16, n_fft=300, win_length=240,
             hop_length=160, normalize="none", log_floor=0.5, pre_emphasis=0.97),
        dict(base, name="odd_fft", n_mels=12, n_fft=255, win_length=255, hop_length=160,
             n_samples=3200),
        dict(base, name="per_feature_none_pad_mixed", n_mels=20, n_fft=400, win_length=400,
             hop_length=160, pad_mode="none"),
    ]
    # A whole 30 s window of the whisper front-end, and one sample more: the signal
    # repeated, a few frames kept at the start, the middle and the end.
    whisper = dict(base, n_mels=80, n_fft=400, win_length=400, hop_length=160,
                   window="hann_periodic", normalize="per_utterance", tile_signal=True,
                   n_frames_out=3000, kept_frames=[0, 1, 2, 1499, 1500, 2997, 2998, 2999])
    cases += [dict(whisper, name="whisper_window", n_samples=480000),
              dict(whisper, name="whisper_window_and_one", n_samples=480001)]
    return cases


def fbank_cases():
    shift = [f32(-5.0 + 0.01 * d) for d in range(140)]
    scale = [f32(0.2 + 0.003 * d) for d in range(140)]
    return [
        dict(name="cmvn", n_mels=20, sample_rate=16000, frame_length=400, frame_shift=160,
             lfr_m=7, lfr_n=6, upscale_samples=True, apply_cmvn=True,
             cmvn_shift=shift, cmvn_scale=scale, n_samples=4000),
        dict(name="plain", n_mels=16, sample_rate=16000, frame_length=256, frame_shift=100,
             lfr_m=5, lfr_n=3, upscale_samples=False, apply_cmvn=False,
             cmvn_shift=[], cmvn_scale=[], n_samples=3000),
    ]


# ----------------------------------------------------------------------------- output

def fmt(v):
    return repr(float(v)) if isinstance(v, float) else str(v)


def write_case(path, kind, cfg, out):
    with open(path, "w") as f:
        f.write("# Written by tools/reference/frontend_reference.py; do not edit.\n")
        f.write("kind %s\n" % kind)
        for key, value in cfg.items():
            if isinstance(value, list):
                f.write("%s %d\n" % (key, len(value)))
                for i in range(0, len(value), 8):
                    f.write(" ".join("%.9g" % v for v in value[i:i + 8]) + "\n")
            elif isinstance(value, bool):
                f.write("%s %d\n" % (key, int(value)))
            else:
                f.write("%s %s\n" % (key, fmt(value)))
        rows, cols = out.shape
        f.write("expected %d %d\n" % (rows, cols))
        for r in range(rows):
            f.write(" ".join("%.9g" % v for v in out[r]) + "\n")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "tests/engine/frontend/fixtures"
    os.makedirs(folder, exist_ok=True)
    x = test_signal()
    with open(os.path.join(folder, "signal.txt"), "w") as f:
        f.write("# Written by tools/reference/frontend_reference.py; do not edit.\n")
        f.write("samples %d\n" % len(x))
        for i in range(0, len(x), 8):
            f.write(" ".join("%.9g" % v for v in x[i:i + 8]) + "\n")
    for cfg in mel_cases():
        signal = x
        if cfg.get("tile_signal"):
            signal = np.tile(x, cfg["n_samples"] // len(x) + 1)[:cfg["n_samples"]]
        out = log_mel(cfg, signal)
        if cfg.get("kept_frames"):
            assert out.shape[1] == cfg["n_frames_out"]
            out = out[:, cfg["kept_frames"]]
        write_case(os.path.join(folder, "mel_%s.txt" % cfg["name"]), "mel", cfg, out)
    for cfg in fbank_cases():
        out = fbank(cfg, x)
        write_case(os.path.join(folder, "fbank_%s.txt" % cfg["name"]), "fbank", cfg, out)


if __name__ == "__main__":
    main()
