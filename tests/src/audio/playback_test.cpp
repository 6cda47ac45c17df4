#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio/playback.h"
#include "support/eventually.h"
#include "support/pulse_server.h"

extern char **environ;

namespace parlivo {
namespace {

using namespace std::chrono_literals;

PlaybackCursor cursor(std::vector<float> samples, uint16_t channels, double step) {
  return PlaybackCursor{std::make_shared<const std::vector<float>>(std::move(samples)),
                        std::make_shared<PlaybackShared>(),
                        std::make_shared<std::atomic<bool>>(false), channels, 0.0, step};
}

TEST(PlaybackFill, InterpolatesToTheDeviceRate) {
  // 16 kHz to 48 kHz stereo: three frames per sample, both channels equal.
  PlaybackCursor c = cursor({0.0f, 0.3f}, 2, 16000.0 / 48000.0);
  std::vector<float> out(16);
  fill_output_f32(c, out.data(), out.size());
  std::vector<float> left;
  for (size_t i = 0; i < out.size(); i += 2) {
    EXPECT_EQ(out[i], out[i + 1]);
    left.push_back(out[i]);
  }
  ASSERT_EQ(left.size(), 8u);
  EXPECT_FLOAT_EQ(left[0], 0.0f);
  EXPECT_NEAR(left[1], 0.1f, 1e-6);
  EXPECT_NEAR(left[2], 0.2f, 1e-6);
  EXPECT_FLOAT_EQ(left[3], 0.3f);  // the last sample is held
  EXPECT_FLOAT_EQ(left[5], 0.3f);
  EXPECT_EQ(left[7], 0.0f);  // then silence, and done
  EXPECT_TRUE(c.done->load());
}

TEST(PlaybackFill, SameRateIntegerDevicesAndStop) {
  PlaybackCursor same = cursor({0.5f, -0.25f, 1.5f}, 1, 1.0);
  int16_t i16[4];
  fill_output_i16(same, i16, 4);
  EXPECT_EQ(i16[0], 16383);
  EXPECT_EQ(i16[1], -8191);
  EXPECT_EQ(i16[2], 32767);
  EXPECT_EQ(i16[3], 0);

  PlaybackCursor u = cursor({-1.0f, 1.0f, 0.0f}, 1, 1.0);
  uint16_t u16[3];
  fill_output_u16(u, u16, 3);
  EXPECT_EQ(u16[0], 0);
  EXPECT_EQ(u16[1], 65535);
  EXPECT_EQ(u16[2], 32767);

  PlaybackCursor empty = cursor({}, 2, 1.0);
  float out[3] = {1, 1, 1};  // a trailing partial frame is filled too
  fill_output_f32(empty, out, 3);
  EXPECT_TRUE(empty.done->load());
  EXPECT_EQ(out[2], 0.0f);

  PlaybackCursor stopped = cursor({0.5f, 0.5f}, 1, 1.0);
  stopped.shared->stop = true;
  float s[2];
  fill_output_f32(stopped, s, 2);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_TRUE(stopped.done->load());
}

TEST(PlaybackServer, PlaysTheRecordingOnTheDefaultOutput) {
  test::PulseServer server;
  ASSERT_TRUE(server.started());
  // Record what the null sink plays, through its monitor, at 16 kHz mono.
  std::string raw = (server.dir() / "played.raw").string();
  pid_t rec = -1;
  {
    std::string cmd = "exec parec -d speakers.monitor --raw --format=float32le --rate=16000 "
                      "--channels=1 --latency-msec=10 > " + raw;
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&rec, "sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  }
  // The monitor records before anything plays.
  ASSERT_TRUE(test::eventually([&] { return server.recording_streams() == 1; }, 30s));

  auto tone = std::make_shared<std::vector<float>>(16000);
  for (size_t i = 0; i < tone->size(); ++i) {
    (*tone)[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  Playback p = start_playback(tone);
  EXPECT_TRUE(test::eventually([&] { return !p.is_playing(); }, 60s));
  EXPECT_EQ(p.take_error(), std::nullopt);
  // What the monitor recorded: loud samples, and the quiet ones after the last of them.
  size_t loud = 0, quiet_after = 0;
  float peak = 0;
  auto heard = [&] {
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> played(bytes.size() / 4);
    std::memcpy(played.data(), bytes.data(), played.size() * 4);
    loud = quiet_after = 0;
    peak = 0;
    for (float v : played) {
      if (std::fabs(v) > 0.1f) {
        ++loud;
        quiet_after = 0;
      } else {
        ++quiet_after;
      }
      peak = std::max(peak, std::fabs(v));
    }
  };
  // Recorded until the tone has come back and a tenth of a second of quiet after it.
  test::eventually(
      [&] {
        heard();
        return loud > 8000 && quiet_after >= 1600;
      },
      60s);
  kill(rec, SIGTERM);
  waitpid(rec, nullptr, 0);
  heard();
  // About one second of the tone at its amplitude came back through the monitor.
  EXPECT_NEAR(peak, 0.5f, 0.05f);
  EXPECT_GT(loud, 8000u);
  EXPECT_LT(loud, 16000u);
}

TEST(PlaybackServer, StopEndsThePlaybackAtOnce) {
  test::PulseServer server;
  ASSERT_TRUE(server.started());
  auto long_tone = std::make_shared<std::vector<float>>(16000 * 20, 0.1f);
  Playback p = start_playback(long_tone);
  ASSERT_TRUE(test::eventually([&] { return server.playing_streams() == 1; }, 30s));
  EXPECT_TRUE(p.is_playing());
  auto start = std::chrono::steady_clock::now();
  p = start_playback(std::make_shared<std::vector<float>>());  // replaces: stops the first
  // Well before the twenty seconds of the first one are over.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(PlaybackServer, NoServerIsAnError) {
  setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
  Playback p = start_playback(std::make_shared<std::vector<float>>(10, 0.0f));
  test::eventually([&] { return !p.is_playing(); }, 30s);
  unsetenv("PULSE_SERVER");
  EXPECT_FALSE(p.is_playing());
  std::optional<std::string> e = p.take_error();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("not available"), std::string::npos);
}

}  // namespace
}  // namespace parlivo
