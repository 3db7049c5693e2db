#include "testing/speech_unit.h"

#include <stdexcept>
#include <string>

#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta::testing {

void writeSpeechUnit(const std::filesystem::path& file) {
  TempDir scratch;
  const std::string voice = shellQuote((scratch / "voice.wav").string());
  const std::string commands[] = {
      "espeak-ng -w " + voice +
          " 'The river runs along the old town and past the mill. In spring the water rises and "
          "the meadows turn green. Children walk to school over the stone bridge every morning, "
          "and the baker opens his shop before the sun comes up.'",
      "ffmpeg -nostdin -loglevel error -y -i " + voice +
          " -f lavfi -i anullsrc=r=22050:cl=mono:d=2 -f lavfi -i "
          "sine=frequency=440:sample_rate=22050:duration=0.5 -filter_complex "
          "'[0][1][2]concat=n=3:v=0:a=1' " +
          shellQuote(file.string()),
  };
  for (const std::string& command : commands) {
    if (run(command) != 0) throw std::runtime_error("failed: " + command);
  }
}

}  // namespace vocanta::testing
