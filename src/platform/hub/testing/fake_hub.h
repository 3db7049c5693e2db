#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_server.h"

// A small model hub for tests: an HTTP/1.1 server on 127.0.0.1 with the hub's listing and
// file routes, serving repositories the test fills at pinned revisions. Large files are
// redirected from the hub's /resolve/ path to a second listener (another origin, like the
// hub's CDN). It can fail requests, cut a transfer half way and stall one.
//
//   GET /api/models/{repo}/tree/{revision}?recursive=true[&cursor=N]  paginated, Link header
//   GET /api/models/{repo}/revision/{revision}                         "siblings"
//   GET /{repo}/resolve/{revision}/{path}                              file or 302 to the CDN
namespace vocanta::hub::testing {

class FakeHub {
 public:
  struct Request {
    std::string target;                          // path and query as received
    std::map<std::string, std::string> headers;  // lower-case names
    bool cdn = false;                            // received by the second listener
  };

  // Starts both listeners on free ports of 127.0.0.1.
  FakeHub();
  // Stops listening, releases stalls, closes open connections, joins every thread.
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:PORT", the value for HF_ENDPOINT.
  std::string endpoint() const;

  void addFile(const std::string& repo, const std::string& revision, const std::string& path,
               std::string content);
  void addFiles(const std::string& repo, const std::string& revision,
                const std::map<std::string, std::string>& files);

  // Makes `branch` name `commit` of the repository: the revision document gives the commit as
  // "sha", and listings and files at the branch are the commit's.
  void setBranch(const std::string& repo, const std::string& branch, const std::string& commit);
  // Serves `path` (of any repository) with one byte changed while listings and headers still
  // name the real contents, as a broken cache or transfer would.
  void corruptServedFile(const std::string& path, bool corrupt = true);

  // Files of at least this many bytes are listed as LFS files and fetched through the CDN
  // listener (default 1024).
  void setLargeFileThreshold(size_t bytes);
  // Entries per page of the tree listing (default 3, so pagination is exercised).
  void setTreePageSize(size_t entries);
  // When off, large files are answered on the hub's /resolve/ path itself, with their SHA-256
  // as ETag and no X-Linked-* headers, as a caching hub in front of the CDN does (default on).
  void setCdnRedirects(bool enabled);
  // When off, the tree listing answers 404 and clients must use the revision document.
  void setTreeListing(bool enabled);
  // Adds `delta` to every size the listings announce (to test size verification).
  void setListedSizeDelta(int64_t delta);
  // The next `count` requests, of any kind, answer `status`.
  void failNextRequests(int count, int status = 500);
  // The next file body longer than `bytes` stops after `bytes` bytes and the connection is
  // closed.
  void cutNextTransfer(size_t bytes);
  // The next file body longer than `bytes` stops after `bytes` bytes and the connection stays
  // open, silent, until releaseStalls() or destruction.
  void stallNextTransfer(size_t bytes);
  void releaseStalls();
  // Whether a transfer is stalled right now.
  bool stalled() const;

  std::vector<Request> requests() const;
  // Bytes of file content sent so far (all transfers).
  uint64_t bodyBytesSent() const { return bodyBytesSent_; }

 private:
  static constexpr size_t kCdnListener = 1;  // listeners: the hub's, then the CDN's
  struct Response;
  void serve(const vocanta::testing::FakeHttpServer::Request& received, int fd);
  Response route(const Request& request);
  Response serveFile(const Request& request, const std::string& named, bool lfs, bool corrupt);
  void send(int fd, const Response& response);

  uint16_t hubPort_ = 0;
  uint16_t cdnPort_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stallWake_;
  bool stopping_ = false;
  bool releaseStalls_ = false;
  int stalledNow_ = 0;
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> repos_;
  std::map<std::string, std::string> branches_;  // "repo@branch" to commit
  std::set<std::string> corrupted_;
  size_t largeFileThreshold_ = 1024;
  size_t treePageSize_ = 3;
  bool treeListing_ = true;
  bool cdnRedirects_ = true;
  int64_t listedSizeDelta_ = 0;
  int failCount_ = 0;
  int failStatus_ = 500;
  int64_t cutAfter_ = -1;
  int64_t stallAfter_ = -1;
  std::vector<Request> requests_;
  std::atomic<uint64_t> bodyBytesSent_{0};
  // Last: its threads call serve, so it stops before the members above go.
  vocanta::testing::FakeHttpServer server_;
};

// Files of a small generated Whisper-style checkpoint: the configuration files, the ten
// tokenizer files, a "model.safetensors" holding one F16 tensor of `weightBytes` bytes of
// seeded noise, and "pytorch_model.bin", which model downloads must not fetch.
std::map<std::string, std::string> makeTestCheckpoint(size_t weightBytes, uint32_t seed = 1);

}  // namespace vocanta::hub::testing
