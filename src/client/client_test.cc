// The client end to end: build/bin/vocanta run as a child process against the real service
// (a child process too), which downloads a tiny generated checkpoint from the test model hub
// and transcribes speech the test generates; links come from the fake media host of the
// test's private network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "client/output_files.h"
#include "media/testing/fake_media_host.h"
#include "media/testing/net_namespace.h"
#include "models/model_catalog.h"
#include "platform/av/testing/media_fixtures.h"
#include "platform/crypto/sha256.h"
#include "platform/hub/testing/fake_hub.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using testing::ServiceProcess;
using testing::TempDir;

// A file that cannot be opened gives an empty string and no error, which is why tests that only
// need a file to have content check that the result is not empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The assertion ends only this function: a failed command is recorded as a test failure, but the
// caller runs on. The text goes through a shell, so callers quote the paths they put into it.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The client program as a child process with its output collected.
class ClientRun {
 public:
  // Runs `program` (default: the build's client) in `folder`, as the account `uid` if given.
  ClientRun(const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const fs::path& folder,
            fs::path program = {}, std::optional<uid_t> uid = std::nullopt) {
    if (program.empty()) program = fs::path(std::getenv("VOCANTA_TEST_BIN_DIR")) / "vocanta";
    // With O_CLOEXEC these descriptors close at execv, and the program keeps only the copies dup2
    // makes at 1 and 2, which do not carry the flag. A write end inherited by some other program
    // would keep the stream from ending, and wait() would then run to its deadline.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Standard input is the null device, so the program reads an immediate end of file instead
      // of waiting on the terminal the tests were started from.
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      // Supplementary groups go first, then the group id, then the user id, because a process that
      // has given up root can no longer change its groups. The exit codes tell the failures before
      // the program runs apart: 125 for the account, 126 for the folder and 127 for execv.
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                  ::setresuid(*uid, *uid, *uid) != 0)) {
        ::_exit(125);
      }
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      // These are laid over the inherited environment. A name can be set to an empty string this
      // way but not removed, so a caller that wants a variable out of the way passes it empty.
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> all{program.string()};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      // The pointers lead into the strings of `all`, which must stay unchanged from here on. execv
      // finds the end of the list by the null pointer.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's own write ends are closed by now; had they stayed open, the pipes would not
    // reach end of file when the program exits.
    out_ = out[0];
    err_ = err[0];
  }
  // A run nobody waited for is killed and reaped here, so a test that leaves early on a failed
  // assertion does not leave its client running.
  ~ClientRun() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }
  // Reads what is there (waiting at most `timeout`); true while the streams are open.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // A timeout or an interrupted poll says nothing about the streams having ended, so they still
    // count as open.
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      // A stream without an event is still open. One at its end reports POLLHUP, reads as 0 and
      // leaves `open` alone. So with standard output closed and standard error silent the result
      // is still true, and it turns false once both have ended.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) {
        open = true;
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
        open = true;
      }
    }
    return open;
  }
  // Drains both pipes while the child runs, because a child that fills a pipe nobody reads blocks
  // and does not exit. The loop ends when no process holds the write ends any more, which includes
  // anything the program left running with these streams. The status is kept, so later calls
  // return it without a second waitpid.
  int wait(std::chrono::seconds timeout = seconds(240)) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pump(std::chrono::milliseconds(50))) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        break;
      }
    }
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    // A normal exit gives its own code and death by a signal gives 128 plus the signal number, as
    // shells report it: a run killed at the deadline comes out as 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }
  // Meant for the time before wait() returns: after that the process is reaped and its number may
  // be given to another one.
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// What remains of a finished run. The values are copied out, so the ClientRun with its pipes can
// be destroyed before the test looks at them.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The start and length of every subtitle packet FFmpeg's demuxer reads, in milliseconds.
std::vector<std::pair<int64_t, int64_t>> demuxedCues(const fs::path& file) {
  TempDir scratch;
  const fs::path listing = scratch / "packets.csv";
  // Without the section name each packet is one line of start and length, such as 1500,2000.
  // FFmpeg keeps SRT and WebVTT timestamps in milliseconds, so the numbers need no conversion.
  shell("ffprobe -v error -show_entries packet=pts,duration -of csv=p=0 '" + file.string() +
        "' > '" + listing.string() + "'");
  std::vector<std::pair<int64_t, int64_t>> cues;
  std::istringstream lines(readFile(listing));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    size_t comma = line.find(',');
    cues.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
  }
  return cues;
}

// The recordings and the checkpoint are made once for the suite and only read by the tests; the
// hub, the service's root and the work folder are new for each test. A test usually copies a
// recording with copyOf(), calls startService() and then runs client() or start(), whose
// environment names the service by port_. That port is 0 until startService() has run, so a test
// that lets the client start the service sets port_ itself.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    const fs::path& m = media_->path();
    testing::speak(m / "voice.wav",
                   "The river runs along the old town and past the mill. In spring the water "
                   "rises and the meadows turn green.");
    av::testing::ffmpeg({"-i", (m / "voice.wav").string(), "-c:a", "libmp3lame", "-b:a", "32k",
                         (m / "voice.mp3").string()});
    // About 23 MB: the voice at 48 kHz stereo in 32-bit floats, padded to a minute.
    av::testing::ffmpeg({"-i", (m / "voice.wav").string(), "-af", "apad=whole_dur=60", "-ar",
                         "48000", "-ac", "2", "-c:a", "pcm_f32le", (m / "long.wav").string()});
    // Fifty thousand times the letter x: a file with a .wav name and a plausible size, but without
    // the RIFF header or anything else a demuxer could recognize.
    av::testing::writeBytes(m / "noise.wav", std::string(50000, 'x'));
    // The checkpoint the hub serves for both models; its generation never ends a window early,
    // so every window yields timestamped text.
    const fs::path checkpoint = m / "checkpoint";
    whisper::synthetic::writeEndlessCheckpoint(checkpoint);
    // Held in memory because each test's new hub is filled with the same bytes again.
    checkpoint_ = new std::map<std::string, std::string>;
    for (const auto& entry : fs::directory_iterator(checkpoint)) {
      (*checkpoint_)[entry.path().filename().string()] = readFile(entry.path());
    }
    // The weights are generated, so their SHA-256 is computed here rather than written down.
    // serviceEnvironment() passes the path of this file on in QUENLO_MODEL_DIGESTS.
    std::ofstream(m / "digests.json")
        << json{{"model.safetensors",
                 crypto::hexLower(crypto::sha256(checkpoint_->at("model.safetensors")))}}
               .dump();
  }
  static void TearDownTestSuite() {
    delete checkpoint_;
    delete media_;
  }

  void SetUp() override {
    hub = std::make_unique<hub::testing::FakeHub>();
    for (auto model : models::kAllModels) {
      hub->addFiles(std::string(models::tokenizerRepository(model)),
                    std::string(models::tokenizerRevision(model)), *checkpoint_);
    }
    // work/out is the client's working directory, while the input files lie one level up in work.
    // Transcripts of files are therefore looked for in work, beside the input, and those of links
    // in work/out.
    fs::create_directories(work / "config");
    fs::create_directories(work / "state");
    fs::create_directories(work / "out");
  }

  std::map<std::string, std::string> serviceEnvironment() const {
    return {{"HF_ENDPOINT", hub->endpoint()},
            {"QUENLO_MODEL_DIGESTS", (media_->path() / "digests.json").string()}};
  }
  // The old service is destroyed before the new one is made, so both can use the same port and
  // root. The root stays, and with it the notes, which is how tests restart a service over files
  // they have edited. Port 0 leaves the choice to ServiceProcess, and the real number is read back
  // afterwards.
  void startService(uint16_t port = 0) {
    service.reset();
    service = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{root.path(), port, {}, serviceEnvironment(), true});
    port_ = service->port();
  }
  // The service's variables are included because the client may start a service itself, and that
  // one has to find the fake hub and the digests through the same environment.
  std::map<std::string, std::string> clientEnvironment() const {
    auto environment = serviceEnvironment();
    environment["QUENLO_LOCAL_PORT"] = std::to_string(port_);
    environment["XDG_CONFIG_HOME"] = (work / "config").string();
    environment["XDG_STATE_HOME"] = (work / "state").string();
    environment["VOCANTA_LOCAL_ROOT"] = root.path().string();
    // The service's refusals in English, whatever the locale the tests run in.
    environment["LC_ALL"] = "";
    // Empty locale variables count as unset, and ClientRun has no other way to cancel values
    // inherited from the shell. That leaves LANG to decide.
    environment["LC_MESSAGES"] = "";
    environment["LANG"] = "C.UTF-8";
    return environment;
  }
  std::unique_ptr<ClientRun> start(const std::vector<std::string>& arguments) {
    return std::make_unique<ClientRun>(arguments, clientEnvironment(), work / "out");
  }
  // Runs the program to its end. Tests that have to act while it is still working, by a signal or
  // by releasing the hub, use start() and drive the ClientRun themselves.
  Result client(const std::vector<std::string>& arguments) {
    auto run = start(arguments);
    int status = run->wait();
    return {status, run->out, run->err};
  }
  // Asks the service directly, with a token paired for this call alone, so the answer depends
  // neither on the client's stored token nor on how the client prints notes.
  json notes() {
    std::string token = service->pair();
    return json::parse(testing::pairedExchange(port_, token, "GET", "/v1/notes").body)["items"];
  }
  json note(const std::string& id) {
    std::string token = service->pair();
    return json::parse(testing::pairedExchange(port_, token, "GET", "/v1/notes/" + id).body);
  }
  // The tests work on copies so that transcripts written beside an input stay in the test's own
  // folder. A copy under another name also has a path and an inode of its own, which makes it a
  // new input to fileInputKey.
  fs::path copyOf(const std::string& name, const std::string& as) {
    fs::copy_file(media_->path() / name, work / as, fs::copy_options::overwrite_existing);
    return work / as;
  }

  // Pointers, so that the folder and the map are made and removed by the suite's set-up and
  // tear-down and not during static initialization.
  static TempDir* media_;
  static std::map<std::string, std::string>* checkpoint_;
  // The order of these members matters: they are destroyed from last to first, so the service ends
  // before the hub it downloads from and the folders it works in are gone.
  TempDir root;
  TempDir work;
  std::unique_ptr<hub::testing::FakeHub> hub;
  std::unique_ptr<ServiceProcess> service;
  uint16_t port_ = 0;
};
TempDir* ClientTest::media_ = nullptr;
std::map<std::string, std::string>* ClientTest::checkpoint_ = nullptr;

// Every step after the first transcription relies on the one note it made: the repeated run, the
// export, the listings and at last the deletion, which leaves the service empty again.
TEST_F(ClientTest, FileTranscribedInEveryFormatAndReadBackByFfmpeg) {
  startService();
  const fs::path input = copyOf("voice.wav", "voice.wav");
  // The model download holds half way until the client has shown it.
  hub->stallNextTransfer(checkpoint_->at("model.safetensors").size() / 2);
  auto run = start({"transcribe", "--model", "turbo", "-f", "srt", "-f", "vtt", "-f", "txt", "-f",
                    "json", input.string()});
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  // pump() is what fills run->err, so it has to be called while waiting. If the line does not
  // come, the deadline ends the loop, the hub is released, and the checks below report the missing
  // text instead of the test hanging.
  while (run->err.find("Downloading model turbo") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    run->pump(std::chrono::milliseconds(20));
  }
  hub->releaseStalls();
  // Initializers in braces are evaluated from left to right, so wait() has collected all output
  // before `out` and `err` are copied. The same three values as arguments of a function call would
  // have no such order.
  Result first{run->wait(), run->out, run->err};
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "") << "files were asked for: nothing on standard output";
  // Not a terminal: one line per phase, no redrawing.
  EXPECT_EQ(first.err.find('\r'), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Downloading model turbo"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Uploading voice.wav"), std::string::npos) << first.err;
  // The input ends with its audio's length, the wall time and the speed.
  EXPECT_TRUE(std::regex_search(first.err, std::regex("\n0:[0-9]{2} of audio in [0-9]+:[0-9]{2}, "
                                                      "[0-9.]+\xC3\x97 real time\\.\n")))
      << first.err;

  const json transcript = json::parse(readFile(work / "voice.json"));
  const json items = notes();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(transcript, note(items[0]["id"])["transcript"]);
  ASSERT_FALSE(transcript["cues"].empty());
  // The transcript stores a start and an end, while ffprobe prints a start and a length: a cue
  // from 1000 to 3500 is expected as 1000 and 2500. One list serves for both subtitle formats,
  // which must carry the same times.
  std::vector<std::pair<int64_t, int64_t>> expected;
  std::string text;
  for (const auto& cue : transcript["cues"]) {
    expected.emplace_back(cue["start_ms"].get<int64_t>(),
                          cue["end_ms"].get<int64_t>() - cue["start_ms"].get<int64_t>());
    text += cue["text"].get<std::string>() + "\n";
  }
  EXPECT_EQ(demuxedCues(work / "voice.srt"), expected);
  EXPECT_EQ(demuxedCues(work / "voice.vtt"), expected);
  EXPECT_EQ(readFile(work / "voice.txt"), text);

  // Again, to standard output: the finished note is not transcribed twice, and standard output
  // carries exactly the transcript.
  Result again = client({"transcribe", "-f", "txt", input.string(), "-"});
  // This run names no model; the choice made by the first run still holds, whereas a service where
  // none was chosen refuses.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, text);
  EXPECT_NE(again.err.find("was transcribed before"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find(" of audio, transcribed before."), std::string::npos) << again.err;
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0]["status"], "succeeded");

  // The other commands on the same note.
  const std::string id = items[0]["id"];
  Result exported = client({"export", id, "-f", "vtt"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, readFile(work / "voice.vtt"));
  Result listed = client({"notes", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Both sides are parsed, so spacing and the order of members make no difference.
  EXPECT_EQ(json::parse(listed.out), notes());
  Result models = client({"models", "--json"});
  ASSERT_EQ(models.status, 0) << models.err;
  EXPECT_EQ(json::parse(models.out)[0],
            (json{{"id", "turbo"}, {"cached", true}, {"selected", true}, {"resident", true}}));
  Result status = client({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("model:      turbo"), std::string::npos) << status.out;
  Result deleted = client({"delete", id});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_TRUE(notes().empty());
}

TEST_F(ClientTest, KilledUploadResumesAtTheAcknowledgedOffset) {
  startService();
  const fs::path input = copyOf("long.wav", "long.wav");
  const int64_t size = static_cast<int64_t>(fs::file_size(input));
  // 2097152 bytes is one chunk. A minute of 48 kHz stereo in four-byte samples is 48000 * 2 * 4 *
  // 60 = 23040000 bytes, close to eleven chunks, which leaves room to interrupt the upload after
  // the second.
  ASSERT_GT(size, 8 * 2097152);
  const fs::path records = work / "state" / "vocanta" / "inputs";
  // Looks at the client's record from outside while the client may be replacing it. A folder that
  // does not exist yet gives an empty range through `ec`, names without .json are skipped, and a
  // text that does not parse is passed over, so the answer is 0 until a usable record appears.
  auto acknowledged = [&]() -> int64_t {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records, ec)) {
      if (entry.path().extension() != ".json") continue;
      json record = json::parse(readFile(entry.path()), nullptr, false);
      if (record.is_object()) return record.value("acknowledged", int64_t{0});
    }
    return 0;
  };

  // Killed once at least two chunks are acknowledged.
  auto run = start({"transcribe", "--model", "turbo", "-f", "srt", input.string()});
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  int64_t atKill = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With a zero timeout this only empties the pipes and does not slow the loop down. The half
    // millisecond of sleep below sets the pace, short enough to notice the second chunk long
    // before the last.
    run->pump(std::chrono::milliseconds(0));
    atKill = acknowledged();
    if (atKill >= 2 * 2097152) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  run->signal(SIGKILL);
  run->wait();
  // Read again once the process is gone, because more chunks may have been acknowledged between
  // the last look and the signal. This value, not atKill, is where the next run has to resume.
  const int64_t recorded = acknowledged();
  ASSERT_GE(recorded, 2 * 2097152);
  ASSERT_LT(recorded, size) << "the upload finished before it could be killed";
  const json drafts = notes();
  ASSERT_EQ(drafts.size(), 1u);
  const std::string id = drafts[0]["id"];
  const fs::path part = root.path() / id / "part-0.wav";
  const int64_t held = static_cast<int64_t>(fs::file_size(part));
  // The signal can fall after the service has taken a chunk and before the client has recorded it.
  // The service may therefore hold up to one chunk more than the record says, but not less.
  EXPECT_GE(held, recorded);
  EXPECT_LE(held, recorded + 2097152);

  Result resumed = client({"transcribe", "--model", "turbo", "-f", "srt", input.string()});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Uploaded long.wav ("), std::string::npos) << resumed.err;
  // The count covers only what the second run sent. If 4194304 of 23040000 bytes had been
  // recorded, the line would say 18845696 bytes sent, resumed at 4194304.
  EXPECT_NE(resumed.err.find(": " + std::to_string(size - recorded) + " bytes sent, resumed at " +
                             std::to_string(recorded) + "."),
            std::string::npos)
      << resumed.err;
  // The chunk that may have arrived without being recorded is sent a second time; equal bytes show
  // that it was neither appended twice nor left out.
  EXPECT_EQ(readFile(part), readFile(input));
  const std::string interrupted = readFile(work / "long.srt");

  // The same recording uploaded without interruption gives the same transcript.
  const fs::path whole = copyOf("long.wav", "whole.wav");
  // The copy has another path and so no record to resume from, which makes its upload start at
  // zero. Its message must give the full size and end without a resume offset.
  Result uninterrupted = client({"transcribe", "-f", "srt", whole.string()});
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  EXPECT_NE(uninterrupted.err.find(": " + std::to_string(size) + " bytes sent."), std::string::npos)
      << uninterrupted.err;
  EXPECT_EQ(readFile(work / "whole.srt"), interrupted);
}

TEST_F(ClientTest, TwoClientsWithThreeInputsEach) {
  startService();
  std::vector<std::string> first{"transcribe", "--model", "turbo", "-f", "txt"};
  std::vector<std::string> second = first;
  for (int i = 0; i < 3; ++i) {
    // The stems differ between the two clients as well as within each. Transcripts land beside
    // their inputs, so a.wav and a.mp3 would both ask for a.txt.
    first.push_back(copyOf("voice.wav", "a" + std::to_string(i) + ".wav").string());
    second.push_back(copyOf("voice.mp3", "b" + std::to_string(i) + ".mp3").string());
  }
  // Both processes are started before either is waited for, so that their uploads and jobs can
  // overlap in the service. What the second one prints meanwhile stays in its pipes until its own
  // wait().
  auto one = start(first);
  auto two = start(second);
  ASSERT_EQ(one->wait(), 0) << one->err;
  ASSERT_EQ(two->wait(), 0) << two->err;
  EXPECT_NE(one->err.find("3 of 3 inputs transcribed."), std::string::npos) << one->err;
  EXPECT_NE(two->err.find("3 of 3 inputs transcribed."), std::string::npos) << two->err;
  for (const char* name : {"a0", "a1", "a2", "b0", "b1", "b2"}) {
    EXPECT_FALSE(readFile(work / (std::string(name) + ".txt")).empty()) << name;
  }
  const json items = notes();
  ASSERT_EQ(items.size(), 6u);
  for (const auto& item : items) EXPECT_EQ(item["status"], "succeeded") << item.dump();
}

TEST_F(ClientTest, RefusalsReachTheUserWithTheirExitStatus) {
  startService();
  fs::create_directories(work / "folder");
  const fs::path noise = copyOf("noise.wav", "noise.wav");
  const fs::path ogg = work / "voice.ogg";
  // Only the four letters that begin an Ogg page, with no page after them: the name and the first
  // bytes promise a recording that the rest does not deliver.
  av::testing::writeBytes(ogg, "OggS");
  // One command line with the exit status and a piece of the error text it must give. In these
  // rows 2 stands for a command line that is wrong in itself, and 1 for a request that is well
  // formed but cannot be carried out.
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // The row without a model stands first, before a later row names one to the same service.
  const std::vector<Row> rows = {
      {"no model chosen yet",
       {"transcribe", copyOf("voice.wav", "v.wav").string()},
       1,
       "No transcription model is chosen yet. Run again with --model turbo"},
      {"missing file",
       {"transcribe", "--model", "turbo", (work / "missing.wav").string()},
       1,
       "missing.wav: No such file or directory"},
      {"a directory",
       {"transcribe", "--model", "turbo", (work / "folder").string()},
       1,
       "is a folder"},
      {"a format the service cannot read",
       {"transcribe", "--model", "turbo", ogg.string()},
       1,
       "voice.ogg: not an audio or video file"},
      {"unreadable media",
       {"transcribe", "--model", "turbo", noise.string()},
       1,
       "noise.wav: not an audio or video file"},
      {"unknown model", {"transcribe", "--model", "small", noise.string()}, 2, "--model: small"},
      {"no input", {"transcribe"}, 2, "INPUT is required"},
      {"unknown format", {"export", "x", "-f", "ass"}, 2, "ass"},
      {"one title for two links",
       {"transcribe", "--title", "Walk", "http://a.example/1.mp3", "http://a.example/2.mp3"},
       2,
       "--title: names one note"},
      {"an episode that is no choice",
       {"transcribe", "--episode", "newest", "http://a.example/feed"},
       2,
       "--episode"},
      {"unknown note",
       {"export", "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f"},
       1,
       "vocanta: Local note not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Result result = client(row.arguments);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Nothing was sent for the unreadable recordings.
  EXPECT_TRUE(notes().empty());

  // No service, and --no-start.
  const uint16_t port = port_;
  // port_ keeps its number after the service has gone, so the client is still sent to the address
  // where one used to answer.
  service.reset();
  Result absent = client({"--no-start", "notes"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("No Vocanta service answers on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << absent.err;

  // A token revoked: the approved connections are gone after a restart; the client pairs again.
  const fs::path tokens = work / "config" / "vocanta" / "tokens.json";
  const std::string before = readFile(tokens);
  // The file type is not part of the comparison; the mask leaves the permission bits, which must
  // be exactly 0600 for the file and 0700 for its folder.
  EXPECT_EQ(fs::status(tokens).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tokens.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Removed while the service is stopped, so that the next one starts without any approved
  // connection. It comes back on the same port, where the client still has its old token stored,
  // and so that token is refused and must be replaced.
  fs::remove(root.path() / "approved-connections.json");
  startService(port);
  Result repaired = client({"notes", "--json"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_NE(readFile(tokens), before);
  EXPECT_TRUE(json::parse(repaired.out).empty());
  EXPECT_EQ(repaired.err, "") << "the token is never shown";
}

TEST_F(ClientTest, InputsAreCheckedAndConvertedBeforeTheUpload) {
  startService();
  av::testing::writeBytes(work / "notes.mp3", "This is a text file, not a recording.\n");
  // Three hours in MP3 frames without a length header: a minute, 180 times over.
  av::testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "60", "-c:a",
                       "libmp3lame", "-b:a", "8k", "-write_xing", "0",
                       (work / "minute.mp3").string()});
  {
    const std::string minute = readFile(work / "minute.mp3");
    std::ofstream out(work / "three hours.mp3", std::ios::binary);
    // MP3 frames stand on their own, so files can be joined end to end. 181 copies of a minute
    // come to a little over 3:01:00, and the text expected below stops after "3:0" to leave the
    // exact minutes open.
    for (int i = 0; i < 181; ++i) out << minute;
  }
  const fs::path voice = media_->path() / "voice.wav";
  av::testing::ffmpeg({"-i", voice.string(), "-c:a", "libopus", (work / "memo.opus").string()});
  av::testing::ffmpeg({"-i", voice.string(), "-c:a", "libopus", (work / "call.webm").string()});
  // Each entry of `messages` must appear in the error output, and each file in `written` must have
  // content afterwards. A message broken into pieces leaves out the parts that may vary, such as
  // the exact length.
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> messages;
    std::vector<fs::path> written;
  };
  // A relative --output counts from the client's working directory, so new/texts ends up in
  // work/out/new/texts, while the WebM row without the option writes beside its input. The
  // segments of 7140 seconds suggested for the long file are 1:59:00 each, just under the limit of
  // two hours.
  const std::vector<Row> rows = {
      {"a text file named .mp3",
       {"transcribe", "--model", "turbo", (work / "notes.mp3").string()},
       1,
       {"notes.mp3: not an audio or video file"},
       {}},
      {"a three-hour file",
       {"transcribe", "--model", "turbo", (work / "three hours.mp3").string()},
       1,
       {"three hours.mp3: 3:0", " long, and the service takes recordings of at most 2:00:00",
        "ffmpeg -i '" + (work / "three hours.mp3").string() +
            "' -map 0:a -f segment -segment_time 7140 "},
       {}},
      {"an unknown language",
       {"transcribe", "--language", "fr", (work / "memo.opus").string()},
       2,
       {"\"fr\" is none of them (auto recognizes every language the model knows)"},
       {}},
      {"an Opus recording, into a folder that does not exist yet",
       {"transcribe", "--model", "turbo", "-f", "txt", "--output", "new/texts",
        (work / "memo.opus").string()},
       0,
       {"Converting memo.opus (opus audio, which the service does not take) to FLAC"},
       {work / "out" / "new" / "texts" / "memo.txt"}},
      {"a WebM recording",
       {"transcribe", "-f", "txt", (work / "call.webm").string()},
       0,
       {"Converting call.webm (opus audio"},
       {work / "call.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one service, and the ones that succeed leave notes behind, so a refusal is
    // judged by the count not changing rather than by an empty list.
    const size_t before = notes().size();
    Result result = client(row.arguments);
    EXPECT_EQ(result.status, row.status) << result.err;
    for (const auto& message : row.messages) {
      EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
    for (const auto& file : row.written) EXPECT_FALSE(readFile(file).empty()) << file;
    if (row.status != 0) {
      EXPECT_EQ(notes().size(), before) << "failed before any upload";
    }
  }
  // The converted recordings are kept by the service as FLAC, and the temporary files are gone.
  for (const auto& item : notes()) {
    EXPECT_EQ(item["status"], "succeeded") << item.dump();
    // Only the two Opus recordings were accepted, so every note here went through the conversion.
    // Parts are numbered from 0, and a single recording has just that one.
    EXPECT_EQ(note(item["id"])["extensions"]["0"], "flac");
  }
}

TEST_F(ClientTest, RefusalsInTheLanguageOfTheUsersLocale) {
  startService();
  // The service's refusal of a link to this machine.
  const std::string chinese = "请输入公开的音视频链接或播客 RSS。";
  const std::string english = "Enter a public audio or video link or podcast RSS.";
  // The rows follow the usual precedence of LC_ALL over LC_MESSAGES over LANG. In the third,
  // LC_ALL=C wins over a Chinese LANG; in the fourth, LC_MESSAGES wins over an English LANG and
  // zh_TW gets the same Chinese text as zh_CN.
  const std::pair<std::map<std::string, std::string>, std::string> rows[] = {
      {{{"LANG", "en_US.UTF-8"}}, english},
      {{{"LANG", "zh_CN.UTF-8"}}, chinese},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C"}}, english},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, chinese},
  };
  for (const auto& [locale, expected] : rows) {
    SCOPED_TRACE(::testing::PrintToString(locale));
    auto environment = clientEnvironment();
    // All three names are emptied before the row's own are set, because clientEnvironment() has
    // put a value into LANG and a leftover would change what the row tests.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) environment[name] = "";
    for (const auto& [name, value] : locale) environment[name] = value;
    // The loopback address itself is what the service refuses, so nothing has to listen there and
    // the test needs no network of its own.
    ClientRun run({"transcribe", "--model", "turbo", "http://127.0.0.1:9/talk.mp3"}, environment,
                  work / "out");
    EXPECT_EQ(run.wait(), 1) << run.err;
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  }
}

TEST_F(ClientTest, OutputFilesReplaceNothingTheRunDidNotWrite) {
  startService();
  // One such character takes three bytes in UTF-8, and file systems on Linux commonly limit a name
  // to 255 bytes: a hundred of them are 300 bytes, too long even before an extension is added.
  auto cjk = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xE8\xAF\xAD";  // 语
    return text;
  };
  const fs::path input = copyOf("voice.wav", "talk.wav");
  {
    SCOPED_TRACE("an existing file of the user's");
    // Takes the very name the transcript of talk.wav would get, with content that shows whether it
    // was touched.
    av::testing::writeBytes(work / "talk.txt", "mine");
    Result refused = client({"transcribe", "--model", "turbo", "-f", "txt", input.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("talk.txt: exists, and was not written by this run"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Uploading"), std::string::npos) << "said before uploading";
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(readFile(work / "talk.txt"), "mine");
    Result replaced =
        client({"transcribe", "--model", "turbo", "-f", "txt", "--overwrite", input.string()});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(readFile(work / "talk.txt"), "mine");
  }
  {
    SCOPED_TRACE("two inputs of one run with one stem");
    const fs::path mp3 = copyOf("voice.mp3", "pair.mp3");
    const fs::path wav = copyOf("voice.wav", "pair.wav");
    // Both inputs ask for pair.srt and pair.txt. The second may not replace what the first has
    // just written, even though it is the same run, so its files get a number.
    Result both = client({"transcribe", "-f", "srt", "-f", "txt", mp3.string(), wav.string()});
    EXPECT_EQ(both.status, 0) << both.err;
    for (const char* name : {"pair.srt", "pair.txt", "pair (2).srt", "pair (2).txt"}) {
      EXPECT_FALSE(readFile(work / name).empty()) << name;
    }
  }
  {
    SCOPED_TRACE("a device");
    const fs::path device = work / "null";
    // Device 1:3 is Linux's null device. Creating it needs privileges, so this part is passed over
    // where mknod fails. The transcript has to be written into the device: replacing the path by a
    // rename would leave a regular file in its place.
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
      Result run = client({"transcribe", "-f", "txt", input.string(), "-o", device.string()});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(fs::is_character_file(device));
    }
  }
  {
    SCOPED_TRACE("a FIFO");
    const fs::path fifo = work / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs a
    // thread of its own while the client runs. It reads until the client closes its end, and
    // join() comes before `read` is looked at.
    std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      read.assign(std::istreambuf_iterator<char>(in), {});
    });
    Result run = client({"transcribe", "-f", "txt", input.string(), "-o", fifo.string()});
    reader.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    // talk.txt holds the transcript of the same input from the run with --overwrite above, so the
    // pipe must have carried the same bytes.
    EXPECT_EQ(read, readFile(work / "talk.txt"));
  }
  {
    SCOPED_TRACE("names too long for the file system");
    // 83 CJK characters make a file name that fits (249 bytes); the transcript's name and
    // its temporary name would not.
    const fs::path wide = copyOf("voice.wav", cjk(83) + ".wav");
    Result run = client({"transcribe", "-f", "srt", wide.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // A title of 100 of them, exported into a folder that does not exist yet.
    const std::string id = notes()[0]["id"];
    std::string token = service->pair();
    // The service accepts a title of this length although no file could be named after it in full;
    // shortening the name is left to the export.
    ASSERT_EQ(testing::pairedExchange(port_, token, "PATCH", "/v1/notes/" + id,
                                      json{{"title", cjk(100)}}.dump())
                  .status,
              200);
    Result exported = client({"export", id, "-f", "srt", "-f", "json", "--output", "by-title"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    for (const fs::path& folder : {work.path(), work / "out" / "by-title"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 only tests whether the name begins with the character. That leaves
        // out the files of the earlier blocks, and the extension test leaves out the recording
        // itself.
        if (name.rfind("\xE8\xAF\xAD", 0) != 0 || entry.path().extension() == ".wav") continue;
        SCOPED_TRACE(name);
        EXPECT_LE(name.size() + client::kTemporaryNameExtra, 255u);
        // Cutting by whole characters of three bytes leaves a small unused rest. The sum of name
        // and temporary suffix must therefore lie between 251 and 255: a smaller one means that at
        // least one more character would have fitted.
        EXPECT_GE(name.size() + client::kTemporaryNameExtra, 255u - 3 - 1)
            << "cut no shorter than needed";
        EXPECT_EQ(text::repairedUtf8(name), name) << "cut at a character boundary";
        EXPECT_FALSE(readFile(entry.path()).empty());
      }
    }
    // One file for each of the two formats, and no temporary file left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "out" / "by-title"), {}), 2);
  }
}

// Whether `text` holds a byte or character a terminal would act on: a C0 control other than
// the line feed, DEL, a C1 control or a bidirectional override.
bool steersTheTerminal(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Converted because plain char may be signed: every byte of a multi-byte character would then
    // be negative and pass for a control character below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    // In UTF-8 the C1 controls U+0080 to U+009F are the byte C2 followed by 80 to 9F. The second
    // byte decides: C2 A0, a no-break space, is let through.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
    // These three bytes are U+202E, the right-to-left override, the one bidirectional character
    // looked for. Near the end of the text compare() takes the shorter rest, which then does not
    // match.
    if (text.compare(i, 3, "\xE2\x80\xAE") == 0) return true;
  }
  return false;
}

TEST_F(ClientTest, HostileTitlesReachTheTerminalPrintable) {
  // An OSC 52 clipboard write, a CSI that clears the screen, a C1 CSI and U+202E.
  const std::string hostile =
      "Talk\x1B]52;c;ZWNobyBvd25lZA==\x07\x1B[2J\xC2\x9B"
      "31m\xE2\x80\xAEtxt.exe";
  startService();
  // A file named so is transcribed under a printable title: the service refuses the raw one.
  const fs::path input = copyOf("voice.wav", hostile + ".wav");
  Result made = client({"transcribe", "--model", "turbo", "-f", "txt", input.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_FALSE(steersTheTerminal(made.err)) << made.err;
  json items = notes();
  ASSERT_EQ(items.size(), 1u);
  const std::string id = items[0]["id"];
  EXPECT_FALSE(steersTheTerminal(items[0]["title"].get<std::string>()));
  std::string token = service->pair();
  // Sent without the client, the raw title is refused with 400. To get it into the service at all,
  // the note file is edited further down.
  EXPECT_EQ(testing::pairedExchange(port_, token, "PATCH", "/v1/notes/" + id,
                                    json{{"title", hostile}}.dump())
                .status,
            400);

  // A title the service holds from elsewhere (an older version, an edited note file).
  const uint16_t port = port_;
  // The file is changed only while no service runs; the one started afterwards on the same port
  // and root then reads the edited title.
  service.reset();
  const fs::path noteFile = root.path() / id / "note.json";
  json stored = json::parse(readFile(noteFile));
  stored["title"] = hostile;
  std::ofstream(noteFile, std::ios::trunc) << stored.dump();
  startService(port);
  // Makes sure that the service really hands out the raw title; if it did not, the runs below
  // would have nothing to clean and would pass without showing anything.
  ASSERT_EQ(notes()[0]["title"], hostile);
  // Covers a title in the table, in JSON on standard output, in names and contents of exported
  // files, and in the messages of a transcription whose note already exists.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"notes"},
           {"notes", "--json"},
           {"export", id, "-f", "srt", "-f", "json", "--output", "."},
           {"export", id, "-f", "json"},
           {"transcribe", "-f", "txt", "--live", "--overwrite", input.string()}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    Result run = client(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(steersTheTerminal(run.out)) << run.out;
    EXPECT_FALSE(steersTheTerminal(run.err)) << run.err;
    if (arguments == std::vector<std::string>{"notes"}) {
      // EF BF BD is U+FFFD, the replacement character. It stands where the escape byte was, while
      // the printable rest of the sequence stays visible as plain text.
      EXPECT_NE(run.out.find("Talk\xEF\xBF\xBD]52;"), std::string::npos) << run.out;
    }
    if (arguments == std::vector<std::string>{"notes", "--json"}) {
      // Here nothing may be replaced: the controls have to be written as JSON escapes, which are
      // printable and still decode to the stored title.
      EXPECT_EQ(json::parse(run.out)[0]["title"], hostile) << "the same value to a JSON reader";
    }
  }
}

// A program of the account `uid` listening on the service's port, as another local user could
// before the service starts: it answers every request as the service would ("200 {}") and
// hands every byte it receives to this process.
class Squatter {
 public:
  // Returns only when the port is being listened on. The child writes one byte to `ready` after
  // listen() has succeeded; if it exits before that, the pipe closes, the read gives 0 and the
  // constructor throws. The port must be free and the test needs the right to switch to `uid`.
  Squatter(uint16_t port, uid_t uid) {
    int ready[2], data[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(data, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Raw system calls: this child of a threaded process only listens and relays.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
          ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        ::_exit(125);
      }
      int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 16) != 0) {
        ::_exit(124);
      }
      (void)!::write(ready[1], "R", 1);
      static const char kAnswer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      while (true) {
        int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        char buffer[65536];
        pollfd wait{connection, POLLIN, 0};
        // Takes whatever arrives until the peer closes or has been silent for 300 ms, and answers
        // then. Nothing is parsed, so even part of a request reaches the test through the data
        // pipe.
        while (::poll(&wait, 1, 300) > 0) {
          ssize_t n = ::read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          (void)!::write(data[1], buffer, static_cast<size_t>(n));
        }
        (void)!::write(connection, kAnswer, sizeof kAnswer - 1);
        ::close(connection);
      }
    }
    ::close(ready[1]);
    ::close(data[1]);
    data_ = data[0];
    char byte = 0;
    // The parent's copies of the write ends had to be closed first. With one still open, a child
    // that failed to listen would leave this read waiting without end.
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!listening) throw std::runtime_error("the squatter could not listen");
  }
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(data_);
  }
  // Every byte received so far.
  std::string received() {
    std::string all;
    pollfd wait{data_, POLLIN, 0};
    char buffer[65536];
    // The zero timeout takes what is already in the pipe and does not wait for more. Reading also
    // empties it, so a second call gives only what has come since the first.
    while (::poll(&wait, 1, 0) > 0 && (wait.revents & POLLIN)) {
      ssize_t n = ::read(data_, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  pid_t pid_ = -1;
  int data_ = -1;
};

TEST_F(ClientTest, ASocketOfAnotherAccountGetsNothing) {
  // Paired with the real service first, so that a token is kept and would be sent.
  startService();
  Result paired = client({"notes"});
  ASSERT_EQ(paired.status, 0) << paired.err;
  ASSERT_TRUE(fs::exists(work / "config" / "vocanta" / "tokens.json"));
  // Frees the port for the Squatter. port_ keeps the number, under which the client has just
  // stored a token, so a client that did not look at who is listening would have one to send.
  service.reset();
  const fs::path input = copyOf("voice.wav", "voice.wav");
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  {
    SCOPED_TRACE("another account on the port, the user's client");
    Squatter squatter(port_, 65534);
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"transcribe", "--model", "turbo", input.string()}, {"notes"}, {"status"}}) {
      Result run = client(arguments);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("another account (uid 65534"), std::string::npos) << run.err;
    }
    // Looked at after all three commands, so a single byte from any of them would show. The client
    // has to learn whose socket it is before it writes anything at all.
    EXPECT_EQ(squatter.received(), "") << "not a byte of a request, a token or a recording";
    EXPECT_FALSE(fs::exists(work / "voice.srt"));
  }
  {
    SCOPED_TRACE("root on the port, a client of another account");
    Squatter squatter(port_, 0);
    auto environment = clientEnvironment();
    // Folders that do not exist, so this run finds neither a token nor a record. The working
    // directory is / because the other account may not be able to enter the test's own folders.
    environment["XDG_CONFIG_HOME"] = "/nonexistent";
    environment["XDG_STATE_HOME"] = "/nonexistent";
    ClientRun run({"--no-start", "status"}, environment, "/", {}, uid_t{65534});
    const int status = run.wait();
    // 127 is what ClientRun's child exits with when execv fails, for instance because the other
    // account cannot reach the build folder. That says nothing about the client, so the test is
    // skipped and not failed.
    if (status == 127) GTEST_SKIP() << "the build's client cannot be run by uid 65534 here";
    EXPECT_EQ(status, 1) << run.err;
    EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("another account (uid 0; you are uid 65534)"), std::string::npos)
        << run.err;
    EXPECT_EQ(squatter.received(), "");
  }
}

TEST_F(ClientTest, StartsTheServiceWhenNoneAnswers) {
  // startService() is deliberately not called: the port is free, and the client finds nobody there
  // and has to start a service itself.
  port_ = testing::freePort();
  Result status = client({"status", "--json"});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(status.err, found,
                                std::regex("Started the Vocanta service in the background "
                                           "\\(process ([0-9]+), port [0-9]+\\)")))
      << status.err;
  const pid_t pid = std::stoi(found[1]);
  // Ends the background service wherever the test leaves, also after a failed assertion, since no
  // ServiceProcess owns it. If the stop command has ended it already, the signal finds no process
  // and the wait is over at once.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(testing::waitUntil([&] { return ::kill(pid, 0) != 0; }, seconds(20)));
    }
  } stop{pid};
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(json::parse(status.out)["service"], "quenlo-local");
  // Left running: a second command finds it.
  Result again = client({"--no-start", "models"});
  EXPECT_EQ(again.status, 0) << again.err;
  // Empty error output shows that no second start was announced; --no-start would have made this
  // command fail if the service had not been found.
  EXPECT_EQ(again.err, "");
  // Until `vocanta stop` ends it; then there is nothing to stop.
  Result stopped = client({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("Stopped the Vocanta service on 127.0.0.1:" + std::to_string(port_) +
                             " (process " + std::to_string(pid) + ")"),
            std::string::npos)
      << stopped.err;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        // A process that has exited still answers kill(pid, 0) until its parent has collected it,
        // so any exited child of this process is reaped first. This takes the status of whichever
        // child it meets; a ClientRun or ServiceProcess running at this point could lose its own.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return ::kill(pid, 0) != 0;
      },
      seconds(5)));
  Result none = client({"stop"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("nothing to stop"), std::string::npos) << none.err;
  // A service it did not start is left alone.
  startService();
  Result other = client({"stop"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("was not started by vocanta"), std::string::npos) << other.err;
  // The refused stop must have had no effect, so the service still has to answer a client that may
  // not start another.
  EXPECT_EQ(client({"--no-start", "status"}).status, 0);
}

TEST_F(ClientTest, WhatTheServiceKeepsIsTheUsersToChoose) {
  startService();
  Result empty = client({"notes"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.out.find("No notes yet"), std::string::npos) << empty.out;

  const fs::path input = copyOf("voice.wav", "talk.wav");
  const std::vector<std::string> txt = {"transcribe", "--model", "turbo", "-f", "txt"};
  // Puts the extra options between the common ones and the input, so that the calls below differ
  // only in what they are about.
  auto transcribe = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = txt;
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.push_back(input.string());
    return client(arguments);
  };
  ASSERT_EQ(transcribe({}).status, 0);
  // From the second run on --overwrite is needed, because talk.txt exists and was not written by
  // the run at hand. It concerns the file alone: the finished note is still reused.
  Result again = transcribe({"--overwrite"});
  EXPECT_NE(again.err.find("was transcribed before"), std::string::npos) << again.err;
  EXPECT_EQ(notes().size(), 1u);
  // --force, and another language, are new work.
  Result forced = transcribe({"--overwrite", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.err.find("was transcribed before"), std::string::npos) << forced.err;
  EXPECT_EQ(notes().size(), 2u);
  Result english = transcribe({"--overwrite", "--language", "en"});
  EXPECT_EQ(english.err.find("was transcribed before"), std::string::npos) << english.err;
  EXPECT_EQ(notes().size(), 3u);
  // The language belongs to what a finished note is matched by, so English made a third note
  // above, and asking for English again finds that note instead of making a fourth.
  Result englishAgain = transcribe({"--overwrite", "--language", "en"});
  EXPECT_NE(englishAgain.err.find("was transcribed before"), std::string::npos);

  Result listed = client({"notes"});
  EXPECT_EQ(listed.out.rfind("NOTE ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("STATUS"), std::string::npos) << listed.out;

  // Notes named by the start of their id, or as the latest.
  const json items = notes();
  // Worked out from the creation times, so that the checks below do not depend on the order in
  // which the service lists its notes.
  std::string newest;
  double newestTime = -1;
  for (const auto& item : items) {
    if (item["created_at"].get<double>() > newestTime) {
      newestTime = item["created_at"];
      newest = item["id"];
    }
  }
  Result latest = client({"export", "latest", "-f", "txt"});
  EXPECT_EQ(latest.status, 0) << latest.err;
  // The last run wrote talk.txt from the newest note, so exporting the latest one must give the
  // same text.
  EXPECT_EQ(latest.out, readFile(work / "talk.txt"));
  Result byPrefix = client({"export", newest.substr(0, 8), "-f", "json"});
  EXPECT_EQ(byPrefix.status, 0) << byPrefix.err;
  EXPECT_EQ(json::parse(byPrefix.out), note(newest)["transcript"]);

  // Two drafts whose ids begin alike, which then fail (as an interrupted service leaves them).
  std::string token = service->pair();
  const std::vector<std::string> drafts = {"abcdef00-0000-4000-8000-000000000001",
                                           "abcdef00-0000-4000-8000-000000000002"};
  // Made directly at the service so that the ids can be chosen: they agree in the first eight
  // characters and differ only in the last, which makes abcdef00 a prefix of both.
  for (const auto& id : drafts) {
    ASSERT_EQ(testing::pairedExchange(port_, token, "POST", "/v1/notes",
                                      json{{"id", id}, {"title", "draft"}, {"parts", 1}}.dump())
                  .status,
              201);
  }
  Result ambiguous = client({"delete", "abcdef00"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_NE(ambiguous.err.find("abcdef00 begins the ids of 2 notes"), std::string::npos)
      << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(drafts[1]), std::string::npos) << ambiguous.err;
  const uint16_t port = port_;
  service.reset();
  // The stored status is changed while the service is stopped; the restart then finds two failed
  // notes beside the three finished ones.
  for (const auto& id : drafts) {
    const fs::path file = root.path() / id / "note.json";
    json stored = json::parse(readFile(file));
    stored["status"] = "failed";
    stored["error"] = "broken";
    std::ofstream(file, std::ios::trunc) << stored.dump();
  }
  startService(port);
  Result failed = client({"delete", "--failed"});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_NE(failed.err.find("Deleting 2 failed notes:\n  abcdef00-"), std::string::npos)
      << failed.err;
  for (const auto& id : drafts) EXPECT_NE(failed.err.find(id), std::string::npos) << failed.err;
  // Only the two failed drafts are gone. The three transcribed notes remain, of which the next
  // command deletes one, this time by a prefix that is not shared.
  EXPECT_EQ(notes().size(), 3u);
  Result exact = client({"delete", newest.substr(0, 8)});
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(notes().size(), 2u);

  // --delete-after: the files stay, the note goes.
  const fs::path other = copyOf("voice.mp3", "walk.mp3");
  Result deleted = client({"transcribe", "-f", "txt", "--delete-after", other.string()});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_FALSE(readFile(work / "walk.txt").empty());
  EXPECT_EQ(notes().size(), 2u);
}

// The processes whose parent is this one.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Of the entries in /proc, those named by digits alone are processes; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    // The program's name stands in parentheses and may contain spaces and parentheses itself, so
    // the last closing one is looked for. From "42 (a) b) S 7" the text after it gives state S and
    // parent 7. A process that ended during the walk reads as empty and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

// While it lives, this process adopts the orphans of its descendants (a detached start, and
// whatever that starts in turn); at the end it stops and reaps every child it has.
class AdoptedProcesses {
 public:
  // Orphans normally pass to the init process, where waitpid could not reach them. As a subreaper
  // this process becomes their parent, so a service whose starting client has exited can still be
  // listed and reaped here.
  AdoptedProcesses() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptedProcesses() {
    // Children are first asked to end. While they do, their own children can arrive here as
    // orphans, so the wait reads the list anew each time. What is left after 20 seconds is killed.
    for (pid_t child : childProcesses()) ::kill(child, SIGTERM);
    testing::waitUntil(
        [] {
          while (::waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return childProcesses().empty();
        },
        seconds(20));
    for (pid_t child : childProcesses()) ::kill(child, SIGKILL);
    // Blocks for each remaining child and ends when waitpid reports that there is none, so nothing
    // is still running when the adoption is switched off.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_F(ClientTest, ServiceStartedWithADisplayRunsInPlaceAndInstallsNothing) {
  // A wrong installation would land in /opt: inside the test network's mount namespace /opt is
  // an empty folder of this test's own; elsewhere only a user who cannot write /opt runs this.
  const bool ownMounts = media::testing::testNetworkProblem().empty();
  if (!ownMounts && ::access("/opt", W_OK) == 0) {
    GTEST_SKIP() << "/opt is writable and no mount namespace of the test's own keeps it apart: "
                 << media::testing::testNetworkProblem();
  }
  if (ownMounts) {
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  }
  // Detaches the mount wherever the test leaves. MNT_DETACH takes it out of the folder tree even
  // if something still has a file open below it.
  struct Unmount {
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2("/opt", MNT_DETACH);
    }
  } unmount{ownMounts};
  // The listings before and after are compared, rather than /opt being required to be empty,
  // because without a mount of the test's own it shows what the machine has installed.
  auto optListing = [] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/opt", ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> optBefore = optListing();
  // Declared after the unmount guard and therefore destroyed before it: the processes the client
  // left behind have ended before /opt is given back.
  AdoptedProcesses adopted;

  // An application folder unpacked somewhere else than /opt or ~/Applications.
  TempDir place;
  const fs::path app = place / "Vocanta Local Transcription.app";
  // A full copy with links and modes kept, so that the program runs from a folder that is neither
  // of the installation places and that the test may leave traces in.
  shell("cp -a " + testing::shellQuote(std::getenv("VOCANTA_TEST_APP_DIR")) + " " +
        testing::shellQuote(app.string()));
  const fs::path home = place / "home";
  fs::create_directories(home);
  fs::create_directories(place / "run");
  port_ = testing::freePort();
  auto environment = clientEnvironment();
  // A display that is named but has no server: the start is still taken for one with a
  // desktop, and the normal mode runs without its tray.
  environment["DISPLAY"] = ":4093";
  // The home and the folders derived from it lie inside `place`, so an installation into
  // ~/Applications would show up there and not in the home of the user running the tests.
  environment["HOME"] = home.string();
  environment["XDG_DATA_HOME"] = (home / "data").string();
  environment["XDG_RUNTIME_DIR"] = (place / "run").string();

  ClientRun run({"notes", "--json"}, environment, work / "out",
                app / "Contents" / "MacOS" / "vocanta");
  ASSERT_EQ(run.wait(), 0) << run.err;
  EXPECT_EQ(json::parse(run.out), json::array()) << "paired: the normal mode";
  std::smatch found;
  ASSERT_TRUE(std::regex_search(run.err, found, std::regex("\\(process ([0-9]+),"))) << run.err;
  const pid_t pid = std::stoi(found[1]);
  std::error_code ec;
  // This link in /proc names the binary the process is running, which tells the unpacked copy from
  // an installed one. If it cannot be read the path is empty and the comparison fails.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec),
            app / "Contents" / "MacOS" / "VocantaLocal")
      << "the started service still serves from the folder it was started in";
  EXPECT_EQ(optListing(), optBefore) << "nothing installed into /opt";
  EXPECT_FALSE(fs::exists(home / "Applications")) << "nothing installed into ~/Applications";
}

TEST_F(ClientTest, LinkTranscribedThroughTheServicesImport) {
  REQUIRE_TEST_NETWORK();
  media::testing::FakeMediaHost host;
  media::testing::FakeMediaHost::Reply reply;
  reply.body = readFile(media_->path() / "voice.mp3");
  reply.headers = {{"Content-Type", "audio/mpeg"}};
  // A slow server: the client follows the note while it is being fetched.
  reply.delay = std::chrono::milliseconds(1500);
  host.set("/talk.mp3", reply);
  startService();
  Result result = client(
      {"transcribe", "--model", "turbo", "-f", "srt", "http://media.vocanta-test.net/talk.mp3"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("Fetching http://media.vocanta-test.net/talk.mp3"), std::string::npos)
      << result.err;
  // A link has no folder of its own, so its subtitles are found in the client's working directory,
  // named after the last part of the link.
  EXPECT_FALSE(demuxedCues(work / "out" / "talk.srt").empty());

  Result refused = client({"transcribe", "http://private.vocanta-test.net/talk.mp3"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(
                "Use a public media source; addresses of the local network are not media links."),
            std::string::npos)
      << refused.err;
}

TEST_F(ClientTest, LinkTitlesAndPodcastEpisodes) {
  REQUIRE_TEST_NETWORK();
  media::testing::FakeMediaHost host;
  media::testing::FakeMediaHost::Reply audio;
  audio.body = readFile(media_->path() / "voice.mp3");
  audio.headers = {{"Content-Type", "audio/mpeg"}};
  for (const char* path : {"/talk.mp3", "/episodes/spring.mp3", "/episodes/summer.mp3"}) {
    host.set(path, audio);
  }
  // Listed oldest first.
  media::testing::FakeMediaHost::Reply feed;
  feed.headers = {{"Content-Type", "application/rss+xml"}};
  // The enclosure addresses are relative and have to be resolved against the feed's own. Because
  // the older episode comes first, `latest` must go by the publication date: taking the first item
  // would give Spring.
  feed.body =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>River Show</title>"
      "<item><title>Spring</title><pubDate>Mon, 02 Jun 2025 10:00:00 GMT</pubDate>"
      "<enclosure url=\"episodes/spring.mp3\" type=\"audio/mpeg\"/></item>"
      "<item><title>Summer</title><pubDate>Tue, 01 Jul 2025 08:00:00 GMT</pubDate>"
      "<enclosure url=\"episodes/summer.mp3\" type=\"audio/mpeg\"/></item></channel></rss>";
  host.set("/feed", feed);
  startService();
  const std::string site = "http://media.vocanta-test.net";
  const std::string feedLink = site + "/feed";
  const std::string talk = site + "/talk.mp3";
  // An episode is identified by the SHA-256 of its resolved audio address, in hex. The test works
  // it out for itself, so it also checks that the relative address was resolved correctly.
  auto episodeId = [&](const std::string& name) {
    return crypto::hexLower(crypto::sha256(site + "/episodes/" + name + ".mp3"));
  };
  // Fetches each note in full to look at its episode id; a note without one counts as having an
  // empty id. The answer is null when no note matches.
  auto noteOfEpisode = [&](const std::string& id) {
    for (const auto& item : notes()) {
      json full = note(item["id"]);
      if (full.value("episode_id", "") == id) return full;
    }
    return json();
  };

  // Without an episode the feed fails with its list; the other link is still done.
  Result unchosen = client({"transcribe", "--model", "turbo", "-f", "txt", feedLink, talk});
  EXPECT_EQ(unchosen.status, 1) << unchosen.err;
  EXPECT_NE(unchosen.err.find(feedLink +
                              " is a podcast feed (\"River Show\", 2 episodes); choose one with "
                              "--episode NUMBER (as listed), --episode ID or --episode latest:"),
            std::string::npos)
      << unchosen.err;
  // The numbers follow the order of the feed, so Summer is 2 although it is the newer one. The
  // same numbering is used with --episode 1 below, which must give Spring.
  EXPECT_NE(
      unchosen.err.find("\n  2  Summer (Tue, 01 Jul 2025 08:00:00 GMT)  id " + episodeId("summer")),
      std::string::npos)
      << unchosen.err;
  EXPECT_NE(unchosen.err.find("1 of 2 inputs transcribed; failed: " + feedLink + "."),
            std::string::npos)
      << unchosen.err;
  EXPECT_FALSE(readFile(work / "out" / "talk.txt").empty());
  EXPECT_EQ(notes().size(), 1u) << "nothing was made for the feed";

  // The newest episode under a title of its own, which the import does not replace.
  Result latest =
      client({"transcribe", "-f", "txt", "--episode", "latest", "--title", "River walk", feedLink});
  ASSERT_EQ(latest.status, 0) << latest.err;
  EXPECT_FALSE(readFile(work / "out" / "River walk.txt").empty());
  EXPECT_EQ(noteOfEpisode(episodeId("summer")).value("title", ""), "River walk");

  // By its number in the list, named as the feed names it.
  Result first = client({"transcribe", "-f", "txt", "--episode", "1", feedLink});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(readFile(work / "out" / "Spring.txt").empty());
  EXPECT_EQ(noteOfEpisode(episodeId("spring")).value("title", ""), "Spring");

  // A finished link renamed by a second run, without a second transcription; an episode means
  // nothing to a link that is no feed.
  Result renamed = client(
      {"transcribe", "-f", "txt", "--title", "Talk by the mill", "--episode", "latest", talk});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_NE(renamed.err.find(talk + " is not a podcast feed; --episode does not apply to it."),
            std::string::npos)
      << renamed.err;
  // The title names the output file as well as the note. The new file must hold the same text as
  // the one from the first run, because both come from one transcription.
  EXPECT_EQ(readFile(work / "out" / "Talk by the mill.txt"), readFile(work / "out" / "talk.txt"));
  const json items = notes();
  // One note each for the talk and the two episodes; renaming has not added a fourth.
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(std::count_if(items.begin(), items.end(),
                          [](const json& item) { return item["title"] == "Talk by the mill"; }),
            1);

  // An episode that is not in the feed (any more).
  Result gone = client({"transcribe", "--episode", std::string(64, 'e'), feedLink});
  // Sixty-four times the letter e has the length and the alphabet of a real id, so it gets past
  // the check of the option's form and fails only when it is looked up in the feed.
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("the feed has no episode with the id eeee"), std::string::npos)
      << gone.err;
  EXPECT_EQ(notes().size(), 3u);
}

TEST_F(ClientTest, InterruptStopsFollowingAndTheJobGoesOn) {
  startService();
  const fs::path input = copyOf("long.wav", "long.wav");
  auto run = start({"transcribe", "--model", "turbo", input.string()});
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  // The signal must wait until the transcription is under way. Sent earlier, it would interrupt
  // the upload, and there would be no job at the service to go on.
  while (run->err.find("Transcribing long.wav") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    run->pump(std::chrono::milliseconds(20));
  }
  run->signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT. ClientRun reports the same value for a program that
  // dies of the signal, so the message checked next is what shows that the client ended by its own
  // decision.
  EXPECT_EQ(run->wait(), 130);
  EXPECT_NE(run->err.find("Stopped following"), std::string::npos) << run->err;
  const json items = notes();
  ASSERT_EQ(items.size(), 1u);
  const std::string id = items[0]["id"];
  // Run again while the job runs: the client joins it and says so (unless the job ended in
  // the meantime).
  Result joined = client({"transcribe", "-f", "txt", input.string()});
  EXPECT_EQ(joined.status, 0) << joined.err;
  if (joined.err.find("was transcribed before") == std::string::npos) {
    EXPECT_TRUE(std::regex_search(
        joined.err, std::regex("Re-attached to the transcription of long\\.wav, which was "
                               "(queued|at [0-9]+%) already\\.")))
        << joined.err;
    EXPECT_NE(joined.err.find(" of audio in "), std::string::npos) << joined.err;
  }
  // The run above may have joined the job or found it finished. Either way the note must be
  // complete before the last run, which expects to find it done.
  ASSERT_TRUE(testing::waitUntil([&] { return note(id)["status"] == "succeeded"; }, seconds(120)));
  Result again = client({"transcribe", input.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("was transcribed before"), std::string::npos) << again.err;
}

TEST(ClientProgramTest, HelpAndVersionAndTheCopyInTheSignedApplicationFolder) {
  const fs::path bin(std::getenv("VOCANTA_TEST_BIN_DIR"));
  TempDir scratch;
  for (const std::string& arguments :
       {std::string("--help"), std::string("transcribe --help"), std::string("export --help")}) {
    SCOPED_TRACE(arguments);
    const fs::path out = scratch / "help.txt";
    // Started through the shell and not through ClientRun, since these calls need neither a
    // service nor the environment that points to one. The paths are quoted for the same shell.
    ASSERT_EQ(std::system(("'" + (bin / "vocanta").string() + "' " + arguments + " > '" +
                           out.string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(readFile(out).rfind("usage: vocanta", 0), 0u) << readFile(out);
  }
  shell("'" + (bin / "vocanta").string() + "' --version > '" + (scratch / "v").string() + "'");
  EXPECT_EQ(readFile(scratch / "v").rfind("vocanta ", 0), 0u);
  const fs::path app(std::getenv("VOCANTA_TEST_APP_DIR"));
  // The program in the application folder must be byte for byte the one from the build, so what
  // the other tests show about the build's client holds for the packaged copy too.
  EXPECT_EQ(readFile(app / "Contents" / "MacOS" / "vocanta"), readFile(bin / "vocanta"));
  // The check succeeds when bundle-sign exits with 0, which shell() asserts; its output is thrown
  // away.
  shell("'" + (bin / "bundle-sign").string() + "' verify '" + app.string() + "' > /dev/null");
}

}  // namespace
}  // namespace vocanta
