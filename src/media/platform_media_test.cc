// The downloader run with a stand-in program that speaks the downloader's output protocol:
// the command line, the environment, the log protocol, exit codes, the deadline, the size and
// output limits, the result file rules and termination when the service quits.
#include "media/platform_media.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/local_failure.h"
#include "media/downloader_files.h"
#include "testing/expect_failure.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;

// The stand-in downloader: its behaviour is chosen by the link's query.
constexpr const char* kStandIn = R"(#!/bin/sh
for last; do :; done
prev=""
for a; do if [ "$prev" = "--output" ]; then out="$a"; fi; prev="$a"; done
dir=$(dirname "$out")
echo $$ > "$dir/pid"
tr '\0' '\n' < /proc/$$/environ > "$dir/environment"
pwd > "$dir/cwd"
case "$last" in
  *ok*)
    printf 'QUENLO_TITLE:  First  \nQUENLO_TITLE:  My Talk  \n'
    printf 'QUENLO:50:1'; sleep 0.4; printf '00\n'
    echo "QUENLO:7:NA"; echo "QUENLO:7:0"; echo "QUENLO:100:100"; echo "noise line"
    printf 'm4a audio' > "$dir/source.m4a"
    echo "QUENLO_FILE:$dir/source.m4a"; exit 0;;
  *fail*) echo "ERROR: private video" >&2; exit 3;;
  *sleep*) touch "$dir/started"; sleep 600;;
  *stubborn*) trap '' TERM; touch "$dir/started"; while :; do sleep 1; done;;
  *big*) truncate -s 1100M "$dir/source.m4a.part"; sleep 600;;
  *chatty*) head -c 3000000 /dev/zero | tr '\0' 'a'; sleep 600;;
  *webm*) printf x > "$dir/source.webm"; exit 0;;
  *both*) printf x > "$dir/source.m4a"; printf x > "$dir/source.mp4"; exit 0;;
esac
)";

using vocanta::testing::failureOf;

class PlatformMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources.path() / "media");
    std::ofstream(MediaLinks::downloaderProgram(resources.path())) << kStandIn;
    fs::permissions(MediaLinks::downloaderProgram(resources.path()), fs::perms::owner_all);
    folder = work.path() / "media-import";
    fs::create_directories(folder);
  }
  MediaLinks::PlatformDownload run(const std::string& query,
                                   MediaLinks::PlatformLimits limits = {}) {
    return MediaLinks::platformMedia(
        MediaLinks::url("https://www.youtube.com/watch?v=" + query), folder, resources.path(),
        [&](double value) { reports.push_back(value); }, {}, limits);
  }
  pid_t standInPid() {
    std::ifstream in(folder / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Whether the stand-in process is gone (reaped, so no longer known to the system).
  bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0; }

  testing::TempDir resources;
  testing::TempDir work;
  fs::path folder;
  std::vector<double> reports;
};

TEST(PlatformArgumentsTest, CommandLine) {
  MediaUrl link = MediaLinks::url("https://www.ted.com/talks/a_talk");
  std::vector<std::string> arguments =
      MediaLinks::platformArguments(link, "/data/note/media-import", "/app/Contents/Resources");
  ASSERT_EQ(arguments.size(), 37u);
  EXPECT_EQ(arguments[0], "--ignore-config");
  EXPECT_EQ(arguments[14], "1073741824");
  EXPECT_EQ(arguments[16], "!is_live & duration <= 7200");
  EXPECT_EQ(arguments[19], "quickjs:/app/Contents/Resources/media/qjs");
  EXPECT_EQ(arguments[27],
            "download:QUENLO:%(progress.downloaded_bytes)s:%(progress.total_bytes,"
            "progress.total_bytes_estimate)s");
  EXPECT_EQ(arguments[34], "/data/note/media-import/source.%(ext)s");
  EXPECT_EQ(arguments[35], "--");
  EXPECT_EQ(arguments[36], "https://www.ted.com/talks/a_talk");
  EXPECT_EQ(failureOf([] {
              MediaLinks::platformArguments(MediaLinks::url("https://media.example.com/a"), "/f",
                                            "/r");
            }),
            "422 不支持这个视频平台，请使用音视频直链或文件。");
}

TEST(DownloaderLogTest, LinesTitlesAndProgress) {
  DownloaderLog log;
  EXPECT_TRUE(log.consume("QUENLO_TITLE:  A  \nQUENLO:5").empty());
  EXPECT_EQ(log.title(), "A");
  EXPECT_EQ(log.consume("0:100\n"), std::vector<double>{0.5});
  EXPECT_EQ(log.consume("QUENLO:100:100\nQUENLO:1:NA\nQUENLO:1:0\nQUENLO::1:2\n"),
            (std::vector<double>{0.99, 0.5}));
  log.consume("QUENLO_TITLE: B\xE4\n");
  EXPECT_EQ(log.title(), "B\xEF\xBF\xBD");
  DownloaderLog chatty;
  chatty.consume(std::string(DownloaderLog::kMaxBytes, 'a'));
  EXPECT_EQ(failureOf([&] { chatty.consume("b"); }), "422 媒体来源返回的信息过多，请改用文件。");
}

TEST_F(PlatformMediaTest, SuccessfulRunReportsTitleProgressAndTheFile) {
  MediaLinks::PlatformDownload download = run("ok");
  EXPECT_EQ(download.file, folder / "source.m4a");
  EXPECT_EQ(download.title, "My Talk");
  EXPECT_EQ(reports, (std::vector<double>{0.5, 0.99}));
  EXPECT_FALSE(fs::exists(folder / "media.log"));
  EXPECT_TRUE(gone(standInPid()));
  std::ifstream environment(folder / "environment");
  std::vector<std::string> variables;
  for (std::string line; std::getline(environment, line);) {
    if (!line.empty()) variables.push_back(line);
  }
  std::sort(variables.begin(), variables.end());
  EXPECT_EQ(variables, (std::vector<std::string>{"HOME=" + folder.string(), "LANG=en_US.UTF-8",
                                                 "PATH=/usr/bin:/bin", "PYTHONNOUSERSITE=1",
                                                 "TMPDIR=" + folder.string()}));
  std::string cwd;
  std::getline(std::ifstream(folder / "cwd"), cwd);
  EXPECT_EQ(fs::path(cwd), folder);
}

TEST_F(PlatformMediaTest, FailuresEndTheProcessAndRemoveTheLog) {
  MediaLinks::PlatformLimits quick;
  quick.deadline = std::chrono::milliseconds(1500);
  const struct {
    const char* query;
    std::string failure;
  } cases[] = {
      {"fail",
       "422 暂时无法读取这个公开影片。来源可能需要登录、已失效或限制访问，请改用音视频文件。"},
      {"sleep", "422 媒体准备超时，请稍后重试。"},
      {"big", "413 媒体文件超过 1 GB 上限。"},
      {"chatty", "422 媒体来源返回的信息过多，请改用文件。"},
      {"webm", "422 此来源没有可在 Mac 播放的音轨，请改用音视频文件。"},
      {"both", "422 此来源没有可在 Mac 播放的音轨，请改用音视频文件。"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.query);
    fs::remove_all(folder);
    fs::create_directories(folder);
    EXPECT_EQ(failureOf([&] { run(row.query, quick); }), row.failure);
    EXPECT_FALSE(fs::exists(folder / "media.log"));
    EXPECT_TRUE(gone(standInPid()));
  }
}

TEST_F(PlatformMediaTest, MissingProgramFailsAtOnce) {
  fs::remove(MediaLinks::downloaderProgram(resources.path()));
  EXPECT_EQ(failureOf([&] { run("ok"); }), "412 请更新 Mac 本地组件，以使用媒体链接。");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(failureOf([&] {
              MediaLinks::platformMedia(MediaLinks::url("https://youtu.be/x"), folder, std::nullopt,
                                        {});
            }),
            "412 请更新 Mac 本地组件，以使用媒体链接。");
}

TEST_F(PlatformMediaTest, QuittingStopsARunningDownloader) {
  std::thread quit([&] {
    while (!fs::exists(folder / "started"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MediaProcesses::shared().stop();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { run("sleep"); }),
            "422 暂时无法读取这个公开影片。来源可能需要登录、已失效或限制访问，请改用音视频文件。");
  quit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_TRUE(gone(standInPid()));
}

TEST_F(PlatformMediaTest, QuittingKillsADownloaderThatIgnoresTheRequest) {
  std::thread quit([&] {
    while (!fs::exists(folder / "started"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MediaProcesses::shared().stop(std::chrono::milliseconds(500));
  });
  MediaLinks::PlatformLimits limits;
  limits.deadline = std::chrono::seconds(20);  // a run that outlives the quit ends here
  std::string failure = failureOf([&] { run("stubborn", limits); });
  quit.join();
  EXPECT_EQ(failure,
            "422 暂时无法读取这个公开影片。来源可能需要登录、已失效或限制访问，请改用音视频文件。");
  EXPECT_TRUE(gone(standInPid()));
}

TEST_F(PlatformMediaTest, CancellationStopsTheRun) {
  std::stop_source stop;
  std::thread cancel([&] {
    while (!fs::exists(folder / "started"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  EXPECT_THROW(MediaLinks::platformMedia(MediaLinks::url("https://youtu.be/sleep"), folder,
                                         resources.path(), {}, stop.get_token()),
               MediaCancelled);
  cancel.join();
  EXPECT_TRUE(gone(standInPid()));
}

}  // namespace
}  // namespace vocanta
