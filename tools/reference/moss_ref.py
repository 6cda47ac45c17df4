"""Float64 reference of a whole moss run, for tests/engine/arch/moss/fixtures/moss_ref.bin:
the log-mel of every 1-s chunk, the whisper-style encoder, the frames kept per chunk
and the merge adaptor, then the decoder-only language model over the marked prompt
(audio rows at the placeholders, the seconds between them) and greedy decoding to the
ninth output token. The fixture holds every weight of a tiny model under its model-file
name, the recording ("in.pcm"), the prompt's pieces ("in.prefix", "in.suffix",
"in.digits", "in.audio_id") and each stage under its dump name.
Run once by hand: /usr/bin/python3 moss_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import causal_lm_ref as lm  # noqa: E402
from conformer_ref import layer_norm, lin  # noqa: E402
from fixture import Fixture, SeededWeights, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402
from whisper_ref import add_encoder_weights, encoder_block, encoder_stem  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "moss", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
E, EH, FE, NL, S, MELS = 16, 2, 32, 2, 50, 16  # encoder
CHUNK, HOP, MERGE, TPS, EVERY = 16000, 160, 2, 25.0, 1
H, NH, NKV, HD, I, LD, V = 48, 4, 2, 8, 64, 2, 512  # decoder
EPS, THETA, EOS = 1e-6, 1e6, 256
PREFIX, SUFFIX, DIGITS, AUDIO = [300, 301], [302, 303, 304], list(range(48, 58)), 259
N = CHUNK + 4800  # two chunks: 25 + 8 audio tokens


def main():
    f = Fixture()
    w = SeededWeights(rng(40))
    add_encoder_weights(w, E, FE, NL, S, MELS, "enc.final_norm")
    w.dense("adaptor.fc1", E * MERGE, H)
    w.dense("adaptor.fc2", H, H)
    w.norm("adaptor.norm_out", H)
    w.add("dec.token_embd.weight", (V, H), 1.0)
    lm.add_decoder_weights(w, H, NH, NKV, HD, I, LD, qk_norm=True)
    w.norm("dec.output_norm", H, False)
    w = w.stored(f)

    pcm = np.concatenate([test_signal(16000), 0.5 * test_signal(N - 16000)]).astype(np.float32)
    f.add("in.pcm", pcm)
    f.add("in.prefix", np.array(PREFIX, dtype=np.float64))
    f.add("in.suffix", np.array(SUFFIX, dtype=np.float64))
    f.add("in.digits", np.array(DIGITS, dtype=np.float64))
    f.add("in.audio_id", np.array([AUDIO], dtype=np.float64))

    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=400, win_length=400, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=CHUNK, n_out_frames=0)
    kept = []
    for c, start in enumerate(range(0, N, CHUNK)):
        r = min(CHUNK, N - start)
        tokens = (r - 1) // (2 * HOP * MERGE) + 1
        chunk = np.zeros(CHUNK, dtype=np.float32)
        chunk[:r] = pcm[start:start + r]
        mel = log_mel(cfg, chunk)  # (MELS, frames)
        x = encoder_stem(w, mel)
        if c == 0:
            f.add("enc.mel.in", mel)
            f.add("enc.pos_add.out", x)
        for b in range(NL):
            x = encoder_block(w, "enc.blocks.%d." % b, x, EH)
            if c == 0:
                f.add("enc.block.%d.out" % b, x)
        x = layer_norm(x, w["enc.final_norm.weight"], w["enc.final_norm.bias"])
        if c == 0:
            f.add("enc.ln_post.out", x)
        kept.append(x[:tokens * MERGE])
    frames = np.concatenate(kept)
    merged = frames.reshape(-1, E * MERGE)
    f.add("enc.merge.out", merged)
    y = lin(lm.silu(lin(merged, w["adaptor.fc1.weight"], w["adaptor.fc1.bias"])), w["adaptor.fc2.weight"],
            w["adaptor.fc2.bias"])
    audio = layer_norm(y, w["adaptor.norm_out.weight"], w["adaptor.norm_out.bias"], EPS)
    f.add("enc.adaptor.out", audio)
    T = audio.shape[0]

    # The marked audio section: a marker after every EVERY seconds of tokens.
    section, positions = [], []
    n_per = int(np.float32(EVERY) * np.float32(TPS))
    D = int(np.float32(T) / np.float32(TPS))
    emitted = 0
    for m in range(EVERY, D + 1, EVERY):
        while emitted < n_per * (m // EVERY):
            positions.append(len(PREFIX) + len(section))
            section.append(AUDIO)
            emitted += 1
        section += [DIGITS[int(ch)] for ch in str(m)]
    while emitted < T:
        positions.append(len(PREFIX) + len(section))
        section.append(AUDIO)
        emitted += 1
    prompt = PREFIX + section + SUFFIX

    layers = lm.decoder_layers(w, LD, qk_norm=True)

    def forward(ids, record):
        emb = w["dec.token_embd.weight"][ids]
        x = emb.copy()
        for k, pos in enumerate(positions):
            x[pos] = audio[k]
        if record:
            f.add("dec.token_emb", emb)
            f.add("dec.audio_injected", x)
        for b in range(LD):
            x = lm.decoder_layer(layers[b], x, NH, NKV, HD, EPS, THETA, qk_norm=True)
            if record and (b == 0 or b == LD - 1):
                f.add("dec.block.%d.out" % b, x)
        y = lm.rms(x, w["dec.output_norm.weight"], EPS)
        if record:
            f.add("dec.out_before_head", y)
        return y[-1] @ w["dec.token_embd.weight"].T

    lm.greedy_tokens(f, forward, prompt, EOS)

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "moss_ref.bin"))


if __name__ == "__main__":
    main()
