/*
 * Exercises checking and downloading of model files against a local HTTPS server. Small made-up
 * contents are pinned by size and SHA-256, served under a scripted reply, and fetched into a
 * temporary folder. The tests then compare the files on disk, the requests the server saw and the
 * progress values reported. A partial download carries the process id in its name, so the tests
 * plant or look for parts under their own, an ended or a living process. A part cut off in transit
 * is kept for resuming, while a body that fails its size or digest check is removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "model/model_files.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path &p, const std::string &bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file for the
  // next one. It replaces earlier content but does not create the folder, and a failed open goes
  // unnoticed.
  std::ofstream(p, std::ios::binary) << bytes;
}

ModelFile pinned(const std::string &name, const std::string &content, const std::string &url) {
  // Size and digest both come from the content, so a test breaks the pin by changing one of them
  // or the served bytes.
  return ModelFile{name, crypto::digest_to_hex(crypto::sha256(content)), url, content.size()};
}

TEST(ModelFileCheck, SizeThenDigestThenConfiguredPin) {
  test::TempDir dir;
  std::string content(3000, 'm');
  write(dir / "m.gguf", content);
  ModelFile file = pinned("m.gguf", content, "");
  EXPECT_TRUE(verify_model_file(dir / "m.gguf", file).ok());

  ModelFile wrong_size = file;
  wrong_size.size += 1;
  EXPECT_EQ(verify_model_file(dir / "m.gguf", wrong_size).error().to_string(),
            "Speech file size does not match the pinned release");
  ModelFile wrong_digest = file;
  // Swaps the first hex digit for one that is sure to differ. The size still matches, so the check
  // gets as far as the digest.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_model_file(dir / "m.gguf", wrong_digest).error().to_string(),
            "Model checksum mismatch");
  ModelFile unpinned = file;
  // Without a digest the check fails rather than passes, and the error names the environment
  // variable that supplies one.
  unpinned.sha256.clear();
  std::string text = verify_model_file(dir / "m.gguf", unpinned).error().to_string();
  EXPECT_NE(text.find("PARLIVO_SPEECH_MODEL_SHA256"), std::string::npos) << text;
  EXPECT_NE(verify_model_file(dir / "missing", file).error().to_string().find("os error 2"),
            std::string::npos);
}

TEST(ModelFileCheck, DownloadErrorTexts) {
  EXPECT_EQ(map_download_error(404),
            "The model is not available on the download server yet. Try again after the first "
            "model release is published.");
  EXPECT_EQ(map_download_error(500), "Model download failed. Check your connection and try again.");
  EXPECT_EQ(kSpeechModelSize + kLangidModelSize, kModelDownloadTotal);
  EXPECT_EQ(speech_model_file().file_name, "canary-1b-v2-Q8_0.gguf");
  EXPECT_EQ(langid_model_file().size, kLangidModelSize);
}

TEST(ModelFileCheck, PartialsOfEndedProcessesAreTakenOverOrRemoved) {
  test::TempDir dir;
  ModelManifest m{pinned("a.gguf", std::string(100, 'a'), ""), pinned("b.gguf", std::string(100, 'b'), ""), {}};
  std::vector<pid_t> ended;
  for (int i = 0; i < 3; ++i) {
    pid_t child = fork();
    // _exit ends the child at once, without running the exit handlers or flushing the buffers
    // copied from the test process.
    if (child == 0) _exit(0);
    // Reaping matters: until it is waited for, an ended child stays in the process table as a
    // zombie and its id still exists.
    waitpid(child, nullptr, 0);  // a process id that no longer runs
    ended.push_back(child);
  }
  // Of the speech model's parts left behind the longest goes on as this process's own;
  // one longer than the file cannot be part of it.
  write(partial_path(dir.path(), m.speech, ended[0]), std::string(30, 'a'));
  // Both files are pinned at 100 bytes, so of the parts with 30, 60 and 101 bytes this one is the
  // longest still possible.
  write(partial_path(dir.path(), m.speech, ended[1]), std::string(60, 'a'));
  write(partial_path(dir.path(), m.speech, ended[2]), std::string(101, 'a'));
  // The language model's own part is longer than the one left behind.
  fs::path mine = partial_path(dir.path(), m.langid, getpid());
  write(mine, std::string(50, 'b'));
  write(partial_path(dir.path(), m.langid, ended[0]), std::string(20, 'b'));
  // The parent of the test process is still running, so its part may be in use and must stay.
  fs::path living = partial_path(dir.path(), m.speech, getppid());
  // Has the extension of a part but not the name of one, so it must be left alone.
  fs::path other = dir / "notes.part";
  for (const fs::path &p : {living, other}) write(p, "partial");

  adopt_stale_partials(dir.path(), m);
  EXPECT_EQ(read(partial_path(dir.path(), m.speech, getpid())), std::string(60, 'a'));
  EXPECT_EQ(read(mine), std::string(50, 'b'));
  for (pid_t pid : ended) {
    EXPECT_FALSE(fs::exists(partial_path(dir.path(), m.speech, pid)));
    EXPECT_FALSE(fs::exists(partial_path(dir.path(), m.langid, pid)));
  }
  EXPECT_TRUE(fs::exists(living));
  EXPECT_TRUE(fs::exists(other));
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_content = std::string(200000, 's');
    // Breaks up the uniform filling, so that bytes put at a wrong offset after a resume would
    // change the digest.
    for (size_t i = 0; i < speech_content.size(); i += 7) speech_content[i] = static_cast<char>(i);
    langid_content = std::string(50000, 'l');
    manifest.speech = pinned("speech.gguf", speech_content, https.url("/models/speech.gguf"));
    manifest.langid = pinned("langid.gguf", langid_content, https.url("/models/langid.gguf"));
    manifest.client.trust_file = https.trust_file();
    manifest.client.connect_timeout = std::chrono::seconds(20);
    manifest.client.request_timeout = std::chrono::seconds(60);
    // Keeps the values as fractions in the order they arrive. The tests read the vector after the
    // download call has returned.
    hooks.progress = [this](uint64_t done, uint64_t total) {
      progress.push_back(static_cast<float>(done) / static_cast<float>(total));
    };
  }
  fs::path models() const { return data.path() / "models"; }
  fs::path my_partial() const { return partial_path(models(), manifest.speech, getpid()); }
  // The speech model's first `n` bytes, served as a whole body cut short there.
  test::HttpReply cut_after(size_t n) const {
    test::HttpReply cut = test::HttpReply::ok(speech_content.substr(0, n));
    // Announcing the full size makes the early end look like a broken connection. A short body
    // announced as complete is refused and removed instead.
    cut.announced_length = speech_content.size();
    return cut;
  }
  test::HttpReply with_ranges(std::string body) const {
    test::HttpReply r = test::HttpReply::ok(std::move(body));
    r.ranges = true;
    return r;
  }
  bool no_partials() const {
    // The iterator throws if the folder does not exist, so this is for use after a download or the
    // test itself has created it.
    for (const auto &e : fs::directory_iterator(models())) {
      if (e.path().extension() == ".part") return false;
    }
    return true;
  }

  // The order of these members matters: the server is built with the path of certs, so certs must
  // be constructed before it and destroyed after it.
  test::TempDir data, certs;
  test::HttpsServer https{certs.path()};
  std::string speech_content, langid_content;
  ModelManifest manifest;
  DownloadHooks hooks;
  std::vector<float> progress;
};

TEST_F(ModelDownload, FetchesBothAndThenOnlyChecksThem) {
  https.serve("/models/speech.gguf", test::HttpReply::ok(speech_content));
  https.serve("/models/langid.gguf", test::HttpReply::ok(langid_content));
  Result<fs::path> got = download_models(models(), manifest, hooks);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, models() / "speech.gguf");
  EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
  EXPECT_EQ(read(models() / "langid.gguf"), langid_content);
  EXPECT_TRUE(no_partials());
  ASSERT_FALSE(progress.empty());
  // Each file's progress is its own bytes received over its size: it rises to 1 for
  // the first file, starts again and ends at 1 with the second.
  auto restart = std::adjacent_find(progress.begin(), progress.end(), std::greater<float>());
  ASSERT_NE(restart, progress.end());
  EXPECT_FLOAT_EQ(*restart, 1.0f);
  EXPECT_TRUE(std::is_sorted(progress.begin(), restart + 1));
  EXPECT_TRUE(std::is_sorted(restart + 1, progress.end()));
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);

  // Present and valid: no network access at all.
  size_t requests = https.requests().size();
  ASSERT_TRUE(download_models(models(), manifest, hooks).ok());
  EXPECT_EQ(https.requests().size(), requests);

  // One flipped byte: fetched again over the same name.
  std::string damaged = speech_content;
  // The size stays the same, so only the digest can reveal the damage.
  damaged[100] ^= 1;
  write(models() / "speech.gguf", damaged);
  ASSERT_TRUE(download_models(models(), manifest, hooks).ok());
  EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
}

TEST_F(ModelDownload, RefusedBodiesLeaveNoFiles) {
  test::HttpReply longer = test::HttpReply::ok(speech_content + "extra");
  test::HttpReply shorter = test::HttpReply::ok(speech_content.substr(0, 1000));
  std::string flipped = speech_content;
  // Same length with one bit changed, so the whole body is accepted and fails only at the digest.
  flipped[5] ^= 0x40;
  struct Case {
    test::HttpReply reply;
    std::string error;
  } cases[] = {
      {test::HttpReply::status_only(404, "Not Found"),
       "The model is not available on the download server yet. Try again after the first model "
       "release is published."},
      {test::HttpReply::status_only(500, "Internal Server Error"),
       "Model download failed. Check your connection and try again."},
      {longer, "Model download exceeds expected size"},
      {shorter, "Speech file size does not match the pinned release"},
      {test::HttpReply::ok(flipped), "Model checksum mismatch"},
      {test::HttpReply::redirect("http://127.0.0.1:1/models/speech.gguf"), ""},
  };
  // The rows share one folder. A part left behind by one of them would turn the next request into
  // a resume, so the cleanup checked at the end of each round also keeps the rows independent.
  for (const Case &c : cases) {
    https.serve("/models/speech.gguf", c.reply);
    Result<fs::path> got = download_models(models(), manifest, hooks);
    ASSERT_FALSE(got.ok()) << c.error;
    // The redirect to plain HTTP has no fixed text here; it only has to fail.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().to_string(), c.error);
    }
    EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
    EXPECT_FALSE(fs::exists(models() / "langid.gguf"));  // never attempted after a failure
    EXPECT_TRUE(no_partials());
  }
}

TEST_F(ModelDownload, ACutDownloadKeepsItsBytesAndIsResumedWithARange) {
  https.serve("/models/speech.gguf", cut_after(5000));
  Result<fs::path> cut = ensure_model_file(models(), manifest.speech, manifest.client, hooks);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().to_string().find("speech.gguf"), std::string::npos) << cut.error().to_string();
  EXPECT_EQ(read(my_partial()), speech_content.substr(0, 5000));

  https.serve("/models/speech.gguf", with_ranges(speech_content));
  progress.clear();
  Result<fs::path> got = ensure_model_file(models(), manifest.speech, manifest.client, hooks);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
  EXPECT_TRUE(no_partials());
  // The open-ended range starts at the length of the kept part, so the first missing byte is
  // number 5000, counted from zero.
  EXPECT_EQ(https.range_headers().back(), "bytes=5000-");
  // The bar goes on from what was already there.
  ASSERT_FALSE(progress.empty());
  // 5000 of 200000 bytes is 0.025, and the first report comes after new bytes have been added to
  // that.
  EXPECT_GT(progress.front(), 5000.0f / speech_content.size());
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
}

TEST_F(ModelDownload, ASlowLinkFinishesOverSeveralAttemptsWithinTheRequestLimit) {
  // Each request is cut by its time limit long before the whole body has come.
  test::HttpReply slow = with_ranges(speech_content);
  // Pieces of 25001 bytes make eight of them. At 400 ms apart they take far longer than the 1200
  // ms allowed to one request, so a single attempt cannot finish.
  slow.piece_bytes = speech_content.size() / 8 + 1;
  slow.piece_delay = std::chrono::milliseconds(400);
  https.serve("/models/speech.gguf", slow);
  manifest.client.request_timeout = std::chrono::milliseconds(1200);
  // Starts as a failure so that the loop is entered. The limit of 12 attempts ends the test if no
  // headway is made.
  Result<fs::path> got = Error("not tried");
  int attempts = 0;
  while (!got && attempts < 12) {
    ++attempts;
    got = ensure_model_file(models(), manifest.speech, manifest.client, hooks);
  }
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_GT(attempts, 1);
  EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
  // Every attempt after the first asked for the rest only, further on each time.
  std::vector<std::string> ranges = https.range_headers();
  // The server lists one entry for each request, empty where no Range header was sent, so this
  // also proves that an attempt makes exactly one request.
  ASSERT_EQ(ranges.size(), static_cast<size_t>(attempts));
  EXPECT_EQ(ranges.front(), "");
  std::vector<unsigned long> from;
  for (size_t i = 1; i < ranges.size(); ++i) {
    ASSERT_EQ(ranges[i].rfind("bytes=", 0), 0u) << ranges[i];
    // Drops the six characters of "bytes=", and stoul stops at the dash: "bytes=50002-" gives
    // 50002.
    from.push_back(std::stoul(ranges[i].substr(6)));
  }
  EXPECT_TRUE(std::is_sorted(from.begin(), from.end()));
  // Sorted and without equal neighbours means strictly rising, so an attempt that added nothing to
  // the part would fail here.
  EXPECT_EQ(std::adjacent_find(from.begin(), from.end()), from.end());
}

TEST_F(ModelDownload, PartsThatCannotBeResumedStartOver) {
  std::string wrong = speech_content.substr(0, 5000);
  wrong[10] ^= 1;
  struct Case {
    const char *what;
    std::string partial;
    bool ranges;
    // "none" stands for no request at all, while "" is a request without a Range header.
    std::string expected_range;  // the Range header of the first request
    std::string error;           // of the first attempt; "" for success
  } cases[] = {
      {"a server without range support sends it whole", speech_content.substr(0, 5000), false,
       "bytes=5000-", ""},
      {"a part longer than the pinned size is dropped first", speech_content + "more", true, "", ""},
      {"a complete part is only checked", speech_content, true, "none", ""},
      {"wrong bytes in the part fail the check and are removed", wrong, true, "bytes=5000-",
       "Model checksum mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A finished file from the previous row would satisfy this one without a request.
    fs::remove_all(models());
    fs::create_directories(models());
    write(my_partial(), c.partial);
    https.serve("/models/speech.gguf", c.ranges ? with_ranges(speech_content) : test::HttpReply::ok(speech_content));
    // Requests and range headers are listed in step, so this count is also the index of the next
    // request's header.
    const size_t before = https.requests().size();
    Result<fs::path> got = ensure_model_file(models(), manifest.speech, manifest.client, hooks);
    if (c.expected_range == "none") {
      EXPECT_EQ(https.requests().size(), before);
    } else {
      ASSERT_GT(https.range_headers().size(), before);
      EXPECT_EQ(https.range_headers()[before], c.expected_range);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      // Where the server ignores the range and sends all 200000 bytes, the 5000 old ones must not
      // stay in front of them.
      EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
      // The next attempt starts from nothing and gets the file.
      got = ensure_model_file(models(), manifest.speech, manifest.client, hooks);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      // No Range header shows that the refused part is really gone; resuming it would fail the
      // digest again.
      EXPECT_EQ(https.range_headers().back(), "");
      EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
    }
    EXPECT_TRUE(no_partials());
  }
}

TEST_F(ModelDownload, UnreachableHostAndUntrustedCertificate) {
  ModelManifest nowhere = manifest;
  nowhere.speech.url = "https://127.0.0.1:1/models/speech.gguf";
  Result<fs::path> got = download_models(models(), nowhere, hooks);
  ASSERT_FALSE(got.ok());
  // The same message covers a refused connection here and a rejected certificate below.
  EXPECT_EQ(got.error().message(), "Cannot reach the Parlivo model host");

  test::TempDir other_certs;
  test::HttpsServer untrusted(other_certs.path(), test::HttpsServer::Certificate::Untrusted);
  // The content is correct and would pass the pin, so only the certificate can stop this download.
  untrusted.serve("/models/speech.gguf", test::HttpReply::ok(speech_content));
  ModelManifest bad = manifest;
  // Only the address changes. The client still trusts just the certificate file of the fixture's
  // own server.
  bad.speech.url = untrusted.url("/models/speech.gguf");
  Result<fs::path> refused = download_models(models(), bad, hooks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cannot reach the Parlivo model host");
  EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
}

TEST_F(ModelDownload, CancelStopsADownloadAndLeavesNothing) {
  test::HttpReply slow = test::HttpReply::ok(speech_content);
  slow.delay = std::chrono::seconds(60);
  https.serve("/models/speech.gguf", slow);
  std::atomic<bool> cancel{false};
  // The download polls through this pointer, so the flag must outlive the call.
  hooks.cancel = &cancel;
  // Cancelled while the download waits for its answer.
  std::thread stopper([&] {
    // Waiting for the request makes sure that the cancel hits a download under way and not one
    // that has yet to start.
    test::eventually([&] { return !https.requests().empty(); }, std::chrono::seconds(30));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  Result<fs::path> got = download_models(models(), manifest, hooks);
  stopper.join();
  EXPECT_FALSE(got.ok());
  // The reply is held back for 60 seconds, which is also the request limit, so returning within 45
  // shows that the cancel ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
  EXPECT_TRUE(no_partials());
}

}  // namespace
}  // namespace parlivo
