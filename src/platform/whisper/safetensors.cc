#include "platform/whisper/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/whisper/config.h"
#include "platform/whisper/half.h"

namespace vocanta::whisper {
namespace {

// A header larger than this is not a checkpoint header (the published ones are 19 to 69 KB),
// and one nested deeper is not one either: tensor entries are objects holding a shape list
// inside the header's object. Both are checked on the bytes before a document is built.
constexpr uint64_t kMaxHeaderBytes = 16u << 20;
constexpr int kMaxHeaderDepth = 4;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("bad weights file " + path.string() + ": " + why);
}

DType parseDType(const std::filesystem::path& path, const std::string& name,
                 const std::string& text) {
  if (text == "F32") return DType::kF32;
  if (text == "F16") return DType::kF16;
  if (text == "BF16") return DType::kBF16;
  fail(path, "tensor " + name + " has unsupported dtype " + text);
}

}  // namespace

size_t dtypeSize(DType dtype) { return dtype == DType::kF32 ? 4 : 2; }

const char* dtypeName(DType dtype) {
  switch (dtype) {
    case DType::kF32:
      return "F32";
    case DType::kF16:
      return "F16";
    case DType::kBF16:
      return "BF16";
  }
  return "?";
}

int64_t TensorView::elements() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

void TensorView::toFloat(float* out) const {
  const auto count = static_cast<size_t>(elements());
  switch (dtype) {
    case DType::kF32:
      std::memcpy(out, data, count * 4);
      break;
    case DType::kF16:
      halfToFloat(data, out, count);
      break;
    case DType::kBF16:
      bfloat16ToFloat(data, out, count);
      break;
  }
}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile file;
  file.path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fail(path, std::strerror(error));
  }
  file.size_ = static_cast<size_t>(info.st_size);
  if (file.size_ < 8) {
    ::close(fd);
    fail(path, "truncated (no header length)");
  }
  void* mapping = mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) fail(path, std::strerror(error));
  file.mapping_ = mapping;

  const auto* base = static_cast<const std::byte*>(mapping);
  uint64_t headerBytes = 0;
  for (int i = 7; i >= 0; --i) headerBytes = headerBytes << 8 | static_cast<uint8_t>(base[i]);
  if (headerBytes > kMaxHeaderBytes) fail(path, "header length is implausible");
  if (headerBytes > file.size_ - 8) fail(path, "truncated (header runs past the end)");
  const size_t dataStart = 8 + headerBytes;
  const size_t dataBytes = file.size_ - dataStart;

  const std::string_view headerText(reinterpret_cast<const char*>(base + 8), headerBytes);
  if (jsonDepth(headerText) > kMaxHeaderDepth) fail(path, "header is nested too deeply");
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(reinterpret_cast<const char*>(base + 8),
                                   reinterpret_cast<const char*>(base + dataStart));
  } catch (const nlohmann::json::exception&) {
    fail(path, "header is not valid JSON");
  }
  if (!header.is_object()) fail(path, "header is not a JSON object");
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() ||
        !entry.contains("shape") || !entry["shape"].is_array() || !entry.contains("data_offsets") ||
        !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2) {
      fail(path, "tensor " + name + " has a malformed entry");
    }
    TensorView view;
    view.dtype = parseDType(path, name, entry["dtype"].get<std::string>());
    uint64_t count = 1;
    for (const auto& dim : entry["shape"]) {
      if (!dim.is_number_unsigned()) fail(path, "tensor " + name + " has a bad shape");
      const auto d = dim.get<uint64_t>();
      if (d != 0 && count > std::numeric_limits<uint32_t>::max() * 16ull / d) {
        fail(path, "tensor " + name + " is implausibly large");
      }
      count *= d;
      view.shape.push_back(static_cast<int64_t>(d));
    }
    const auto& offsets = entry["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
      fail(path, "tensor " + name + " has bad data offsets");
    }
    const auto begin = offsets[0].get<uint64_t>();
    const auto end = offsets[1].get<uint64_t>();
    if (begin > end || end > dataBytes) {
      fail(path, "tensor " + name + " lies outside the file (truncated?)");
    }
    if (end - begin != count * dtypeSize(view.dtype)) {
      fail(path, "tensor " + name + " size does not match its shape");
    }
    view.data = base + dataStart + begin;
    view.bytes = end - begin;
    file.tensors_.emplace(name, std::move(view));
  }
  return file;
}

SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept { *this = std::move(other); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    size_ = std::exchange(other.size_, 0);
    tensors_ = std::move(other.tensors_);
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() { release(); }

void SafetensorsFile::release() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
  mapping_ = nullptr;
  tensors_.clear();
}

void SafetensorsFile::release(const TensorView& view) const {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(view.data);
  const uintptr_t first = (begin + page - 1) / page * page;  // whole pages inside the tensor
  const uintptr_t last = (begin + view.bytes) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

const TensorView* SafetensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void writeSafetensors(const std::filesystem::path& path, const std::vector<NamedTensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  uint64_t offset = 0;
  for (const auto& t : tensors) {
    const uint64_t bytes = t.values.size() * dtypeSize(t.dtype);
    header[t.name] = {{"dtype", dtypeName(t.dtype)},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  while ((text.size() + 8) % 8 != 0) text.push_back(' ');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  uint64_t length = text.size();
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  out.write(prefix, 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::vector<char> buffer;
  for (const auto& t : tensors) {
    buffer.resize(t.values.size() * dtypeSize(t.dtype));
    for (size_t i = 0; i < t.values.size(); ++i) {
      if (t.dtype == DType::kF32) {
        std::memcpy(buffer.data() + 4 * i, &t.values[i], 4);
      } else {
        const uint16_t v =
            t.dtype == DType::kF16 ? floatToHalf(t.values[i]) : floatToBfloat16(t.values[i]);
        std::memcpy(buffer.data() + 2 * i, &v, 2);
      }
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vocanta::whisper
