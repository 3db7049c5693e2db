/*
 * Makes WAV files by running espeak-ng and ffmpeg through the shell. The benchmark unit first has
 * its paragraph spoken into a scratch folder, then joins that voice with generated silence and a
 * tone.
 */
#include "testing/speech_unit.h"

#include <stdexcept>
#include <string>

#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta::testing {

void speak(const std::filesystem::path& file, const std::string& text) {
  TempDir runtime;
  std::string command = "XDG_RUNTIME_DIR=";
  command += shellQuote(runtime.path().string());
  command += " espeak-ng -w ";
  command += shellQuote(file.string());
  command += ' ';
  // Quoted like the paths, so apostrophes and other shell characters in the text reach espeak-ng
  // unchanged.
  command += shellQuote(text);
  if (run(command) != 0) throw std::runtime_error("failed: " + command);
}

void writeSpeechUnit(const std::filesystem::path& file) {
  TempDir scratch;
  speak(scratch / "voice.wav",
        "The river runs along the old town and past the mill. In spring the water rises and the "
        "meadows turn green. Children walk to school over the stone bridge every morning, and the "
        "baker opens his shop before the sun comes up.");
  // Inputs count from 0 in the order given: voice, silence, tone. The filter joins these 3, and
  // both generated ones use the voice's rate of 22050.
  const std::string command = "ffmpeg -nostdin -loglevel error -y -i " +
                              shellQuote((scratch / "voice.wav").string()) +
                              " -f lavfi -i anullsrc=r=22050:cl=mono:d=2 -f lavfi -i "
                              "sine=frequency=440:sample_rate=22050:duration=0.5 -filter_complex "
                              "'[0][1][2]concat=n=3:v=0:a=1' " +
                              shellQuote(file.string());
  if (run(command) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace vocanta::testing
