#include "platform/hub/testing/fake_hub.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/sha1.h"
#include "platform/crypto/sha256.h"

namespace vocanta::hub::testing {

using vocanta::testing::FakeHttpServer;

namespace {

using nlohmann::json;

std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string sha256Hex(const std::string& content) {
  return crypto::hexLower(crypto::sha256(content));
}

// The id git gives the file's blob, which the hub lists for files that are not LFS files.
std::string gitBlobId(const std::string& content) {
  crypto::Sha1 hash;
  hash.update("blob " + std::to_string(content.size()) + std::string(1, '\0'));
  hash.update(content);
  return hash.finishHex();
}

}  // namespace

struct FakeHub::Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool fileBody = false;  // subject to cuts and stalls
};

FakeHub::FakeHub()
    : server_([this](const FakeHttpServer::Request& request, int fd) { serve(request, fd); },
              FakeHttpServer::Close::at_once) {
  hubPort_ = server_.listenOnLoopback();
  cdnPort_ = server_.listenOnLoopback();
  server_.start();
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stallWake_.notify_all();
  server_.stop();
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(hubPort_); }

void FakeHub::serve(const FakeHttpServer::Request& received, int fd) {
  Request request{received.target, received.headers, received.listener == kCdnListener};
  Response response;
  bool fail = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (failCount_ > 0) {
      --failCount_;
      fail = true;
      response.status = failStatus_;
      response.body = R"({"error":"injected failure"})";
    }
  }
  if (!fail) response = route(request);
  send(fd, response);
}

FakeHub::Response FakeHub::route(const Request& request) {
  std::lock_guard lock(mutex_);
  Response notFound{404, {}, R"({"error":"Repository not found"})", false};
  std::string target = request.target;
  std::string query;
  if (size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  auto findRevision = [&](const std::string& repo,
                          const std::string& revision) -> std::map<std::string, std::string>* {
    auto r = repos_.find(repo);
    if (r == repos_.end()) return nullptr;
    std::string commit = revision;
    if (auto b = branches_.find(repo + "@" + revision); b != branches_.end()) commit = b->second;
    auto v = r->second.find(commit);
    return v == r->second.end() ? nullptr : &v->second;
  };
  auto commitOf = [&](const std::string& repo, const std::string& revision) {
    auto b = branches_.find(repo + "@" + revision);
    return b == branches_.end() ? revision : b->second;
  };
  auto splitRepo = [](const std::string& rest, std::string& repo, std::string& tail) {
    // owner/name/<tail>
    size_t first = rest.find('/');
    size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
    if (second == std::string::npos) return false;
    repo = rest.substr(0, second);
    tail = rest.substr(second + 1);
    return true;
  };

  if (request.cdn) {
    // /cdn/{repo}/{revision}/{path}
    if (target.rfind("/cdn/", 0) != 0) return notFound;
    std::string repo, tail;
    if (!splitRepo(target.substr(5), repo, tail)) return notFound;
    size_t slash = tail.find('/');
    if (slash == std::string::npos) return notFound;
    auto* files = findRevision(repo, decode(tail.substr(0, slash)));
    if (!files) return notFound;
    auto file = files->find(decode(tail.substr(slash + 1)));
    if (file == files->end()) return notFound;
    return serveFile(request, file->second, true, corrupted_.count(file->first) > 0);
  }

  if (target.rfind("/api/models/", 0) == 0) {
    std::string repo, tail;
    if (!splitRepo(target.substr(12), repo, tail)) return notFound;
    bool tree = tail.rfind("tree/", 0) == 0;
    bool revisionForm = tail.rfind("revision/", 0) == 0;
    if (!tree && !revisionForm) return notFound;
    std::string revision = decode(tail.substr(tree ? 5 : 9));
    if (tree && !treeListing_) return Response{404, {}, R"({"error":"Not Found"})", false};
    auto* files = findRevision(repo, revision);
    if (!files) return Response{404, {}, R"({"error":"Revision Not Found"})", false};
    if (revisionForm) {
      json siblings = json::array();
      for (const auto& [path, content] : *files) siblings.push_back({{"rfilename", path}});
      json info = {{"id", repo}, {"sha", commitOf(repo, revision)}, {"siblings", siblings}};
      return Response{200, {{"Content-Type", "application/json"}}, info.dump(), false};
    }
    // The tree listing: directories and files in path order, paginated.
    json entries = json::array();
    std::set<std::string> folders;
    for (const auto& [path, content] : *files) {
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        if (folders.insert(path.substr(0, slash)).second) {
          entries.push_back({{"type", "directory"},
                             {"path", path.substr(0, slash)},
                             {"oid", "0000"},
                             {"size", 0}});
        }
      }
      const int64_t listedSize = static_cast<int64_t>(content.size()) + listedSizeDelta_;
      json entry = {
          {"type", "file"}, {"path", path}, {"size", listedSize}, {"oid", gitBlobId(content)}};
      if (content.size() >= largeFileThreshold_) {
        entry["lfs"] = {{"oid", sha256Hex(content)}, {"size", listedSize}, {"pointerSize", 134}};
      }
      entries.push_back(entry);
    }
    size_t cursor = 0;
    if (size_t at = query.find("cursor="); at != std::string::npos) {
      cursor = std::stoul(query.substr(at + 7));
    }
    json page = json::array();
    for (size_t i = cursor; i < entries.size() && i < cursor + treePageSize_; ++i) {
      page.push_back(entries[i]);
    }
    Response response{200, {{"Content-Type", "application/json"}}, page.dump(), false};
    if (cursor + treePageSize_ < entries.size()) {
      response.headers.push_back(
          {"Link", "<" + endpoint() + "/api/models/" + repo + "/tree/" + revision +
                       "?recursive=true&cursor=" + std::to_string(cursor + treePageSize_) +
                       ">; rel=\"next\""});
    }
    return response;
  }

  // /{repo}/resolve/{revision}/{path}
  std::string repo, tail;
  if (!splitRepo(target.substr(1), repo, tail) || tail.rfind("resolve/", 0) != 0) {
    return notFound;
  }
  tail = tail.substr(8);
  size_t slash = tail.find('/');
  if (slash == std::string::npos) return notFound;
  std::string revision = decode(tail.substr(0, slash));
  std::string path = decode(tail.substr(slash + 1));
  auto* files = findRevision(repo, revision);
  if (!files) return Response{404, {}, R"({"error":"Revision Not Found"})", false};
  auto file = files->find(path);
  if (file == files->end()) return Response{404, {}, R"({"error":"Entry not found"})", false};
  if (file->second.size() < largeFileThreshold_ || !cdnRedirects_) {
    return serveFile(request, file->second, file->second.size() >= largeFileThreshold_,
                     corrupted_.count(path) > 0);
  }
  std::string digest = sha256Hex(file->second);
  return Response{
      302,
      {{"Location", "http://127.0.0.1:" + std::to_string(cdnPort_) + "/cdn/" + repo + "/" +
                        commitOf(repo, revision) + "/" + path + "?signature=secret"},
       {"X-Linked-Size", std::to_string(file->second.size())},
       {"X-Linked-Etag", "\"" + digest + "\""},
       {"ETag", "\"" + digest + "\""}},
      "",
      false};
}

FakeHub::Response FakeHub::serveFile(const Request& request, const std::string& named, bool lfs,
                                     bool corrupt) {
  Response response;
  std::string etag = lfs ? sha256Hex(named) : gitBlobId(named);
  std::string content = named;
  if (corrupt && !content.empty()) content[content.size() / 2] ^= 0x20;
  response.headers.push_back({"ETag", "\"" + etag + "\""});
  response.headers.push_back({"Accept-Ranges", "bytes"});
  response.fileBody = true;
  auto range = request.headers.find("range");
  if (range != request.headers.end() && range->second.rfind("bytes=", 0) == 0) {
    size_t from = std::stoull(range->second.substr(6));
    if (from >= content.size()) {
      return Response{
          416, {{"Content-Range", "bytes */" + std::to_string(content.size())}}, "", false};
    }
    response.status = 206;
    response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(content.size() - 1) + "/" +
                                                     std::to_string(content.size())});
    response.body = content.substr(from);
    return response;
  }
  response.body = content;
  return response;
}

void FakeHub::send(int fd, const Response& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     FakeHttpServer::reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";

  int64_t limit = -1;
  bool stall = false;
  if (response.fileBody) {
    std::lock_guard lock(mutex_);
    const auto size = static_cast<int64_t>(response.body.size());
    if (cutAfter_ >= 0 && size > cutAfter_) {
      limit = cutAfter_;
      cutAfter_ = -1;
    } else if (stallAfter_ >= 0 && size > stallAfter_) {
      limit = stallAfter_;
      stallAfter_ = -1;
      stall = true;
    }
  }
  if (!FakeHttpServer::sendAll(fd, head)) return;
  std::string_view body = response.body;
  if (limit >= 0) body = body.substr(0, std::min<size_t>(body.size(), size_t(limit)));
  if (!FakeHttpServer::sendAll(fd, body)) return;
  if (response.fileBody) bodyBytesSent_ += body.size();
  if (stall) {
    std::unique_lock lock(mutex_);
    ++stalledNow_;
    stallWake_.wait(lock, [this] { return stopping_ || releaseStalls_; });
    --stalledNow_;
  }
}

void FakeHub::addFile(const std::string& repo, const std::string& revision, const std::string& path,
                      std::string content) {
  std::lock_guard lock(mutex_);
  repos_[repo][revision][path] = std::move(content);
}

void FakeHub::addFiles(const std::string& repo, const std::string& revision,
                       const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) addFile(repo, revision, path, content);
}

void FakeHub::setBranch(const std::string& repo, const std::string& branch,
                        const std::string& commit) {
  std::lock_guard lock(mutex_);
  branches_[repo + "@" + branch] = commit;
}

void FakeHub::corruptServedFile(const std::string& path, bool corrupt) {
  std::lock_guard lock(mutex_);
  if (corrupt) {
    corrupted_.insert(path);
  } else {
    corrupted_.erase(path);
  }
}

void FakeHub::setLargeFileThreshold(size_t bytes) {
  std::lock_guard lock(mutex_);
  largeFileThreshold_ = bytes;
}

void FakeHub::setTreePageSize(size_t entries) {
  std::lock_guard lock(mutex_);
  treePageSize_ = std::max<size_t>(1, entries);
}

void FakeHub::setCdnRedirects(bool enabled) {
  std::lock_guard lock(mutex_);
  cdnRedirects_ = enabled;
}

void FakeHub::setTreeListing(bool enabled) {
  std::lock_guard lock(mutex_);
  treeListing_ = enabled;
}

void FakeHub::setListedSizeDelta(int64_t delta) {
  std::lock_guard lock(mutex_);
  listedSizeDelta_ = delta;
}

void FakeHub::failNextRequests(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

void FakeHub::cutNextTransfer(size_t bytes) {
  std::lock_guard lock(mutex_);
  cutAfter_ = static_cast<int64_t>(bytes);
}

void FakeHub::stallNextTransfer(size_t bytes) {
  std::lock_guard lock(mutex_);
  stallAfter_ = static_cast<int64_t>(bytes);
  releaseStalls_ = false;
}

void FakeHub::releaseStalls() {
  {
    std::lock_guard lock(mutex_);
    releaseStalls_ = true;
  }
  stallWake_.notify_all();
}

bool FakeHub::stalled() const {
  std::lock_guard lock(mutex_);
  return stalledNow_ > 0;
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::map<std::string, std::string> makeTestCheckpoint(size_t weightBytes, uint32_t seed) {
  std::mt19937 random(seed);
  weightBytes &= ~size_t(1);  // whole F16 values
  std::string header =
      json{{"model.weight",
            {{"dtype", "F16"}, {"shape", {weightBytes / 2}}, {"data_offsets", {0, weightBytes}}}}}
          .dump();
  std::string weights(8, '\0');
  for (int i = 0; i < 8; ++i) weights[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  weights += header;
  for (size_t i = 0; i < weightBytes; ++i) weights += static_cast<char>(random() & 0xff);

  std::map<std::string, std::string> files;
  files["model.safetensors"] = std::move(weights);
  files["config.json"] = R"({"model_type":"whisper","d_model":64,"vocab_size":51866})";
  files["generation_config.json"] = R"({"max_length":448})";
  files["preprocessor_config.json"] = R"({"feature_size":128,"sampling_rate":16000})";
  files["added_tokens.json"] = R"({"<|endoftext|>":50257})";
  files["merges.txt"] = "#version: 0.2\nĠ t\n";
  files["normalizer.json"] = "{}";
  files["special_tokens_map.json"] = R"({"eos_token":"<|endoftext|>"})";
  files["tokenizer.json"] = R"({"version":"1.0","model":{"type":"BPE","vocab":{"a":0}},"seed":)" +
                            std::to_string(seed) + "}";
  files["tokenizer_config.json"] = R"({"tokenizer_class":"WhisperTokenizer"})";
  files["vocab.json"] = R"({"a":0})";
  files["pytorch_model.bin"] = std::string(2048, 'p');
  return files;
}

}  // namespace vocanta::hub::testing
