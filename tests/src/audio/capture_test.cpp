/*
 * Checks recording from the single callback up to a real sound server. The first tests hand
 * samples and errors straight to the callbacks, or wrap a filled buffer in a recorder without a
 * stream, so level and result can be worked out by hand. A fake host then covers refusals, retries
 * and listing. The last tests start a private PulseAudio server, open the microphone, write into
 * the source's FIFO, wait for the samples to arrive and only then finish the recording, which
 * consumes the recorder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/capture.h"
#include "audio/convert.h"
#include "audio/microphones.h"
#include "support/pulse_server.h"

namespace parlivo {
namespace {

namespace audio = platform::audio;

// Each context gets its own empty buffer. The limit counts mono samples kept, and an empty channel
// means the mean of all channels.
CaptureContext context(uint16_t channels, std::optional<uint16_t> channel, uint64_t limit = 1000) {
  return CaptureContext{std::make_shared<CaptureBuffer>(), limit, channels, channel};
}

TEST(CaptureCallbacks, FramesBecomeMonoSamples) {
  CaptureContext mean = context(2, std::nullopt);
  // Two channels make two whole frames: (0.5 - 0.5) / 2 = 0, and two equal values whose mean is
  // 32767 / 32768.
  const int16_t i16[] = {16384, -16384, 32767, 32767, 5};  // the trailing half frame is ignored
  capture_input_i16(mean, i16, 5);
  EXPECT_EQ(mean.samples->samples, (std::vector<float>{0.0f, 32767.0f / 32768.0f}));

  CaptureContext u = context(1, std::nullopt);
  // Unsigned samples are centred on 32768: 0 becomes -1, and 65535 becomes 32767 / 32768, just
  // short of 1.
  const uint16_t u16[] = {32768, 0, 65535};
  capture_input_u16(u, u16, 3);
  EXPECT_EQ(u.samples->samples, (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));

  // Channel numbers start at 0, so 2 picks the third value of each frame, unaveraged.
  CaptureContext last = context(3, uint16_t{2});
  const float f32[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  capture_input_f32(last, f32, 6);
  EXPECT_EQ(last.samples->samples, (std::vector<float>{0.3f, 0.6f}));
}

TEST(CaptureCallbacks, StopsAtTheLimit) {
  CaptureContext ctx = context(1, std::nullopt, 4);
  const float f[] = {1, 2, 3};
  capture_input_f32(ctx, f, 3);
  // With a limit of 4 the first call keeps three samples, this one keeps only its first, and the
  // next meets a full buffer and adds nothing.
  capture_input_f32(ctx, f, 3);
  capture_input_f32(ctx, f, 3);
  EXPECT_EQ(ctx.samples->samples, (std::vector<float>{1, 2, 3, 1}));
}

TEST(CaptureCallbacks, InterruptionsAreCountedAndTheFirstErrorKept) {
  SharedCaptureErrors errors;
  for (int i = 0; i < 10; ++i) {
    record_stream_error(errors, {audio::StreamErrorKind::BufferUnderrunOrOverrun, std::nullopt});
  }
  // The ten interruptions before this are only counted and do not take the place of the first
  // error. This one does, with a standard text because it carries none; the later one changes
  // neither the text nor the count.
  record_stream_error(errors, {audio::StreamErrorKind::DeviceNotAvailable, std::nullopt});
  record_stream_error(errors, {audio::StreamErrorKind::Other, std::string("later")});
  EXPECT_EQ(errors.errors.interruptions, 10u);
  EXPECT_EQ(errors.errors.first_error,
            "The requested audio device is not available. It may have been disconnected.");
  // The counter stays at its maximum; wrapping to 0 would make a badly broken recording look
  // uninterrupted.
  errors.errors.interruptions = UINT32_MAX;
  record_stream_error(errors, {audio::StreamErrorKind::BufferUnderrunOrOverrun, std::nullopt});
  EXPECT_EQ(errors.errors.interruptions, UINT32_MAX);
}

// The stream is null, so the recorder has nothing but the given samples to work from and no
// callback can change them during a test.
AudioRecorder recorder_with(std::vector<float> samples, uint32_t rate) {
  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->samples = std::move(samples);
  return AudioRecorder(nullptr, buffer, std::make_shared<SharedCaptureErrors>(), rate);
}

TEST(CaptureLevel, LastFiftyMilliseconds) {
  EXPECT_EQ(recorder_with({}, 16000).level(), 0.0f);
  // The level is ten times the root mean square: (0.0009 + 0.0016) / 2 = 0.00125, giving about
  // 0.354. The mean is over the two samples present, not over a full 50 ms window.
  EXPECT_FLOAT_EQ(recorder_with({0.03f, 0.04f}, 16000).level(), 10.0f * std::sqrt(0.00125f));
  std::vector<float> square(1600);
  for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  // A full-scale square wave has a root mean square of 1; ten times that is cut to 1.
  EXPECT_EQ(recorder_with(square, 16000).level(), 1.0f);
  // Only the last 800 samples count: loud audio long ago does not.
  std::vector<float> quiet_end(square);
  // Appends 800 zeros to the 1600 loud samples. At 16000 Hz, 50 ms is exactly those 800.
  quiet_end.resize(2400, 0.0f);
  EXPECT_EQ(recorder_with(quiet_end, 16000).level(), 0.0f);
}

TEST(CaptureFinish, ErrorWinsOverSamplesAndEmptyGivesEmpty) {
  auto shared = std::make_shared<SharedCaptureErrors>();
  record_stream_error(*shared, {audio::StreamErrorKind::Other, std::string("boom")});
  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->samples = {0.1f, 0.2f};
  // The buffer holds usable samples, yet the stream error alone decides the result.
  Result<std::vector<float>> failed = finish_recording(AudioRecorder(nullptr, buffer, shared, 16000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "boom");
  Result<std::vector<float>> empty = finish_recording(recorder_with({}, 48000));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// A host of our own making, for the paths a real server does not produce.
struct FakeHost : audio::Host {
  std::vector<audio::Device> all;
  // A position in "all"; empty means the system has no default microphone.
  std::optional<size_t> default_index;
  // How many of the first build calls fail before one succeeds.
  int build_failures = 0;
  int builds = 0;

  // Starts without error but never calls back, so a recorder opened on this host receives no
  // samples.
  struct NullStream : audio::Stream {
    Status play() override { return {}; }
  };
  Result<std::optional<audio::Device>> default_input_device() override {
    if (!default_index) return std::optional<audio::Device>();
    return std::optional<audio::Device>(all[*default_index]);
  }
  Result<std::optional<audio::Device>> default_output_device() override {
    return std::optional<audio::Device>();
  }
  Result<std::vector<audio::Device>> devices() override { return all; }
  Result<std::vector<audio::Device>> input_devices() override {
    std::vector<audio::Device> in;
    for (const audio::Device &d : all) {
      if (d.direction == audio::Direction::Capture) in.push_back(d);
    }
    return in;
  }
  Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::Device &,
                                                            const audio::StreamConfig &,
                                                            audio::InputCallback,
                                                            audio::ErrorCallback) override {
    // The comparison uses the count before this call and the message the count after it, so the
    // first failure reads "build failed 1".
    if (builds++ < build_failures) return Error("build failed " + std::to_string(builds));
    return std::unique_ptr<audio::Stream>(new NullStream());
  }
  Result<std::unique_ptr<audio::Stream>> build_output_stream(const audio::Device &,
                                                             const audio::StreamConfig &,
                                                             audio::OutputCallback,
                                                             audio::ErrorCallback) override {
    return Error("no output");
  }
};

std::unique_ptr<FakeHost> fake_host() {
  auto h = std::make_unique<FakeHost>();
  // Tests depend on this order, since default_index points into it. No default is set here; a test
  // that needs one sets it.
  h->all = {
      {"mic", "Microphone", audio::Direction::Capture, {48000, 2, audio::SampleFormat::I16}},
      {"speakers", "Speakers", audio::Direction::Render, {48000, 2, audio::SampleFormat::F32}},
      {"odd", "Odd", audio::Direction::Capture, {48000, 1, audio::SampleFormat::I24}},
  };
  return h;
}

TEST(OpenMicrophone, RefusesWhatItCannotRecord) {
  // An empty device asks for the default, which this host lacks. Channel 2 is one past the end of
  // a two-channel microphone, and the last two cases separate an id without a host part from one
  // that names another host.
  struct Case {
    std::optional<std::string> device;
    std::optional<uint16_t> channel;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, "No microphone available"},
      {"pulse:gone", std::nullopt, "Selected microphone is unavailable"},
      {"pulse:speakers", std::nullopt, "Device does not support input"},
      {"pulse:mic", uint16_t{2}, "Selected audio channel is unavailable"},
      {"pulse:odd", std::nullopt, "Unsupported microphone format: I24"},
      {"mic", std::nullopt, "Invalid device id \"mic\": expected the \"host:device_id\" format"},
      {"wasapi:mic", std::nullopt, "Audio host \"wasapi\" is not supported on this platform"},
  };
  for (const Case &c : cases) {
    Result<AudioRecorder> r = open_microphone(fake_host(), c.device, c.channel);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The highest valid channel of the same microphone opens, which fixes the limit between 1 and 2.
  EXPECT_TRUE(open_microphone(fake_host(), std::string("pulse:mic"), uint16_t{1}).ok());
}

TEST(OpenMicrophone, BuildsOnceMoreAfterAFailure) {
  auto once = fake_host();
  once->build_failures = 1;
  EXPECT_TRUE(open_microphone(std::move(once), std::string("pulse:mic"), std::nullopt).ok());
  auto twice = fake_host();
  // A third build would succeed, so the error proves that there are only two tries and that the
  // second one's message is returned.
  twice->build_failures = 2;
  Result<AudioRecorder> r = open_microphone(std::move(twice), std::string("pulse:mic"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "build failed 2");
}

TEST(ListMicrophones, SystemOrderWithTheDefaultMarked) {
  auto h = fake_host();
  // Position 2 is the I24 microphone. It is listed although opening it is refused: the list leaves
  // out playback devices, not unsupported formats.
  h->default_index = 2;
  Result<std::vector<MicrophoneInfo>> list = list_microphones(*h);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<MicrophoneInfo>{{"pulse:mic", "Microphone", 2, false},
                                                {"pulse:odd", "Odd", 1, true}}));
}

// Writes raw samples into a pipe source's FIFO.
void feed(const std::filesystem::path &fifo, const void *data, size_t bytes) {
  // Opening a FIFO for writing blocks until some process has it open for reading.
  int fd = open(fifo.c_str(), O_WRONLY);
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_GE(fd, 0);
  const char *p = static_cast<const char *>(data);
  while (bytes > 0) {
    // A write may take only part of the data, so the loop moves on by what was accepted.
    ssize_t n = write(fd, p, bytes);
    ASSERT_GT(n, 0);
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  close(fd);
}

// Checks about every 10 ms and once more after the last sleep. Time spent in the condition is not
// counted, so the wait can exceed ms.
bool wait_for(const std::function<bool()> &cond, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class PulseCapture : public ::testing::Test {
 protected:
  // The server is a fixture member, so each test gets its own and no source or default carries
  // over to the next.
  void SetUp() override { ASSERT_TRUE(server.started()); }
  test::PulseServer server;
};

TEST_F(PulseCapture, RecordsANamedSourceAndItsChannels) {
  ASSERT_TRUE(server.add_pipe_source("mic", "s16le", 16000, 2));
  std::vector<int16_t> frames;
  // 8000 frames are half a second at 16000 Hz, with left and right interleaved.
  for (int i = 0; i < 8000; ++i) {
    frames.push_back(static_cast<int16_t>(8192));    // left
    frames.push_back(static_cast<int16_t>(-16384));  // right
  }
  // The first pass mixes both channels, the second takes only the right one.
  for (std::optional<uint16_t> channel : {std::optional<uint16_t>(), std::optional<uint16_t>(1)}) {
    Result<AudioRecorder> r = open_microphone(std::string("pulse:mic"), channel);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->sample_rate(), 16000u);
    feed(server.dir() / "mic.fifo", frames.data(), frames.size() * 2);
    ASSERT_TRUE(wait_for([&] { return r->level() > 0 && r->has_audio(); }, 30000));
    // Waits for every frame to arrive; finishing earlier would cut the recording short.
    ASSERT_TRUE(wait_for([&] { return r->samples_kept() == 8000; }, 30000)) << r->samples_kept();
    Result<std::vector<float>> samples = finish_recording(std::move(r).value());
    ASSERT_TRUE(samples.ok()) << samples.error().to_string();
    ASSERT_GE(samples->size(), 7000u);
    // Left is 0.25 and right is -0.5, so the mix is (0.25 - 0.5) / 2 = -0.125. The middle sample
    // is read to stay clear of the effects of conversion at the ends.
    float expected = channel ? -0.5f : -0.125f;
    EXPECT_NEAR((*samples)[samples->size() / 2], expected, 1e-3);
  }
}

TEST_F(PulseCapture, RecordsTheDefaultSourceInFloats) {
  ASSERT_TRUE(server.add_pipe_source("floatmic", "float32le", 48000, 1));
  ASSERT_TRUE(server.pactl({"set-default-source", "floatmic"}));
  Result<std::vector<MicrophoneInfo>> list = list_microphones();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);  // the null sink's monitor is no microphone
  // The name is compared with itself because the server chooses it; the id, channel count and
  // default mark are what is tested.
  EXPECT_EQ((*list)[0], (MicrophoneInfo{"pulse:floatmic", (*list)[0].name, 1, true}));

  Result<AudioRecorder> r = open_microphone(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
  feed(server.dir() / "floatmic.fifo", tone.data(), tone.size() * 4);
  // The same tone converted directly is the reference, so a difference can come only from the way
  // through the server and the recorder.
  Result<std::vector<float>> want = prepare_engine_audio(tone, 48000, 1);
  ASSERT_TRUE(want.ok());
  ASSERT_TRUE(wait_for([&] { return r->samples_kept() == tone.size(); }, 30000)) << r->samples_kept();
  Result<std::vector<float>> got = finish_recording(std::move(r).value());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); i += 97) EXPECT_NEAR((*got)[i], (*want)[i], 1e-5) << i;
}

TEST_F(PulseCapture, KeepsSixtySecondsAtMost) {
  ASSERT_TRUE(server.add_pipe_source("mic", "s16le", 16000, 1));
  Result<AudioRecorder> r = open_microphone(std::string("pulse:mic"), std::nullopt);
  ASSERT_TRUE(r.ok());
  std::vector<int16_t> second(16000, 1000);
  // 62 seconds are sent, two more than are kept. Each write blocks while the pipe is full, so the
  // server sets the pace.
  for (int s = 0; s < 62; ++s) feed(server.dir() / "mic.fifo", second.data(), second.size() * 2);
  ASSERT_TRUE(wait_for([&] { return r->samples_kept() == 60u * 16000u; }, 30000)) << r->samples_kept();
  Result<std::vector<float>> got = finish_recording(std::move(r).value());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // 60 * 16000 = 960000 samples: the surplus is dropped without making the recording fail.
  EXPECT_EQ(got->size(), 60u * 16000u);
}

TEST_F(PulseCapture, ProbeAndRemovedSource) {
  // Only the monitor of the null sink: no microphone.
  Status none = probe_microphone();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "No microphone available");

  // The module number is kept so that the source can be removed during a recording further down.
  std::optional<int> module = server.add_pipe_source("mic", "s16le", 16000, 1);
  ASSERT_TRUE(module);
  ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
  Status silent = probe_microphone();  // nobody writes into the FIFO
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().to_string(),
            "Microphone opened but did not provide audio. Check the selected input device.");

  // The probe blocks this thread, so the audio has to come from another one. Written before the
  // probe's stream exists, it could be read and gone by the time the probe listens.
  std::thread writer([&] {
    // Written once the probe's stream records from the source.
    wait_for([&] { return server.recording_streams() > 0; }, 30000);
    std::vector<int16_t> s(1600, 100);
    feed(server.dir() / "mic.fifo", s.data(), s.size() * 2);
  });
  EXPECT_TRUE(probe_microphone().ok());
  // The writer uses the server and must be done before the test goes on; destroying a thread that
  // was not joined ends the program.
  writer.join();

  Result<AudioRecorder> r = open_microphone(std::string("pulse:mic"), std::nullopt);
  ASSERT_TRUE(r.ok());
  // Removing the source under an open stream stands for a microphone being unplugged. The error
  // arrives asynchronously, hence the wait before it is read.
  ASSERT_TRUE(server.unload_module(*module));
  ASSERT_TRUE(wait_for([&] { return r->stream_error().has_value(); }, 30000));
  EXPECT_EQ(*r->stream_error(),
            "The requested audio device is not available. It may have been disconnected.");
  Result<std::vector<float>> got = finish_recording(std::move(r).value());
  ASSERT_FALSE(got.ok());
}

}  // namespace
}  // namespace parlivo
