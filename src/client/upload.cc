#include "client/upload.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/os/file_reads.h"
#include "platform/os/files.h"

namespace vocanta::client {
namespace {

const char* kOffsetDiffers = "Local audio chunk offset differs; recording retained";

std::string readChunk(int fd, int64_t offset, int64_t size, const std::filesystem::path& file) {
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  try {
    got = os::readAt(fd, bytes.data(), bytes.size(), offset, file.string());
  } catch (const std::system_error& error) {
    throw ClientFailure(file.string() + ": " + error.code().message());
  }
  if (got < bytes.size()) {
    throw ClientFailure(file.string() + ": the file got shorter while uploading");
  }
  return bytes;
}

}  // namespace

UploadResult uploadFile(Session& session, ProgressLine& progress, const std::filesystem::path& file,
                        const std::string& key, InputRecord& record) {
  os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ClientFailure(file.string() + ": " + std::strerror(errno));
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
  int64_t offset = record.acknowledged;
  if (offset < 0 || offset >= size || offset % kChunkBytes != 0) offset = 0;

  UploadResult result;
  result.resumedAt = offset;
  const std::string name = file.filename().string();
  if (offset > 0) {
    progress.message("Resuming the upload of " + name + " at " + formatBytes(offset) + " of " +
                     formatBytes(size) + ".");
  }
  const std::string path = "/v1/notes/" + record.noteId + "/audio/0";
  const auto started = std::chrono::steady_clock::now();
  bool restarted = false;
  while (true) {
    if (interrupted()) {
      throw ClientFailure("Upload of " + name + " stopped at " + formatBytes(offset) +
                          "; run the same command again to resume it.");
    }
    const int64_t length = std::min(kChunkBytes, size - offset);
    const bool final = offset + length == size;
    std::string chunk = readChunk(fd.get(), offset, length, file);
    HttpAnswer answer = session.call("PUT", path, chunk,
                                     {{"X-Audio-Extension", record.extension},
                                      {"X-Audio-Offset", std::to_string(offset)},
                                      {"X-Audio-Final", final ? "1" : "0"}},
                                     "application/octet-stream");
    result.bytesSent += length;
    if (answer.status == 409 && errorMessage(answer) == kOffsetDiffers && !restarted) {
      restarted = true;
      offset = 0;
      continue;
    }
    if (answer.status != 200) throw Refusal(answer.status, errorMessage(answer));
    int64_t received = -1;
    try {
      received = nlohmann::json::parse(answer.body).at("received_bytes").get<int64_t>();
    } catch (const std::exception&) {
    }
    if (received != offset + length) {
      throw ClientFailure("The service acknowledged " + std::to_string(received) + " bytes of " +
                          name + " where " + std::to_string(offset + length) + " were sent.");
    }
    offset = received;
    record.acknowledged = offset;
    saveRecord(key, record);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string detail = formatBytes(offset) + " of " + formatBytes(size);
    if (seconds > 0.2) {
      detail += ", " + formatBytes(static_cast<int64_t>(result.bytesSent / seconds)) + "/s";
    }
    progress.show("Uploading " + name, detail, final,
                  size > 0 ? static_cast<double>(offset) / static_cast<double>(size) : -1);
    if (final) break;
  }
  progress.end();
  return result;
}

}  // namespace vocanta::client
