/*
 * Runs the whole preparation of the speech models: checking the files in the data folder, fetching
 * what is missing or damaged, loading the engine and publishing title and progress in the shared
 * app state. The fixture makes the model files once per test and serves them from a local HTTPS
 * server. Repeated calls of prepare() work on the same engine, state and folder, which is how
 * retries and resumed downloads are tested. Tests that act during a download use a second thread,
 * which reads a copy of the state or sets its shutdown flag under the mutex.
 */
#include "model/prepare_models.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/files.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path &p) { return platform::read_file(p).value(); }

// Model files made once, served by a local HTTPS server, prepared into a data folder.
class PrepareModels : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = test::write_speech_models(made_dir_.path());
    speech_bytes_ = read_all(made_.speech);
    langid_bytes_ = read_all(made_.langid);
    // Comes last because the manifest describes the files just made and points at the running
    // server.
    manifest_ = test::manifest_for(made_, server_.url("/"), server_.trust_file());
  }
  void serve_both() {
    // The path must agree with the URL in the manifest; a path that is not served answers 404.
    server_.serve("/desktop/parlivo/models/" + manifest_.speech.file_name, test::HttpReply::ok(speech_bytes_));
    server_.serve("/desktop/parlivo/models/" + manifest_.langid.file_name, test::HttpReply::ok(langid_bytes_));
  }
  fs::path models() const { return data_ / "models"; }
  // Only the file name of `from` is used. The bytes come separately, so a damaged copy can be
  // placed under a good file's name.
  void place(const fs::path &from, const std::string &bytes) {
    fs::create_directories(models());
    std::ofstream(models() / from.filename(), std::ios::binary) << bytes;
  }
  Status prepare() { return prepare_models(engine_, data_.path(), state_, manifest_); }
  AppState now() { return clone_app_state(*state_); }

  // server_dir_ has to stay ahead of server_, which takes its path during construction.
  test::TempDir made_dir_, data_, server_dir_;
  test::HttpsServer server_{server_dir_.path()};
  test::SpeechModelFiles made_;
  std::string speech_bytes_, langid_bytes_;
  ModelManifest manifest_;
  AppStateHandle state_ = new_app_state("Setup", "Grant permissions to begin");
  std::optional<SpeechEngine> engine_;
};

TEST_F(PrepareModels, FilesInPlaceAreCheckedAndLoadedWithoutTheServer) {
  place(made_.speech, speech_bytes_);
  place(made_.langid, langid_bytes_);
  Status ok = prepare();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_TRUE(engine_.has_value());
  AppState s = now();
  EXPECT_TRUE(s.model_ready);
  EXPECT_EQ(s.title, "Ready");
  EXPECT_EQ(s.detail, "Hold your dictation shortcut to speak");
  EXPECT_TRUE(server_.requests().empty());

  // Once loaded, a second preparation does nothing at all.
  set_status(*state_, "Transcribing", "Detecting spoken language…");
  // Preparing again would overwrite the title set above, so finding it unchanged proves an early
  // return.
  ASSERT_TRUE(prepare().ok());
  EXPECT_EQ(now().title, "Transcribing");
}

TEST_F(PrepareModels, PartialDownloadsOfEndedProcessesGoBesideGoodFiles) {
  place(made_.speech, speech_bytes_);
  place(made_.langid, langid_bytes_);
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);  // a process id that no longer runs
  const fs::path stale = partial_path(models(), manifest_.speech, child);
  const fs::path living = partial_path(models(), manifest_.langid, getppid());
  // The stale part belongs to a file that is already complete, so it is to be removed and not
  // taken over under this process's own id, as the checks below confirm.
  for (const fs::path &p : {stale, living}) std::ofstream(p) << "partial";
  Status ok = prepare();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(partial_path(models(), manifest_.speech, getpid())));
  EXPECT_TRUE(fs::exists(living));
}

TEST_F(PrepareModels, ADamagedOrMissingFileIsFetchedAgain) {
  std::string damaged = speech_bytes_;
  // One bit in the middle leaves the size intact, so the file is rejected by its digest.
  damaged[damaged.size() / 2] ^= 1;
  place(made_.speech, damaged);
  serve_both();
  Status ok = prepare();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(read_all(models() / made_.speech.filename()), speech_bytes_);
  EXPECT_EQ(read_all(models() / made_.langid.filename()), langid_bytes_);
  // One request for the damaged file and one for the missing one.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(now().title, "Ready");
  // Counts the folder entries: two means the models alone, with no partial file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(models()), fs::directory_iterator()), 2);
}

TEST_F(PrepareModels, AFailedDownloadLeavesNoEngineAndTriesAgainNextTime) {
  // Nothing served: 404 for the speech model; the second file is not asked for.
  Status missing = prepare();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "The model is not available on the download server yet. Try again after the first model "
            "release is published.");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(engine_.has_value());
  EXPECT_FALSE(now().model_ready);
  // The failure is handed back in the status; the title still shows the step that was under way.
  EXPECT_EQ(now().title, "Downloading");
  EXPECT_EQ(std::distance(fs::directory_iterator(models()), fs::directory_iterator()), 0);

  serve_both();
  Status ok = prepare();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_TRUE(now().model_ready);
}

TEST_F(PrepareModels, ProgressFollowsTheBytesOfTheFileBeingFetched) {
  // The speech model arrives in eight throttled pieces.
  test::HttpReply slow = test::HttpReply::ok(speech_bytes_);
  // Rounding up by one byte keeps the number of pieces at eight at most.
  slow.piece_bytes = speech_bytes_.size() / 8 + 1;
  slow.piece_delay = 150ms;
  server_.serve("/desktop/parlivo/models/" + manifest_.speech.file_name, slow);
  server_.serve("/desktop/parlivo/models/" + manifest_.langid.file_name, test::HttpReply::ok(langid_bytes_));
  std::atomic<bool> done{false};
  Status ok;
  std::thread preparing([&] {
    ok = prepare();
    // Set after the status is stored. The main thread reads `ok` only after the join.
    done = true;
  });
  std::vector<float> seen;  // each new value of the bar while the title reads "Downloading"
  while (!done) {
    AppState s = now();
    if (s.title == "Downloading" && (seen.empty() || seen.back() != s.download_progress))
      seen.push_back(s.download_progress);
    std::this_thread::sleep_for(5ms);
  }
  preparing.join();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // Up to the speech model's end the bar only rises, through the middle of the range.
  auto end = std::find(seen.begin(), seen.end(), 1.0f);
  ASSERT_NE(end, seen.end());
  EXPECT_TRUE(std::is_sorted(seen.begin(), end + 1));
  // Eight pieces give about seven values between the ends. Asking for three leaves room for values
  // that the 5 ms polling misses.
  EXPECT_GE(std::count_if(seen.begin(), end, [](float f) { return f > 0.05f && f < 0.95f; }), 3);
  EXPECT_TRUE(now().model_ready);
}

TEST_F(PrepareModels, ShutdownStopsADownloadUnderWay) {
  // The server takes its time before it answers.
  test::HttpReply slow = test::HttpReply::ok(speech_bytes_);
  slow.delay = 120s;
  server_.serve("/desktop/parlivo/models/" + manifest_.speech.file_name, slow);
  // Closed while the download waits for its answer.
  std::thread closing([&] {
    test::eventually([&] { return !server_.requests().empty(); }, 60s);
    // The flag is shared with the running preparation, so it is changed only under the state's
    // mutex.
    std::lock_guard lock(state_->mutex);
    state_->state.shutdown = true;
  });
  const auto begin = std::chrono::steady_clock::now();
  Status st = prepare();
  const auto took = std::chrono::steady_clock::now() - begin;
  // Joined before the first ASSERT, which returns on failure; destroying a thread that is still
  // joinable would end the program.
  closing.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Closing Parlivo");
  // The server would answer after 120 seconds, so a return within 90 means the shutdown cut the
  // wait short.
  EXPECT_LT(took, 90s);
  EXPECT_FALSE(engine_.has_value());
  EXPECT_FALSE(fs::exists(models() / made_.speech.filename()));
  EXPECT_EQ(std::distance(fs::directory_iterator(models()), fs::directory_iterator()), 0);
}

TEST_F(PrepareModels, ShutdownKeepsWhatWasFetchedAndTheNextStartGoesOnFromThere) {
  test::HttpReply slow = test::HttpReply::ok(speech_bytes_);
  slow.ranges = true;
  slow.piece_bytes = speech_bytes_.size() / 8 + 1;
  slow.piece_delay = 300ms;
  server_.serve("/desktop/parlivo/models/" + manifest_.speech.file_name, slow);
  const fs::path part = partial_path(models(), manifest_.speech, getpid());
  std::thread closing([&] {
    // Once some of the file has arrived.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    // The error code must be tested last: file_size returns the largest possible value on failure,
    // which would pass as more than 0. The time limit lets the thread end even if no part appears.
    while (std::chrono::steady_clock::now() < give_up &&
           !(fs::exists(part, ec) && fs::file_size(part, ec) > 0 && !ec)) {
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(state_->mutex);
    state_->state.shutdown = true;
  });
  Status st = prepare();
  closing.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Closing Parlivo");
  ASSERT_TRUE(fs::exists(part));
  const uintmax_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, speech_bytes_.size());
  // The kept bytes must be an exact beginning of the file, since the next start appends to them.
  EXPECT_EQ(read_all(part), speech_bytes_.substr(0, kept));

  {
    // The flag has to be cleared or the next preparation would stop as well. The block releases
    // the mutex before prepare() works on the same state.
    std::lock_guard lock(state_->mutex);
    state_->state.shutdown = false;
  }
  slow.piece_delay = 0ms;
  server_.serve("/desktop/parlivo/models/" + manifest_.speech.file_name, slow);
  server_.serve("/desktop/parlivo/models/" + manifest_.langid.file_name, test::HttpReply::ok(langid_bytes_));
  Status ok = prepare();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(read_all(models() / made_.speech.filename()), speech_bytes_);
  EXPECT_FALSE(fs::exists(part));
  std::vector<std::string> ranges = server_.range_headers();
  ASSERT_GE(ranges.size(), 3u);
  // The last request is for the language model, so the one before it is the resumed speech model,
  // starting at the length that was kept.
  EXPECT_EQ(ranges[ranges.size() - 2], "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace parlivo
