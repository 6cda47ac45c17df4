"""Float64 reference of a whole voxtral run, for tests/engine/arch/voxtral/fixtures/voxtral_ref.bin:
the log-mel of the recording zero-padded to two whole windows, every window through the
whisper-style encoder (the whole position table) and the stacking projector, then the
decoder-only language model over the transcription prompt (audio rows in place of the
placeholders), its own output head, and greedy decoding to the ninth output token. The
fixture holds every weight of a tiny model under its model-file name, the recording
("in.pcm") and each stage under its dump name.
Run once by hand: /usr/bin/python3 voxtral_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import causal_lm_ref as lm  # noqa: E402
from conformer_ref import layer_norm  # noqa: E402
from fixture import Fixture, SeededWeights, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402
from whisper_ref import add_encoder_weights, encoder_block, encoder_stem, gelu  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "voxtral", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer, vocabulary 512).
E, EH, FE, NL, S, MELS, DOWN = 16, 2, 32, 2, 20, 16, 4  # encoder and projector
HOP = 160
WINDOW, FRAMES, TOKENS = 2 * S * HOP, 2 * S, S // DOWN
H, NH, NKV, HD, I, LD, V = 32, 4, 2, 16, 64, 3, 512  # decoder
EPS, THETA = 1e-5, 1e6
BOS, EOS, INST, INST_END, BEGIN_AUDIO, TRANSCRIBE, AUDIO = 0, 1, 2, 3, 4, 5, 6
N = WINDOW + 2000  # two windows


def main():
    f = Fixture()
    w = SeededWeights(rng(41))
    add_encoder_weights(w, E, FE, NL, S, MELS, "enc.ln_post")
    w.dense("proj.linear_1", E * DOWN, H, False)
    w.dense("proj.linear_2", H, H, False)
    w.add("dec.token_embd.weight", (V, H), 1.0)
    w.add("dec.output.weight", (V, H), 1.0)
    lm.add_decoder_weights(w, H, NH, NKV, HD, I, LD, qk_norm=False)
    w.norm("dec.output_norm", H, False)
    w = w.stored(f)

    pcm = (0.5 * test_signal(N)).astype(np.float32)
    f.add("in.pcm", pcm)

    windows = (N + WINDOW - 1) // WINDOW
    padded = np.zeros(windows * WINDOW, dtype=np.float32)
    padded[:N] = pcm
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=400, win_length=400, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=len(padded), n_out_frames=0)
    mel = log_mel(cfg, padded)  # (MELS, frames) of the whole padded recording
    f.add("enc.mel.in", mel)
    rows = []
    for c in range(windows):
        x = encoder_stem(w, mel[:, c * FRAMES:(c + 1) * FRAMES])
        for b in range(NL):
            x = encoder_block(w, "enc.blocks.%d." % b, x, EH)
            if c == 0:
                f.add("enc.block.%d.out" % b, x)
        x = layer_norm(x, w["enc.ln_post.weight"], w["enc.ln_post.bias"])
        stacked = x.reshape(TOKENS, E * DOWN)  # DOWN consecutive frames, in time order
        y = gelu(stacked @ w["proj.linear_1.weight"].T) @ w["proj.linear_2.weight"].T
        if c == 0:
            f.add("enc.out", x)
            f.add("proj.out", y)
        rows.append(y)
    audio = np.concatenate(rows)
    A = audio.shape[0]
    prompt = [BOS, INST, BEGIN_AUDIO] + [AUDIO] * A + [INST_END, TRANSCRIBE]

    layers = lm.decoder_layers(w, LD, qk_norm=False)

    def forward(ids, record):
        emb = w["dec.token_embd.weight"][ids]
        x = emb.copy()
        x[3:3 + A] = audio
        if record:
            f.add("dec.token_emb", emb)
            f.add("dec.audio_injected", x)
        for b in range(LD):
            x = lm.decoder_layer(layers[b], x, NH, NKV, HD, EPS, THETA, qk_norm=False)
            if record and b in (0, LD // 2, LD - 1):
                f.add("dec.block.%d.out" % b, x)
        y = lm.rms(x, w["dec.output_norm.weight"], EPS)
        if record:
            f.add("dec.out_before_head", y)
        return y[-1] @ w["dec.output.weight"].T

    lm.greedy_tokens(f, forward, prompt, EOS)

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "voxtral_ref.bin"))


if __name__ == "__main__":
    main()
