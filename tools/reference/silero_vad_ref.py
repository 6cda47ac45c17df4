"""Float64 reference of silero_vad frame scoring for the engine's tests.

Rebuilds the deterministic weights of tools/silero_vad/silero_vad_file.h for the
default layout (every weight rounded to float32, then used in float64), scores a
test stream and writes one probability per line to
tests/engine/arch/silero_vad/fixtures/probs.txt.

Run by hand: /usr/bin/python3 tools/reference/silero_vad_ref.py
"""
import os

import numpy as np

N_FFT, HOP, FRAME, CONTEXT, PAD = 256, 128, 512, 64, 64
CH = [129, 128, 64, 64, 128]
STRIDES = [1, 2, 2, 1]
H = 128
F = N_FFT // 2 + 1
N_FRAMES = 300


def uniform(n, count):
    """Values in [-1, 1) from an integer hash of (tensor number, element index)."""
    m = np.uint64(0xFFFFFFFF)
    u = (np.arange(count, dtype=np.uint64) * np.uint64(2654435761) + np.uint64(n * 40503 + 12345)) & m
    u ^= u >> np.uint64(15)
    u = (u * np.uint64(2246822519)) & m
    u ^= u >> np.uint64(13)
    return u.astype(np.float64) / 4294967296.0 * 2.0 - 1.0


def weights():
    shapes = [(N_FFT, 2 * F)]
    scales = [1.0 / 8]
    for i in range(4):
        shapes += [(3, CH[i], CH[i + 1]), (CH[i + 1],)]
        scales += [2.5 / np.sqrt(3.0 * CH[i]), 0.05]
    shapes += [(CH[4], 4 * H), (H, 4 * H), (4 * H,), (4 * H,), (H,), (1,)]
    scales += [3.0 / np.sqrt(CH[4]), 2.0 / np.sqrt(H), 0.1, 0.05, 6.0 / np.sqrt(H), 0.2]
    out = []
    for n, (shape, scale) in enumerate(zip(shapes, scales)):
        count = int(np.prod(shape))
        v = (scale * uniform(n, count)).astype(np.float32).astype(np.float64)
        # ggml order (innermost first) -> numpy array indexed [outer, ..., inner]
        out.append(v.reshape(tuple(reversed(shape))))
    return out


def audio(n_frames):
    k = np.arange(n_frames * FRAME, dtype=np.float64)
    frame = k // FRAME
    loud = ((frame // 7) % 2).astype(np.float64)
    x = loud * (0.4 * np.sin(0.05 * k) + 0.2 * np.sin(0.31 * k + 1.0)) + 0.01 * np.sin(1.7 * k)
    return x.astype(np.float32).astype(np.float64)


def conv1d(x, w, b, stride):
    """x: [T, Cin]; w: [Cout, Cin, 3]; kernel 3, one step of zero padding, stride."""
    t_in = x.shape[0]
    t_out = (t_in - 1) // stride + 1
    xp = np.vstack([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))])
    y = np.zeros((t_out, w.shape[0]))
    for t in range(t_out):
        for k in range(3):
            y[t] += w[:, :, k] @ xp[t * stride + k]
    return y + b


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def score(x, W):
    basis, *rest = W
    conv = [(rest[2 * i], rest[2 * i + 1]) for i in range(4)]
    w_ih, w_hh, b_ih, b_hh, head_w, head_b = rest[8:]
    h = np.zeros(H)
    c = np.zeros(H)
    context = np.zeros(CONTEXT)
    probs = []
    for f in range(len(x) // FRAME):
        window = np.concatenate([context, x[f * FRAME:(f + 1) * FRAME]])
        w_len = len(window)
        padded = np.concatenate([window, window[w_len - 2 - np.arange(PAD)]])
        context = window[FRAME:FRAME + CONTEXT]
        t0 = (len(padded) - N_FFT) // HOP + 1
        frames = np.stack([padded[j * HOP:j * HOP + N_FFT] for j in range(t0)])  # [T0, n_fft]
        spectrum = frames @ basis.T  # basis: [2F, n_fft]
        mag = np.sqrt(spectrum[:, :F] ** 2 + spectrum[:, F:] ** 2)  # [T0, F]
        y = mag
        for i in range(4):
            y = np.maximum(conv1d(y, conv[i][0], conv[i][1], STRIDES[i]), 0.0)
        assert y.shape[0] == 1
        g = w_ih @ y[0] + b_ih + w_hh @ h + b_hh
        i_g, f_g, z, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
        c = f_g * c + i_g * z
        h = o * np.tanh(c)
        probs.append(sigmoid(np.maximum(h, 0.0) @ head_w + head_b[0]))
    return np.array(probs)


def main():
    probs = score(audio(N_FRAMES), weights())
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "tests", "engine", "arch", "silero_vad", "fixtures", "probs.txt")
    with open(path, "w") as f:
        for p in probs:
            f.write("%.9f\n" % p)
    print("min %.4f max %.4f mean %.4f" % (probs.min(), probs.max(), probs.mean()))


if __name__ == "__main__":
    main()
