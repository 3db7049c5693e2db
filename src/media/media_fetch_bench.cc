// Media fetch and feed benchmark, inside the private test network:
//  - a direct download of a large file from the fake media host into a file, against the curl
//    command on the same file in the same run (throughput ratio), with the peak resident
//    memory after a small and after the large download;
//  - parsing a 4 MiB feed with 200 episodes.
// Usage: media_fetch_bench [MiB (default 512)] [rounds (default 3)]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/media_fetch.h"
#include "media/podcast_feed.h"
#include "media/testing/fake_media_host.h"
#include "media/testing/net_namespace.h"
#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

using vocanta::MediaFetch;
using vocanta::media::testing::FakeMediaHost;
using vocanta::MediaLinks::url;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double fetchSeconds(const std::string& path, const std::filesystem::path& file) {
  MediaFetch::Request request;
  request.maximum = 1LL << 40;
  request.file = file;
  request.progress = [](double) {};
  const Clock::time_point start = Clock::now();
  MediaFetch::get(url(std::string("http://media.vocanta-test.net") + path), request);
  return seconds(start);
}

double curlSeconds(const std::string& path, const std::filesystem::path& file) {
  const std::string command =
      "curl -s -o '" + file.string() + "' http://media.vocanta-test.net" + path;
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return seconds(start);
}

std::string feedText() {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>"
      "<title>Bench</title>";
  const std::string description(20000, 'd');
  for (int i = 0; i < 200; ++i) {
    text += "<item><title>Episode " + std::to_string(i) +
            "</title><pubDate>Mon, 02 Jun 2025 10:00:00 +0000</pubDate><description>" +
            description + "</description><enclosure url=\"https://cdn.example.com/shows/" +
            std::to_string(i) + ".mp3\" type=\"audio/mpeg\"/></item>";
  }
  text += "</channel></rss>";
  return text;
}

}  // namespace

constexpr const char* kUsage =
    "usage: media_fetch_bench [MIB [ROUNDS]]\n"
    "Downloads a MIB-mebibyte file (default 512) from a fake media host ROUNDS times (default 3)\n"
    "with the service's fetcher and with the curl command, and reports both throughputs, the\n"
    "fetcher's peak resident memory, and the parse time of a 4 MiB feed of 200 episodes.\n"
    "Runs inside a network and mount namespace of its own (needs root).\n";

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  vocanta::media::testing::enterTestNetwork();
  if (!vocanta::media::testing::testNetworkProblem().empty()) {
    std::printf("skipped: no private test network (%s)\n",
                vocanta::media::testing::testNetworkProblem().c_str());
    return 0;
  }
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  FakeMediaHost host;
  FakeMediaHost::Reply small;
  small.generatedBytes = 64LL << 20;
  host.set("/small.mp3", small);
  FakeMediaHost::Reply big;
  big.generatedBytes = mib << 20;
  host.set("/big.mp3", big);
  vocanta::testing::TempDir folder;
  const std::filesystem::path file = folder.path() / "source.partial";

  fetchSeconds("/small.mp3", file);
  const long afterSmall = peakResidentKiB();
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(fetchSeconds("/big.mp3", file));
    theirs.push_back(curlSeconds("/big.mp3", file));
  }
  const long afterBig = peakResidentKiB();
  const double bytes = static_cast<double>(mib << 20);
  std::printf(
      "download %lld MiB, %d rounds (medians): fetch %.0f MiB/s, curl %.0f MiB/s, "
      "ratio %.2f\n",
      static_cast<long long>(mib), rounds, bytes / median(ours) / 1048576,
      bytes / median(theirs) / 1048576, median(theirs) / median(ours));
  std::printf("peak resident memory: %ld KiB after 64 MiB, %ld KiB after %lld MiB\n", afterSmall,
              afterBig, static_cast<long long>(mib));

  const std::string feed = feedText();
  std::vector<double> parses;
  for (int i = 0; i < 20; ++i) {
    vocanta::PodcastFeed reader(url("https://feeds.example.com/show.xml"));
    const Clock::time_point start = Clock::now();
    bool ok = reader.parse(feed);
    parses.push_back(seconds(start));
    if (!ok || reader.episodes().size() != 200) {
      std::fprintf(stderr, "feed parse failed\n");
      return 1;
    }
  }
  std::printf("feed parse: %.2f MiB, 200 episodes, median %.2f ms\n",
              static_cast<double>(feed.size()) / 1048576, median(parses) * 1000);
  return 0;
}
