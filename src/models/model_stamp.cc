#include "models/model_stamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/local_failure.h"
#include "models/model_messages.h"
#include "platform/os/files.h"

namespace vocanta::models {

ModelStamp modelStamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw os::systemError(errno, "stat " + path.string());
  if (!S_ISREG(st.st_mode)) throw LocalFailure(422, kModelFileUnreadable);
  return ModelStamp{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace vocanta::models
