// The transcription run: the request that queues a note, the job that turns its stored parts
// into a transcript chunk by chunk, and the live preview of the chunk being recognized.
#include <asio/post.hpp>
#include <cmath>

#include "base/failure_text.h"
#include "base/local_failure.h"
#include "base/media_types.h"
#include "core/local_core.h"
#include "platform/av/sample_reader.h"
#include "platform/crypto/random.h"
#include "platform/os/elapsed.h"
#include "transcription/chinese_script.h"
#include "transcription/chunk_assembly.h"
#include "transcription/chunk_plan.h"
#include "transcription/decode_preview.h"
#include "transcription/note_files.h"
#include "transcription/recognition_options.h"
#include "transcription/silero_vad.h"
#include "transcription/source_parts.h"

namespace vocanta {

namespace {

constexpr const char* kModelNotReady = "本地模型尚未就绪，请先开启本地模式并完成准备。";
constexpr const char* kBusy = "已有本地转录正在进行，请稍后重试。";
constexpr const char* kPartsMissing = "录音分段尚未传输完成，原始内容仍在浏览器中。";
constexpr const char* kModelDisconnected = "Local model disconnected";
constexpr const char* kMissingPart = "Missing audio part";
constexpr const char* kNoSpeech = "没有识别到有效语音，原始录音已保留，可回放确认。";
constexpr const char* kJobFailed = "本地转录失败，原始内容已保留。";
constexpr double kPreviewProgressLimit = 0.99;

using Clock = std::chrono::steady_clock;

// The transcript's "model": the selected model's variant name (turbo unless large-v3).
std::string transcriptModel(const std::optional<LocalTranscriptionModel>& selected) {
  return std::string(models::variantFolderName(selected == LocalTranscriptionModel::largeV3
                                                   ? LocalTranscriptionModel::largeV3
                                                   : LocalTranscriptionModel::turbo));
}

Transcript makeTranscript(std::string versionId, int64_t durationMs, std::string language,
                          std::string model, std::vector<Cue> cues) {
  Transcript transcript;
  transcript.schema_version = 1;
  transcript.transcript_version_id = std::move(versionId);
  transcript.duration_ms = durationMs;
  transcript.source_language = std::move(language);
  transcript.provider = kTranscriptProvider;
  transcript.model = std::move(model);
  transcript.segmentation_version = kSegmentationVersion;
  transcript.timing_granularity = kTimingGranularity;
  transcript.cues = std::move(cues);
  return transcript;
}

// Readers of the parts' readable files, opened on first use and kept open for the whole run
// so that chunk after chunk continues each file's decoder. Used by one worker at a time.
class PartReaders {
 public:
  explicit PartReaders(const std::vector<SourceRange>& ranges) : ranges_(ranges) {
    readers_.resize(ranges.size());
  }
  std::vector<float> read(size_t range, int64_t start, int64_t end) {
    if (!readers_[range]) readers_[range] = std::make_unique<av::SampleReader>(ranges_[range].file);
    return readers_[range]->read(av::kAllChannels, start, end);
  }

 private:
  const std::vector<SourceRange>& ranges_;
  std::vector<std::unique_ptr<av::SampleReader>> readers_;
};

}  // namespace

LocalCore::JobSlot LocalCore::jobSlot() const {
  assertOnStrand();
  if (!model_.engine || model_.phase != ModelPhase::ready) return JobSlot::modelNotReady;
  if (transcription_.processing) return JobSlot::taken;
  return JobSlot::free;
}

void LocalCore::requireJobSlot() const {
  switch (jobSlot()) {
    case JobSlot::free:
      return;
    case JobSlot::modelNotReady:
      throw LocalFailure(412, kModelNotReady);
    case JobSlot::taken:
      throw LocalFailure(409, kBusy);
  }
}

asio::awaitable<LocalResponse> LocalCore::transcribeRequest(const LocalNote& found) {
  assertOnStrand();
  const std::string id = found.id;
  co_await waitForAppends(id);
  LocalNote note = this->note(id);
  if (isBusy(note) || note.status == NoteStatus::succeeded) {
    co_return LocalResponse::json(toJson(note), 200);
  }
  requireJobSlot();
  if (note.source_url && note.extensions.empty()) co_return restartImport(note);
  if (static_cast<int64_t>(note.extensions.size()) != note.parts) {
    throw LocalFailure(400, kPartsMissing);
  }
  note.status = NoteStatus::queued;
  note.progress = 0;
  note.error.reset();
  note.transcript_preview.reset();
  note.draft_text.reset();
  note.first_text_ms.reset();
  persist(note);
  startJob(note.id, &LocalCore::transcribe);
  co_return LocalResponse::json(toJson(note), 202);
}

asio::awaitable<void> LocalCore::transcribe(std::string id) {
  assertOnStrand();
  const auto jobStarted = Clock::now();
  TranscriptionTimings timings;
  std::exception_ptr failure;
  try {
    // 1. The recognizer, captured once for the whole run.
    std::shared_ptr<whisper::Recognizer> engine = model_.engine;
    if (!engine) throw LocalFailure(412, kModelDisconnected);

    // 2. Running.
    {
      LocalNote starting = this->note(id);
      starting.status = NoteStatus::running;
      transcription_.recognitionStarted = Clock::now();
      persist(starting);
    }

    // 3. Part pass: duration, audio start and a readable file of every part, in order.
    const NotePaths paths(options_.root, id);
    std::vector<SourcePart> parts;
    double seconds = 0;
    const int64_t partCount = this->note(id).parts;
    for (int64_t i = 0; i < partCount; ++i) {
      std::filesystem::path file;
      {
        const std::map<std::string, std::string>& stored = this->note(id).extensions;
        auto extension = stored.find(std::to_string(i));
        if (extension == stored.end() || !media_types::isMediaExtension(extension->second)) {
          throw LocalFailure(422, kMissingPart);
        }
        file = paths.part(i, extension->second);
      }
      const auto measureStarted = Clock::now();
      auto measuring = offload([file, seconds] {
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) throw LocalFailure(422, kMissingPart);
        return readSourcePart(file, seconds);
      });
      SourcePart measured = co_await std::move(measuring);
      timings.decode += os::secondsSince(measureStarted);
      seconds += measured.seconds;
      parts.push_back(std::move(measured));
    }
    const int64_t durationMs = std::llround(seconds * 1000);

    // 4. Detection pass, part after part, joined onto one timeline.
    std::vector<SpeechSpan> joined;
    std::vector<SourceRange> ranges;
    int64_t position = 0;
    for (const SourcePart& source : parts) {
      const auto detectStarted = Clock::now();
      auto detecting = offload([source, resources = options_.facts.resources] {
        return detectPartSpeech(source, SileroVAD::defaultModelLocation(resources));
      });
      PartSpeech speech = co_await std::move(detecting);
      timings.detection += os::secondsSince(detectStarted);
      for (const SpeechSpan& span : speech.spans) {
        joined.push_back({span.start + position, span.end + position});
      }
      ranges.push_back(placeSourceRange(source.file, position, speech.slot,
                                        av::secondsToSamples(source.offset), speech.fileLength));
      position += speech.slot;
    }
    const int64_t total = position;

    // 5, 6. Chunks of at most 30 s, and their plan beside the parts.
    const std::vector<VADChunk> chunks = VADSegments::pack(joined, total);
    if (chunks.empty()) throw LocalFailure(422, kNoSpeech);
    timings.chunks = static_cast<int64_t>(chunks.size());
    auto writing = offload([plan = paths.vadPlan(), &chunks] {
      writeChunkPlan(plan, chunks);
      return 0;
    });
    co_await std::move(writing);

    // 7, 8. Recognition, chunk after chunk.
    std::vector<TimedSegment> collected;  // texts in the note's script
    const std::string noteLanguage = this->note(id).language;
    std::string language = noteLanguage;
    whisper::DecodingOptions options =
        recognitionOptions(this->note(id).language, engine->maxTokenContext());
    const TranscriptionObserver& observer = options_.environment.transcriptionObserver;
    if (observer.adjustRecognition) observer.adjustRecognition(options);
    PartReaders readers(ranges);
    for (const VADChunk& chunk : chunks) {
      auto chunkStarted = Clock::now();
      auto assembling = offload([&chunk, &ranges, &readers] {
        return assembleChunk(chunk, ranges, [&readers](size_t range, int64_t start, int64_t end) {
          return readers.read(range, start, end);
        });
      });
      const std::vector<float> samples = co_await std::move(assembling);
      timings.decode += os::secondsSince(chunkStarted);

      const std::string run = crypto::randomUUID();
      transcription_.previewRun = run;
      transcription_.previewSequence = 0;
      auto accumulator =
          std::make_shared<DecodePreviewAccumulator>(collected, durationMs, chunk, noteLanguage);
      // The callbacks run on the recognizer's threads: they only feed the accumulator and send
      // each update to the core as a task of its own.
      auto self = shared_from_this();
      auto deliver = [self, id, run, durationMs, language](DecodePreview update) {
        asio::post(self->strand_,
                   [self, id, run, durationMs, language, update = std::move(update)] {
                     self->receivePreview(id, run, update, durationMs, language);
                   });
      };
      whisper::ProgressCallback progress =
          [accumulator, deliver](const std::string& text) -> std::optional<bool> {
        if (auto update = accumulator->decoding(text)) deliver(std::move(*update));
        return std::nullopt;
      };
      whisper::SegmentCallback confirmed = [accumulator, deliver](
                                               const std::vector<whisper::Segment>& segments) {
        std::vector<TimedSegment> converted;
        converted.reserve(segments.size());
        for (const whisper::Segment& s : segments) {
          converted.push_back({static_cast<double>(s.start), static_cast<double>(s.end), s.text});
        }
        deliver(accumulator->confirm(converted));
      };

      chunkStarted = Clock::now();
      auto recognizing = offload([engine, &samples, &options, progress, confirmed] {
        return engine->transcribe(samples, options, progress, confirmed);
      });
      const std::vector<whisper::Result> results = co_await std::move(recognizing);
      timings.recognition += os::secondsSince(chunkStarted);
      transcription_.previewRun.reset();

      for (const whisper::Result& result : results) {
        if (!result.language.empty()) language = result.language;
        for (const whisper::Segment& segment : result.segments) {
          collected.push_back({mapChunkTime(chunk, segment.start, SegmentEdge::start),
                               mapChunkTime(chunk, segment.end, SegmentEdge::end),
                               inNoteScript(segment.text, noteLanguage)});
        }
      }
      LocalNote previewed = this->note(id);
      previewed.transcript_preview =
          makeTranscript(run, durationMs, language, transcriptModel(model_.selectedModel),
                         normalizedCues(collected, durationMs));
      previewed.progress = std::min(
          static_cast<double>(chunk.timeline.back().source_end) / static_cast<double>(total),
          kPreviewProgressLimit);
      persist(previewed);
    }

    // 9. The transcript.
    std::vector<Cue> cues = normalizedCues(collected, durationMs);
    if (cues.empty()) throw LocalFailure(422, kNoSpeech);
    LocalNote finished = this->note(id);
    finished.transcript = makeTranscript(crypto::randomUUID(), durationMs, language,
                                         transcriptModel(model_.selectedModel), std::move(cues));
    finished.transcript_preview.reset();
    finished.draft_text.reset();
    if (!finished.first_text_ms) {
      finished.first_text_ms = os::millisecondsSince(transcription_.recognitionStarted);
    }
    finished.status = NoteStatus::succeeded;
    finished.progress = 1.0;
    finished.error.reset();
    persist(finished);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) failJob(id, failureText(failure, kJobFailed, FailureWording::messageOrDescribed));
  // 10. The slot is free again.
  timings.total = os::secondsSince(jobStarted);
  if (const auto& ended = options_.environment.transcriptionObserver.jobEnded) ended(id, timings);
  finishJob(id);
}

void LocalCore::receivePreview(const std::string& id, const std::string& run,
                               const DecodePreview& update, int64_t durationMs,
                               const std::string& language) {
  assertOnStrand();
  if (!transcription_.previewRun || *transcription_.previewRun != run) return;
  if (update.sequence <= transcription_.previewSequence) return;
  auto it = notes_.find(id);
  if (it == notes_.end() || it->second.status != NoteStatus::running) return;
  transcription_.previewSequence = update.sequence;

  LocalNote note = it->second;
  if (!update.cues.empty()) {
    const double reached = static_cast<double>(update.cues.back().end_ms) /
                           static_cast<double>(std::max<int64_t>(durationMs, 1));
    note.progress = std::min(std::max(note.progress, reached), kPreviewProgressLimit);
  }
  note.transcript_preview =
      makeTranscript(run, durationMs, language, transcriptModel(model_.selectedModel), update.cues);
  note.draft_text = update.text;
  if (!note.first_text_ms && (!update.cues.empty() || !update.text.empty())) {
    note.first_text_ms = os::millisecondsSince(transcription_.recognitionStarted);
  }
  if (update.confirmed) {
    // A lost confirmation costs only the preview: the job writes the whole preview after the
    // chunk, and fails there if the note cannot be written.
    try {
      persist(note);
    } catch (...) {
    }
  } else {
    // Partial text is only shown, never written.
    it->second = std::move(note);
    broadcast(it->second);
  }
}

}  // namespace vocanta
