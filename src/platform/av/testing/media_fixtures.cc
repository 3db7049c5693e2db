#include "platform/av/testing/media_fixtures.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace vocanta::av::testing {

void ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ);
  ASSERT_EQ(spawned, 0) << "cannot start ffmpeg";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string line;
  for (auto& a : all) line += a + " ";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg failed: " << line;
}

void makeAudio(const std::filesystem::path& path, const std::string& audio,
               const std::vector<std::string>& codec) {
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", audio};
  arguments.insert(arguments.end(), codec.begin(), codec.end());
  arguments.push_back(path.string());
  ffmpeg(arguments);
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readPrefix(const std::filesystem::path& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace vocanta::av::testing
