#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "client/client_files.h"
#include "client/progress.h"
#include "client/session.h"

namespace vocanta::client {

// The most the service takes in one chunk.
inline constexpr int64_t kChunkBytes = 2 * 1024 * 1024;

struct UploadResult {
  int64_t resumedAt = 0;  // the acknowledged offset the upload started from
  int64_t bytesSent = 0;  // chunk bytes sent in this run
};

// Uploads `file` as part 0 of the note in `record`, in chunks of kChunkBytes at offsets that
// are multiples of it, starting at the offset the service acknowledged before
// (`record.acknowledged`); the last chunk marks the part complete. After every acknowledged
// chunk the record is saved under `key`, so an interrupted upload resumes there. When the
// service holds other bytes than the record says, the upload starts again at 0 once (chunks
// the service holds are checked by it against their checksum and not stored twice).
// Throws Refusal, ClientFailure, or the transport errors.
UploadResult uploadFile(Session& session, ProgressLine& progress, const std::filesystem::path& file,
                        const std::string& key, InputRecord& record);

}  // namespace vocanta::client
