#include "client/transcribe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/text.h"
#include "client/client_files.h"
#include "client/episodes.h"
#include "client/local_media.h"
#include "client/model_ready.h"
#include "client/upload.h"
#include "client/user_language.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"

namespace vocanta::client {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// The service's answers that mean "another job holds the slot": wait, then ask again.
const char* kTranscriptionBusy = "已有本地转录正在进行，请稍后重试。";
const char* kImportBusy = "本机已有内容正在处理，请稍后再试。";
// The recognizer is not (or no longer) ready.
constexpr long kNotReady = 412;

const std::set<std::string> kExtensions = {"wav", "mp3", "flac", "m4a", "mp4", "mov"};

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// At most `limit` code points of UTF-8 `text` (the service counts perceived characters, of
// which there are never more than code points).
std::string firstCodePoints(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) {
      return text.substr(0, i);
    }
  }
  return text;
}

// A file removed when it goes out of scope (when it was made).
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
};

// Text for a shell: in single quotes unless it needs none.
std::string shellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789._-/+") == std::string::npos) {
    return text;
  }
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An ffmpeg command line that cuts `path` into parts of the service's length at most, with a
// minute to spare, copying the audio as it is.
std::string splitCommand(const fs::path& path, int64_t longestSeconds) {
  const int64_t part = longestSeconds > 120 ? longestSeconds - 60 : longestSeconds;
  const std::string pattern =
      (path.parent_path() / (path.stem().string() + "-part%02d" + path.extension().string()))
          .string();
  return "ffmpeg -i " + shellWord(path.string()) + " -map 0:a -f segment -segment_time " +
         std::to_string(part) + " -reset_timestamps 1 -c copy " + shellWord(pattern);
}

class Transcriber {
 public:
  Transcriber(Session& session, ProgressLine& progress, const TranscribeOptions& options)
      : session_(session), progress_(progress), options_(options), outputs_(options.overwrite) {}

  // One input to its transcript files. Throws on failure.
  void run(const std::string& input) {
    started_ = std::chrono::steady_clock::now();
    followedWork_ = false;
    if (isLinkInput(input)) {
      runLink(input);
    } else {
      runFile(input);
    }
  }

 private:
  void runFile(const std::string& input) {
    const fs::path path(input);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      throw ClientFailure(input + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
      throw ClientFailure(input + ": is a folder; give the media files in it.");
    }
    if (!S_ISREG(info.st_mode)) throw ClientFailure(input + ": not a regular file.");
    if (::access(path.c_str(), R_OK) != 0) {
      throw ClientFailure(input + ": " + std::strerror(errno));
    }
    if (info.st_size == 0) throw ClientFailure(input + ": the file is empty.");
    std::string extension = lowerCase(path.extension().string());
    if (!extension.empty()) extension.erase(0, 1);
    // Read here first, so that what cannot work fails at once, before any upload.
    const std::optional<LocalMedia> media = probeLocalMedia(path);
    if (!media) {
      throw ClientFailure(input + ": not an audio or video file (FFmpeg reads no sound in it).");
    }
    const int64_t longest = maxAudioSeconds();
    if (media->seconds > static_cast<double>(longest)) {
      throw ClientFailure(input + ": " + formatDuration(media->seconds) +
                          " long, and the service takes recordings of at most " +
                          formatDuration(static_cast<double>(longest)) +
                          ". Split it into parts first, for example:\n  " +
                          splitCommand(path, longest));
    }
    const fs::path absolute = fs::absolute(path).lexically_normal();
    // Before anything is sent: the transcript files must be writable, and replace nothing.
    const std::vector<fs::path> targets = planTargets(absolute.parent_path(), absolute.stem());
    chooseModel();
    // A format the service does not take is sent as FLAC, converted here when it is sent.
    const bool converting = !kExtensions.count(extension);
    if (converting) extension = "flac";
    if (!converting) checkSize(input, info.st_size);
    const std::string key = fileInputKey(session_.http().port(), absolute);

    InputRecord record;
    if (auto stored = reusableRecord(key); stored && stored->extension == extension) {
      record = *stored;
    }
    if (record.noteId.empty()) record.noteId = lowerCase(crypto::randomUUID());
    record.extension = extension;
    record.model = model_;
    record.language = options_.language;
    const std::string title =
        firstCodePoints(text::printable(options_.title.value_or(path.filename().string())), 200);
    HttpAnswer created = session_.call(
        "POST", "/v1/notes",
        json{{"id", record.noteId}, {"title", title}, {"parts", 1}, {"language", options_.language}}
            .dump());
    if (created.status != 200 && created.status != 201) {
      throw Refusal(created.status, errorMessage(created));
    }
    // The model downloads and loads while the recording uploads.
    startPreparing();
    // A new note holds no bytes, whatever an old record says.
    if (created.status == 201) record.acknowledged = 0;
    saveRecord(key, record);
    json note = json::parse(created.body);

    const std::string status = note.value("status", "");
    const std::string name = path.filename().string();
    if (status == "succeeded") {
      progress_.message(name + " was transcribed before (note " + record.noteId + ").");
    } else {
      if (status == "draft" || status == "failed") {
        if (!note.value("extensions", json::object()).contains("0")) {
          TemporaryFile converted;
          fs::path upload = path;
          if (converting) {
            progress_.message("Converting " + name + " (" + media->codec +
                              " audio, which the service does not take) to FLAC for the upload.");
            converted.path =
                fs::temp_directory_path() / ("vocanta-" + crypto::randomUUID() + ".flac");
            convertToFlac(path, *media, converted.path);
            upload = converted.path;
            checkSize(input, static_cast<int64_t>(fs::file_size(upload)));
          }
          UploadResult sent = uploadFile(session_, progress_, upload, key, record);
          std::string line = "Uploaded " + name + " (" + formatBytes(info.st_size) +
                             "): " + std::to_string(sent.bytesSent) + " bytes sent";
          if (sent.resumedAt > 0) line += ", resumed at " + std::to_string(sent.resumedAt);
          progress_.message(line + ".");
        }
        requestTranscription(record.noteId);
      }
      note = follow(record.noteId, name);
    }
    keepTitle(note);
    finish(note, targets, name);
    deleteAfter(record.noteId, key);
  }

  void runLink(const std::string& link) {
    chooseModel();
    // What the link is, as the page asks before importing: a feed needs one of its episodes.
    const json source =
        session_.callJson("POST", "/v1/sources/resolve", json{{"url", link}}.dump());
    std::optional<std::string> episode;
    if (source.value("kind", "") == "podcast") {
      try {
        episode = chooseEpisode(source, link, options_.episode);
      } catch (const EpisodeChoiceError& error) {
        throw ClientFailure(error.what());
      }
    } else if (options_.episode) {
      progress_.message(link + " is not a podcast feed; --episode does not apply to it.");
    }
    const std::string key = linkInputKey(session_.http().port(), link, episode);
    InputRecord record;
    if (auto stored = reusableRecord(key)) record = *stored;
    if (record.noteId.empty()) record.noteId = lowerCase(crypto::randomUUID());
    json body{{"url", link}, {"id", record.noteId}, {"language", options_.language}};
    if (episode) body["episode_id"] = *episode;
    json note;
    bool readied = false;
    while (true) {
      HttpAnswer answer = session_.call("POST", "/v1/links", body.dump());
      if (answer.status == 200 || answer.status == 202) {
        note = json::parse(answer.body);
        break;
      }
      const std::string message = errorMessage(answer);
      if (answer.status == 409 && message == kImportBusy) {
        waitForSlot();
        continue;
      }
      if (answer.status == kNotReady && !readied) {
        ensureModel();
        readied = true;
        continue;
      }
      throw Refusal(answer.status, message);
    }
    record.model = model_;
    record.language = options_.language;
    saveRecord(key, record);
    const std::string status = note.value("status", "");
    // An import this run started goes on to its transcription by itself: not a re-attachment.
    if (status == "importing") requested_.insert(record.noteId);
    if (status == "failed") requestTranscription(record.noteId);
    if (status != "succeeded") note = follow(record.noteId, link);
    keepTitle(note);
    finish(note, planTargets(fs::current_path(), fileBase(note.value("title", ""), record.noteId)),
           link);
    deleteAfter(record.noteId, key);
  }

  // The record of an earlier run that this run may go on from: none with --force, and none
  // made for another model or language (that is new work).
  std::optional<InputRecord> reusableRecord(const std::string& key) {
    if (options_.force) return std::nullopt;
    auto stored = loadRecord(key);
    if (!stored) return std::nullopt;
    if (!stored->model.empty() && stored->model != model_) return std::nullopt;
    if (!stored->language.empty() && stored->language != options_.language) return std::nullopt;
    return stored;
  }

  // With --delete-after, the note goes once its files are written.
  void deleteAfter(const std::string& id, const std::string& key) {
    if (!options_.deleteAfter) return;
    session_.callJson("DELETE", "/v1/notes/" + id);
    forgetRecord(key);
    progress_.message("Deleted note " + id + " from the service.");
  }

  // The title asked for, as the service takes it.
  std::optional<std::string> wantedTitle() const {
    if (!options_.title) return std::nullopt;
    return firstCodePoints(text::printable(*options_.title), 200);
  }

  // Renames the note to the title asked for when it has another: a link import names its note
  // after the media once it is fetched (and again when it is fetched anew), and a note made by
  // an earlier run keeps the title it was made with.
  void keepTitle(json& note) {
    const auto title = wantedTitle();
    if (!title || note.value("title", "") == *title) return;
    note = session_.callJson("PATCH", "/v1/notes/" + note.value("id", ""),
                             json{{"title", *title}}.dump());
  }

  void checkSize(const std::string& input, int64_t bytes) {
    const int64_t limit = maxUploadBytes();
    if (bytes > limit) {
      throw ClientFailure(input + ": the service takes recordings of at most " +
                          formatBytes(limit) + "; split it first.");
    }
  }

  int64_t maxUploadBytes() {
    readLimits();
    return maxUpload_;
  }
  int64_t maxAudioSeconds() {
    readLimits();
    return maxSeconds_;
  }
  // The service's limits, from its status, once.
  void readLimits() {
    if (maxUpload_ >= 0) return;
    const json limits = session_.status().value("limits", json::object());
    const auto number = [&](const char* name, int64_t fallback) {
      auto found = limits.find(name);
      return found != limits.end() && found->is_number_integer() && found->get<int64_t>() > 0
                 ? found->get<int64_t>()
                 : fallback;
    };
    maxUpload_ = number("max_upload_bytes", int64_t{1} << 30);
    maxSeconds_ = number("max_audio_seconds", int64_t{4} * 3600);
  }

  // Fails early, before anything is sent, when no model is given and none was ever chosen.
  void chooseModel() {
    if (model_.empty()) model_ = wantedModel(session_, options_.model);
  }

  // Asks the service to prepare the model without waiting for it (ensureModel waits).
  void startPreparing() {
    if (modelReady_ || preparing_) return;
    preparing_ = true;
    json status = session_.status();
    if (status.value("phase", "") == "ready" && status.value("model_resident", false) &&
        status.value("model_id", "") == model_ &&
        !status.value("model_selection_required", false)) {
      return;
    }
    // A refusal (another model busy) is met again, and waited for, by ensureModel.
    session_.call("POST", "/v1/prepare", json{{"model_id", model_}}.dump());
  }

  void ensureModel() {
    if (modelReady_) {
      // Checked again: the page may have switched the local mode off meanwhile.
      json status = session_.status();
      if (status.value("phase", "") == "ready" && status.value("model_resident", false)) return;
    }
    chooseModel();
    makeModelReady(session_, progress_, model_);
    modelReady_ = true;
  }

  void waitForSlot() {
    progress_.show("Waiting", "the service is transcribing something else; this input is next");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (interrupted()) throw ClientFailure("Interrupted while waiting for the service.");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // "15:00 of audio in 1:07, 13× real time": the input's audio and this run's wall time for it.
  std::string summaryLine(const json& note) const {
    const json transcript = note.value("transcript", json::object());
    const double audio = transcript.value("duration_ms", int64_t{0}) / 1000.0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string line = formatDuration(audio) + " of audio";
    if (!followedWork_) return line + ", transcribed before.";
    line += " in " + formatDuration(wall);
    if (audio > 0 && wall > 0) {
      char speed[32];
      const double factor = audio / wall;
      std::snprintf(speed, sizeof speed, factor >= 10 ? "%.0f" : "%.1f", factor);
      line += std::string(", ") + speed + "\xC3\x97 real time";
    }
    return line + ".";
  }

  // POST transcribe until the service takes it: a busy slot is waited for, a model that is
  // not ready is prepared first.
  void requestTranscription(const std::string& id) {
    if (!modelReady_) ensureModel();
    bool readied = false;
    while (true) {
      HttpAnswer answer = session_.call("POST", "/v1/notes/" + id + "/transcribe");
      if (answer.status == 200 || answer.status == 202) {
        requested_.insert(id);
        return;
      }
      const std::string message = errorMessage(answer);
      if (answer.status == 409 && message == kTranscriptionBusy) {
        waitForSlot();
        continue;
      }
      if (answer.status == kNotReady && !readied) {
        modelReady_ = false;
        ensureModel();
        readied = true;
        continue;
      }
      throw Refusal(answer.status, message);
    }
  }

  // Follows the note until it has succeeded or failed; returns the last note.
  json follow(const std::string& id, const std::string& name) {
    json last;
    size_t printed = 0;
    std::optional<std::chrono::steady_clock::time_point> runningSince;
    double runningFrom = 0;  // the progress the job had when this run first saw it running
    bool first = true;
    // The title asked for is given as soon as an import has named the note after its media,
    // so that the page shows it while the transcription runs; a rename during the import would
    // be replaced.
    bool retitled = false;
    std::exception_ptr failure;
    auto onNote = [&](const json& note) {
      last = note;
      const std::string status = note.value("status", "");
      if (status == "importing") retitled = false;
      if (!retitled && wantedTitle() && status != "importing" &&
          note.value("extensions", json::object()).contains("0")) {
        retitled = true;
        try {
          keepTitle(last);
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      }
      const double fraction = note.value("progress", 0.0);
      // A job this run did not ask for (an earlier run's, left running) is joined where it is.
      if (first && !requested_.count(id) && (status == "running" || status == "queued")) {
        progress_.message("Re-attached to the transcription of " + name + ", which was " +
                          (status == "queued"
                               ? std::string("queued")
                               : "at " + std::to_string(static_cast<int>(fraction * 100)) + "%") +
                          " already.");
      }
      first = false;
      if (status == "running" || status == "queued") followedWork_ = true;
      if (status == "importing") {
        progress_.show("Fetching " + name, std::to_string(static_cast<int>(fraction * 100)) + "%",
                       false, fraction);
      } else if (status == "queued") {
        progress_.show("Queued " + name, "");
      } else if (status == "running") {
        const auto now = std::chrono::steady_clock::now();
        if (!runningSince) {
          runningSince = now;
          runningFrom = fraction;
        }
        const double elapsed = std::chrono::duration<double>(now - *runningSince).count();
        std::string detail = std::to_string(static_cast<int>(fraction * 100)) + "%, " +
                             formatDuration(elapsed) + " elapsed";
        // From the progress made while this run watched, not from what was done before.
        const double made = fraction - runningFrom;
        if (made > 0.01) {
          detail += ", about " + formatDuration(elapsed * (1 - fraction) / made) + " left";
        }
        progress_.show("Transcribing " + name, detail, false, fraction);
        if (options_.live && note.contains("transcript_preview")) {
          const json& cues = note["transcript_preview"].value("cues", json::array());
          for (; printed < cues.size(); ++printed) {
            progress_.message(cues[printed].value("text", ""));
          }
        }
      }
      if (status == "succeeded" && options_.live && note.contains("transcript")) {
        const json& cues = note["transcript"].value("cues", json::array());
        for (; printed < cues.size(); ++printed) progress_.message(cues[printed].value("text", ""));
      }
      return status != "succeeded" && status != "failed";
    };
    bool ended = session_.followNote(id, onNote);
    progress_.end();
    if (failure) std::rethrow_exception(failure);
    if (!ended) {
      if (interrupted()) throw Interrupted{id};
      throw ClientFailure(name + ": the service closed the note's event stream (was note " + id +
                          " deleted?).");
    }
    return last;
  }

  // The files an input's transcript goes to (none for standard output), checked.
  std::vector<fs::path> planTargets(const fs::path& folder, const std::string& base) {
    if (options_.toStandardOutput) return {};
    if (options_.outputFile) return outputs_.planFile(*options_.outputFile);
    return outputs_.plan(options_.outputFolder.value_or(folder), base, options_.formats);
  }

  void finish(const json& note, const std::vector<fs::path>& targets, const std::string& name) {
    if (note.value("status", "") != "succeeded" || !note.contains("transcript")) {
      throw ClientFailure(name + ": " +
                          forUser(note.value("error", std::string("the transcription failed"))) +
                          " (kept by the service as note " + note.value("id", "") + ")");
    }
    std::vector<std::string> written =
        writeTranscript(note["transcript"], options_.formats, targets, outputs_);
    if (!written.empty()) {
      std::string line = "Wrote";
      for (size_t i = 0; i < written.size(); ++i) line += (i ? ", " : " ") + written[i];
      progress_.message(line + ".");
    }
    progress_.message(summaryLine(note));
  }

 public:
  struct Interrupted {
    std::string noteId;
  };

 private:
  Session& session_;
  ProgressLine& progress_;
  const TranscribeOptions& options_;
  OutputFiles outputs_;
  int64_t maxUpload_ = -1;
  int64_t maxSeconds_ = -1;
  std::chrono::steady_clock::time_point started_;  // when the current input began
  bool followedWork_ = false;        // whether this run watched the current input's job
  std::set<std::string> requested_;  // notes whose transcription this run asked for
  std::string model_;
  bool preparing_ = false;
  bool modelReady_ = false;
};

}  // namespace

bool isLinkInput(const std::string& input) {
  return input.rfind("http://", 0) == 0 || input.rfind("https://", 0) == 0;
}

std::vector<std::string> writeTranscript(const json& transcript, const std::vector<Format>& formats,
                                         const std::vector<fs::path>& targets,
                                         OutputFiles& outputs) {
  const bool toStandardOutput = targets.empty();
  std::vector<std::string> written;
  for (size_t i = 0; i < formats.size(); ++i) {
    const Format format = formats[i];
    std::string text;
    try {
      text = render(format, transcript);
    } catch (const std::exception& e) {
      throw ClientFailure(std::string("The transcript cannot be written: ") + e.what());
    }
    if (toStandardOutput) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      if (std::ferror(stdout)) throw ClientFailure("Standard output could not be written.");
      continue;
    }
    outputs.write(targets.at(i), text);
    written.push_back(targets[i].string());
  }
  return written;
}

int transcribe(Session& session, ProgressLine& progress, const TranscribeOptions& options) {
  if (options.outputFolder) {
    std::error_code error;
    fs::create_directories(*options.outputFolder, error);
    if (error) {
      throw ClientFailure(options.outputFolder->string() + ": " + error.message() +
                          " (the folder for the transcripts)");
    }
  }
  Transcriber transcriber(session, progress, options);
  std::vector<std::string> done;
  std::vector<std::string> failed;
  for (const std::string& input : options.inputs) {
    try {
      transcriber.run(input);
      done.push_back(input);
    } catch (const Transcriber::Interrupted& stop) {
      progress.end();
      progress.message("Stopped following " + input + "; the service goes on with it (note " +
                       stop.noteId +
                       "). See it with `vocanta notes`, and get the transcript with "
                       "`vocanta export " +
                       stop.noteId +
                       " --format srt`, or run the same "
                       "command again.");
      return kExitInterrupted;
    } catch (const Refusal& refusal) {
      progress.end();
      progress.message("vocanta: " + input + ": " + forUser(refusal.what()));
      failed.push_back(input);
    } catch (const ServiceUnreachable& e) {
      progress.end();
      progress.message(std::string("vocanta: ") + input + ": the service stopped answering (" +
                       e.what() + ").");
      failed.push_back(input);
    } catch (const std::exception& e) {
      progress.end();
      progress.message(std::string("vocanta: ") + e.what());
      failed.push_back(input);
    }
    if (interrupted()) return kExitInterrupted;
  }
  if (options.inputs.size() > 1) {
    std::string line = std::to_string(done.size()) + " of " +
                       std::to_string(options.inputs.size()) + " inputs transcribed";
    if (!failed.empty()) {
      line += "; failed:";
      for (const auto& input : failed) line += " " + input;
    }
    progress.message(line + ".");
  }
  return failed.empty() ? kExitDone : kExitFailed;
}

}  // namespace vocanta::client
