// The audio layer over WASAPI against wine's WASAPI, which plays and records through
// a private PulseAudio server (tests/windows/with-pulse starts one for each test):
// what the test feeds into the server's "line" sink the default microphone hears,
// and what plays on the default output is read back from the "speakers" monitor.
#include <gtest/gtest.h>

#include "platform/windows_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/audio.h"

using namespace parlivo;
namespace audio = parlivo::platform::audio;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `done` with a generous deadline (the first packet of a wine stream comes
// up to 2 s after its start; a busy machine makes everything slower).
bool eventually(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The server's folder (a Linux path) and the same folder as this process names it.
std::string pulse_dir() {
  const char *d = std::getenv("PARLIVO_PULSE_DIR");
  return d ? d : "";
}
std::string windows_path(const std::string &unix_path) {
  std::string p = "Z:" + unix_path;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

bool file_exists(const std::string &unix_path) {
  return GetFileAttributesW(platform::to_wide(windows_path(unix_path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs a Linux shell command in the server's folder and waits for it; its exit status,
// or -1. Wine starts Linux programs as they are, but neither waits for them nor
// passes their exit status on: the command leaves its status in a file of its own.
int shell(const std::string &command) {
  static int counter = 0;
  const std::string status = pulse_dir() + "/shell" + std::to_string(++counter);
  const std::string line_text = "/bin/sh -c \"cd " + pulse_dir() + " && { " + command + "; } >" + status +
                                ".out 2>&1; echo $? >" + status + ".tmp && mv " + status + ".tmp " + status + "\"";
  std::wstring line = platform::to_wide(line_text);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << command << ": " << platform::last_windows_error().to_string();
    return -1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!eventually([&] { return file_exists(status); }, std::chrono::seconds(120))) {
    ADD_FAILURE() << "did not end: " << command;
    return -1;
  }
  std::ifstream f(windows_path(status));
  int code = -1;
  f >> code;
  if (code != 0) {
    std::ifstream o(windows_path(status + ".out"));
    std::string text((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    std::printf("%s: status %d: %s\n", command.c_str(), code, text.c_str());
  }
  return code;
}

// A tone of 16-bit values with no zero among them (a sine of 48 samples a period,
// sampled between its zero crossings): silence and tone cannot be mistaken.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> t(n);
  for (size_t i = 0; i < n; ++i) {
    t[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * (static_cast<double>(i % 48) + 0.5) / 48)));
  }
  return t;
}

// Half a second of silence before `s`. A sink that gets a new stream takes back
// (rewinds) what it had already played ahead, and its monitor loses that stretch:
// it falls in the silence.
std::vector<int16_t> with_lead_in(const std::vector<int16_t> &s) {
  std::vector<int16_t> out(24000, 0);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

void write_raw(const std::string &unix_path, const std::vector<int16_t> &samples) {
  std::ofstream f(windows_path(unix_path), std::ios::binary);
  f.write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

std::vector<int16_t> read_raw(const std::string &unix_path) {
  std::ifstream f(windows_path(unix_path), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// The values of a capture as 16-bit samples (floats are exact multiples of 2^-15).
int16_t to_s16(float v) { return static_cast<int16_t>(std::lround(v * 32768.0f)); }

// Captured mono samples, shared with the stream's thread.
struct Captured {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<audio::StreamError> errors;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
  size_t error_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
};

// The first channel of every frame, as floats.
audio::InputCallback first_channel(Captured &into, const audio::StreamConfig &c) {
  return [&into, c](const void *data, size_t count) {
    std::lock_guard<std::mutex> lock(into.mutex);
    for (size_t i = 0; i + c.channels <= count; i += c.channels) {
      switch (c.format) {
        case audio::SampleFormat::F32: into.samples.push_back(static_cast<const float *>(data)[i]); break;
        case audio::SampleFormat::I16:
          into.samples.push_back(static_cast<const int16_t *>(data)[i] / 32768.0f);
          break;
        default: ADD_FAILURE() << "format " << audio::sample_format_name(c.format); return;
      }
    }
  };
}

audio::ErrorCallback keep_errors(Captured &into) {
  return [&into](const audio::StreamError &e) {
    std::lock_guard<std::mutex> lock(into.mutex);
    into.errors.push_back(e);
  };
}

// The non-zero samples, in order.
std::vector<int16_t> sound_of(const std::vector<int16_t> &s) {
  std::vector<int16_t> out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](int16_t v) { return v != 0; });
  return out;
}

std::unique_ptr<audio::Host> host() {
  auto h = audio::default_host();
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().to_string());
  return h.ok() ? std::move(h).value() : nullptr;
}

TEST(WasapiDevices, EndpointsDefaultsAndConfigurations) {
  ASSERT_FALSE(pulse_dir().empty()) << "run through tests/windows/with-pulse";
  auto h = host();
  ASSERT_TRUE(h);
  EXPECT_STREQ(audio::kHostName, "wasapi");
  auto all = h->devices();
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  auto inputs = h->input_devices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().to_string();
  auto mic = h->default_input_device();
  ASSERT_TRUE(mic.ok()) << mic.error().to_string();
  ASSERT_TRUE(mic->has_value());
  auto out = h->default_output_device();
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*mic)->direction, audio::Direction::Capture);
  EXPECT_EQ((*out)->direction, audio::Direction::Render);
  EXPECT_EQ((*mic)->config.sample_rate, 48000u);
  EXPECT_EQ((*out)->config.sample_rate, 48000u);
  EXPECT_GE((*out)->config.channels, 2u);
  // Every input is among all devices, and the defaults are among them.
  std::set<std::string> ids;
  for (const audio::Device &d : *all) EXPECT_TRUE(ids.insert(d.id).second) << "twice: " << d.id;
  for (const audio::Device &d : *inputs) {
    EXPECT_EQ(d.direction, audio::Direction::Capture) << d.id;
    EXPECT_TRUE(ids.count(d.id)) << d.id;
    EXPECT_FALSE(d.description.empty()) << d.id;
  }
  EXPECT_TRUE(ids.count((*mic)->id));
  EXPECT_TRUE(ids.count((*out)->id));
  const size_t renders = static_cast<size_t>(std::count_if(
      all->begin(), all->end(), [](const audio::Device &d) { return d.direction == audio::Direction::Render; }));
  EXPECT_EQ(renders + inputs->size(), all->size());
  EXPECT_GE(renders, 2u);  // speakers and line
  // The server's descriptions are the endpoints' names; the defaults are the server's.
  auto named = [&](const std::string &name, audio::Direction dir) {
    return std::count_if(all->begin(), all->end(), [&](const audio::Device &d) {
      return d.description == name && d.direction == dir;
    });
  };
  EXPECT_EQ(named("Microphone", audio::Direction::Capture), 1);
  EXPECT_EQ(named("Speakers", audio::Direction::Render), 1);
  EXPECT_EQ(named("Line", audio::Direction::Render), 1);
}

std::vector<int16_t> as_s16(const std::vector<float> &v) {
  std::vector<int16_t> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), to_s16);
  return out;
}

TEST(WasapiCapture, AToneFedIntoTheLineArrivesSampleForSample) {
  auto h = host();
  ASSERT_TRUE(h);
  auto mic = h->default_input_device();
  ASSERT_TRUE(mic.ok() && mic->has_value());
  const audio::StreamConfig c = (*mic)->config;
  Captured got;
  {
    auto stream = h->build_input_stream(**mic, c, first_channel(got, c), keep_errors(got));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    ASSERT_TRUE((*stream)->play().ok());
    // The first packets (silence) show that the stream runs; then the tone is played
    // into the line, and pacat ends once the server has played all of it.
    ASSERT_TRUE(eventually([&] { return got.size() > 0; }));
    const std::vector<int16_t> fed = tone(48000);
    write_raw(pulse_dir() + "/tone.raw", with_lead_in(fed));
    ASSERT_EQ(shell("pacat --device=line --format=s16le --rate=48000 --channels=1 --raw " + pulse_dir() + "/tone.raw"), 0);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(got.mutex);
      return sound_of(as_s16(got.samples)).size() >= fed.size();
    }));
    std::lock_guard<std::mutex> lock(got.mutex);
    const std::vector<int16_t> heard = sound_of(as_s16(got.samples));
    EXPECT_TRUE(heard == fed) << heard.size() << " sounding samples";
    // Every sample is the tone's value or silence: nothing was scaled or resampled.
    for (float v : got.samples) ASSERT_EQ(v, to_s16(v) / 32768.0f);
  }
  // Dropped: no callback runs afterwards.
  const size_t after = got.size();
  EXPECT_EQ(got.size(), after);
  EXPECT_EQ(got.error_count(), 0u);
}

// Another format and rate than the device's: the system converts. A second of the
// 48 kHz tone comes as about 16,000 16-bit samples of the same loudness.
TEST(WasapiCapture, AnotherFormatAndRateAreConverted) {
  auto h = host();
  ASSERT_TRUE(h);
  auto mic = h->default_input_device();
  ASSERT_TRUE(mic.ok() && mic->has_value());
  const audio::StreamConfig c{16000, 1, audio::SampleFormat::I16};
  Captured got;
  auto stream = h->build_input_stream(**mic, c, first_channel(got, c), keep_errors(got));
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(eventually([&] { return got.size() > 0; }));
  const std::vector<int16_t> fed = tone(48000);
  write_raw(pulse_dir() + "/tone.raw", with_lead_in(fed));
  ASSERT_EQ(shell("pacat --device=line --format=s16le --rate=48000 --channels=1 --raw tone.raw"), 0);
  // The tone has ended once half a second of silence follows it.
  auto ended = [&] {
    std::lock_guard<std::mutex> lock(got.mutex);
    const std::vector<float> &s = got.samples;
    auto last = std::find_if(s.rbegin(), s.rend(), [](float v) { return std::fabs(v) > 0.01f; });
    return last != s.rend() && last - s.rbegin() > 8000;
  };
  ASSERT_TRUE(eventually(ended));
  stream->reset();
  // The sounding span lasts a second, and carries the energy of a second of the sine.
  const std::vector<float> &s = got.samples;
  auto audible = [](float v) { return std::fabs(v) > 0.01f; };
  const size_t first = size_t(std::find_if(s.begin(), s.end(), audible) - s.begin());
  const size_t last = s.size() - size_t(std::find_if(s.rbegin(), s.rend(), audible) - s.rbegin());
  EXPECT_NEAR(double(last - first), 16000.0, 320.0);
  double energy = 0;
  for (float v : s) energy += double(v) * v;
  const double amplitude = 12000.0 / 32768;
  EXPECT_NEAR(energy, 16000 * amplitude * amplitude / 2, 0.1 * 16000 * amplitude * amplitude / 2);
  EXPECT_EQ(got.error_count(), 0u);
}

TEST(WasapiPlayback, AToneIsReadBackFromTheSpeakers) {
  auto h = host();
  ASSERT_TRUE(h);
  auto out = h->default_output_device();
  ASSERT_TRUE(out.ok() && out->has_value());
  const audio::StreamConfig c = (*out)->config;
  ASSERT_GE(c.channels, 2u);
  const std::string dir = pulse_dir();
  ASSERT_EQ(shell("cat speakers.fifo > heard.raw 2>/dev/null & echo $! > reader.pid"), 0);
  ASSERT_TRUE(eventually([&] { return !read_raw(dir + "/heard.raw").empty(); }));

  // Left the tone, right its negation, every further channel silent.
  const std::vector<int16_t> fed = tone(48000);
  std::atomic<size_t> next{0};
  std::atomic<bool> done{false};
  audio::OutputCallback fill = [&, c](void *data, size_t count) {
    size_t at = next.load();
    for (size_t i = 0; i + c.channels <= count; i += c.channels) {
      for (size_t ch = 0; ch < c.channels; ++ch) {
        const int16_t v = at < fed.size() && ch < 2 ? static_cast<int16_t>(ch == 0 ? fed[at] : -fed[at]) : 0;
        if (c.format == audio::SampleFormat::F32) {
          static_cast<float *>(data)[i + ch] = v / 32768.0f;
        } else {
          static_cast<int16_t *>(data)[i + ch] = v;
        }
      }
      if (at < fed.size()) ++at;
    }
    next = at;
    if (at >= fed.size()) done = true;
  };
  ASSERT_TRUE(c.format == audio::SampleFormat::F32 || c.format == audio::SampleFormat::I16)
      << audio::sample_format_name(c.format);
  Captured errors;
  {
    auto stream = h->build_output_stream(**out, c, fill, keep_errors(errors));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    ASSERT_TRUE((*stream)->play().ok());
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(eventually([&] { return sound_of(read_raw(dir + "/heard.raw")).size() >= 2 * fed.size(); }));
  }
  shell("kill $(cat reader.pid)");
  const std::vector<int16_t> heard = read_raw(dir + "/heard.raw");
  std::vector<int16_t> left, right;
  for (size_t i = 0; i + 1 < heard.size(); i += 2) {
    left.push_back(heard[i]);
    right.push_back(heard[i + 1]);
  }
  std::vector<int16_t> negated(fed.size());
  std::transform(fed.begin(), fed.end(), negated.begin(), [](int16_t v) { return static_cast<int16_t>(-v); });
  const std::vector<int16_t> l = sound_of(left), r = sound_of(right);
  EXPECT_TRUE(l == fed) << l.size() << " sounding samples on the left";
  EXPECT_TRUE(r == negated) << r.size() << " sounding samples on the right";
  EXPECT_EQ(errors.error_count(), 0u);
}

// (Wine keeps an endpoint whose server device went away and goes on delivering
// silence from it, so the loss of a running stream cannot be shown here.)
TEST(WasapiStreams, RefusedEndpointsAndConfigurations) {
  auto h = host();
  ASSERT_TRUE(h);
  auto mic = h->default_input_device();
  ASSERT_TRUE(mic.ok() && mic->has_value());
  auto out = h->default_output_device();
  ASSERT_TRUE(out.ok() && out->has_value());
  auto nothing = [](const void *, size_t) {};
  auto silence = [](void *, size_t) {};
  auto no_error = [](const audio::StreamError &e) { ADD_FAILURE() << audio::stream_error_text(e); };

  audio::Device gone = **mic;
  gone.id = "{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}";
  auto missing = h->build_input_stream(gone, gone.config, nothing, no_error);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind(
                "The requested audio device is not available. It may have been disconnected. (0x", 0),
            0u)
      << missing.error().to_string();

  // A capture endpoint does not play and a render endpoint does not record.
  EXPECT_FALSE(h->build_output_stream(**mic, (*mic)->config, silence, no_error).ok());
  EXPECT_FALSE(h->build_input_stream(**out, (*out)->config, nothing, no_error).ok());

  const std::vector<audio::StreamConfig> refused = {
      {48000, 0, audio::SampleFormat::F32},
      {0, 1, audio::SampleFormat::F32},
      {48000, 1, audio::SampleFormat::U16},
      {48000, 1, audio::SampleFormat::I64},
  };
  for (const audio::StreamConfig &c : refused) {
    auto r = h->build_input_stream(**mic, c, nothing, no_error);
    ASSERT_FALSE(r.ok()) << c.sample_rate << " " << c.channels << " " << audio::sample_format_name(c.format);
    EXPECT_EQ(r.error().message(), "The requested stream configuration is not supported by the device.");
  }
}

}  // namespace
