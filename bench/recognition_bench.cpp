// A 10 s dictation turned into text, as the runtime does it: noise suppression and
// speech detection, language identification among English and Romanian, then
// transcription, with both sessions on 8 threads (or the count given as the one
// argument). The models are files of the shipped models' shapes: canary-1b-v2 (Q8_0
// matrices) whose decoder is scripted to write a 32-token dictation and then end it,
// so the decode is as long as a real one, and the ecapa_tdnn identifier with seeded
// weights. Both files are written into the build folder on the first run (by a child
// process) and kept there. Target: at most 1.1 s for language identification plus
// transcription.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "audio/wav.h"
#include "bench_support.h"
#include "binding/calls.h"
#include "ecapa_writer/ecapa_file.h"
#include "engine/speech.h"
#include "model_writer/canary_file.h"
#include "speech/prepare.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using parlivo::tools::CanaryFile;
using parlivo::tools::Script;

constexpr size_t kSamples = 160000;  // 10 s

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using parlivo::bench::ensure_model_file;

const char *const kEnglish[] = {"This", "is", "a", "short", "dictation", "about", "the", "weather",
                                "today", "and", "what", "we", "plan", "to", "do", "after",
                                "lunch", "with", "our", "friends", "from", "that", "office", "next",
                                "door", "before", "it", "starts", "raining", "again", "tonight", "."};

// Ten seconds of dictation; 32 tokens a language, each piece used once.
CanaryFile scripted_canary() {
  parlivo::tools::CanaryDesc d = parlivo::tools::canary_1b_v2_desc();
  Script en, ro;
  en.source = en.target = "en";
  ro.source = ro.target = "ro";
  for (int i = 0; i < 32; ++i) {
    const std::string word = kEnglish[i];
    en.pieces.push_back(word == "." ? word : "\u2581" + word);
    ro.pieces.push_back("\u2581ro" + std::to_string(i));
  }
  d.scripts = {en, ro};
  CanaryFile f = parlivo::tools::build_canary(d);
  // The scripted decoder is written in F32; the shipped model's decoder matrices are Q8_0.
  for (auto &t : f.tensors) {
    if (t.name.rfind("dec.", 0) == 0 && t.shape.size() == 2 && t.name.find("pos_enc") == std::string::npos &&
        t.shape[0] % 32 == 0) {
      t.type = GGML_TYPE_Q8_0;
    }
  }
  return f;
}

std::string expected_text(const std::string &language) {
  std::string text;
  for (int i = 0; i < 32; ++i) {
    const std::string word = language == "en" ? kEnglish[i] : "ro" + std::to_string(i);
    if (!text.empty() && word != ".") text += ' ';
    text += word;
  }
  return text;
}

// Spoken English from espeak-ng, cut or padded with silence to 10 s.
std::vector<float> recording(const fs::path &dir) {
  const fs::path wav = dir / "recognition_bench.wav";
  if (!fs::exists(wav)) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("espeak-ng", "espeak-ng", "-v", "en", "-s", "160", "-w", wav.c_str(),
             "This is a short dictation about the weather today, and what we plan to do after "
             "lunch with our friends from that office next door, before it starts raining again "
             "tonight.",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  }
  parlivo::Result<std::vector<float>> samples = parlivo::load_wav(wav);
  if (!samples.ok()) return {};
  samples->resize(kSamples, 0.0f);
  return std::move(*samples);
}

template <typename T>
T take(parlivo::binding::EngineResult<T> r, const char *what) {
  if (auto *e = std::get_if<parlivo::binding::EngineError>(&r)) {
    std::fprintf(stderr, "recognition bench: %s: %s\n", what, e->display().c_str());
    std::exit(1);
  }
  return std::move(std::get<T>(r));
}

// Processor time of this process so far, in ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// The thread count may be given as the one argument (8 by default).
int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  using namespace parlivo;
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const fs::path dir = PARLIVO_BINARY_DIR;
  const fs::path speech_path = dir / "canary-1b-v2-scripted-Q8_0.gguf";
  const fs::path langid_path = dir / "ecapa_voxlingua107.gguf";
  if (!ensure_model_file(speech_path, [](const std::string &p) { scripted_canary().write(p); }) ||
      !ensure_model_file(langid_path, [](const std::string &p) {
        tools::EcapaFile(tools::ecapa_voxlingua107_desc()).write(p);
      })) {
    std::fprintf(stderr, "recognition bench: writing the model files failed\n");
    return 1;
  }
  const std::vector<float> pcm = recording(dir);
  if (pcm.size() != kSamples) {
    std::fprintf(stderr, "recognition bench: espeak-ng could not make the recording\n");
    return 1;
  }

  binding::install_engine_log();
  if (auto e = binding::init_backends()) {
    std::fprintf(stderr, "recognition bench: %s\n", e->display().c_str());
    return 1;
  }
  // As the runtime loads them.
  binding::ModelHandle speech = take(binding::load_model(speech_path, {binding::BackendChoice::Auto, nullptr, false}),
                                     "speech model");
  binding::ModelHandle langid = take(binding::load_model(langid_path, {binding::BackendChoice::Cpu, nullptr, false}),
                                     "language model");
  SpeechEngine engine(take(binding::new_asr_session(speech, {threads, 0, 0}), "speech session"),
                      take(binding::new_langid_session(langid, threads), "language session"));

  // The parts, each timed on its own.
  Result<PreparedAudio> prepared = preprocess_recording(pcm, true, true);
  if (!prepared.ok() || prepared->langid_samples.empty()) {
    std::fprintf(stderr, "recognition bench: no speech found in the recording\n");
    return 1;
  }
  const std::vector<std::string> allowed{"en", "ro"};
  const int runs = 3;
  std::vector<double> prepare_ms, langid_ms, transcribe_ms, total_ms, total_cpu_ms;
  std::string language, text;
  for (int i = 0; i <= runs; ++i) {  // the first is a warm-up
    double t0 = now_ms();
    Result<PreparedAudio> p = preprocess_recording(pcm, true, true);
    double t1 = now_ms();
    binding::LangidResult lid = take(binding::run_langid(engine.langid, p->langid_samples, allowed), "langid");
    double t2 = now_ms();
    binding::RunOptions options;
    options.language = lid.entries.front().code;
    for (const auto &[start, end] : p->pieces) {
      take(binding::run_session(engine.speech, std::span<const float>(p->samples).subspan(start, end - start),
                                options),
           "run");
    }
    double t3 = now_ms(), c3 = cpu_ms();
    Result<Output> out = recognize_recording(engine, pcm, true, true);
    double t4 = now_ms(), c4 = cpu_ms();
    if (!out.ok()) {
      std::fprintf(stderr, "recognition bench: %s\n", out.error().to_string().c_str());
      return 1;
    }
    language = out->language;
    text = out->text;
    if (i == 0) {
      std::printf("first run %.1f ms: \"%s\" (%s)\n", t4 - t0, text.c_str(), language.c_str());
      if (text != expected_text(language)) {
        std::fprintf(stderr, "recognition bench: the scripted text did not come out\n");
        return 1;
      }
      std::fflush(stdout);
      continue;
    }
    prepare_ms.push_back(t1 - t0);
    langid_ms.push_back(t2 - t1);
    transcribe_ms.push_back(t3 - t2);
    total_ms.push_back(t4 - t3);
    total_cpu_ms.push_back(c4 - c3);
  }
  std::printf("10 s recording, %zu s of speech, %zu piece(s), %d threads, median of %d runs:\n",
              prepared->samples.size() / 16000, prepared->pieces.size(), threads, runs);
  std::printf("  noise suppression and speech detection %.1f ms\n", median(prepare_ms));
  std::printf("  language identification (%s) %.1f ms\n", language.c_str(), median(langid_ms));
  std::printf("  transcription (%zu words) %.1f ms\n",
              static_cast<size_t>(std::count(text.begin(), text.end(), ' ') + 1), median(transcribe_ms));
  std::printf("  language identification + transcription %.1f ms; target 1100 ms\n",
              median(langid_ms) + median(transcribe_ms));
  std::printf("  recording to text (recognize_recording) %.1f ms, processor time %.1f ms\n", median(total_ms),
              median(total_cpu_ms));
  return 0;
}
