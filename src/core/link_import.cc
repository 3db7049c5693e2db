// Media links in the core: the resolve endpoint, the link endpoint that creates a note bound to
// a link, the import job that fetches the media into the note's single part and hands it to
// the transcription run, its progress, and the restart of a failed import.
#include <asio/post.hpp>
#include <chrono>
#include <system_error>

#include "base/data_root_files.h"
#include "base/failure_text.h"
#include "base/limits.h"
#include "base/local_failure.h"
#include "core/local_core.h"
#include "media/link_destination.h"
#include "media/link_import_rules.h"
#include "media/link_kinds.h"
#include "media/link_resolution.h"
#include "media/media_fetch.h"
#include "media/media_url.h"
#include "media/platform_media.h"
#include "platform/av/asset.h"
#include "platform/os/files.h"
#include "transcription/note_files.h"

namespace vocanta {

namespace {

constexpr const char* kLinkMissing = "请输入媒体链接。";
constexpr const char* kOtherLink = "此笔记已关联其他媒体链接。";
constexpr const char* kModelNotPrepared = "请先完成本机模型准备，再导入媒体链接。";
constexpr const char* kSlotTaken = "本机已有内容正在处理，请稍后再试。";
constexpr const char* kLinkLost = "媒体链接已失效。";
constexpr const char* kImportFailed = "媒体准备未完成，请检查链接后重试。";

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The media of one import, stored as the note's part: what the job found out.
struct ImportedMedia {
  std::string extension;
  std::optional<std::string> title;
};

// The blocking part of an import, on a worker: resolve the link again, download the media
// into the work folder, check its duration and move it to "part-0.<ext>".
ImportedMedia fetchMedia(const std::string& sourceUrl, const std::optional<std::string>& episodeId,
                         const NotePaths& paths, const std::filesystem::path& work,
                         const std::optional<std::filesystem::path>& resources,
                         const std::function<void(double)>& progress, std::stop_token stop) {
  const MediaSource source = MediaLinks::resolve(sourceUrl, stop);
  const MediaUrl link = MediaLinks::url(sourceUrl);
  os::createPrivateDirectories(work);
  ImportedMedia imported;
  std::filesystem::path file;
  if (MediaLinks::platform(link)) {
    MediaLinks::PlatformDownload download =
        MediaLinks::platformMedia(link, work, resources, progress, stop);
    if (!download.title.empty()) imported.title = link_import::titlePrefix(download.title);
    file = download.file;
    imported.extension = file.extension().string().substr(1);
  } else {
    MediaUrl target = link;
    if (source.kind == "podcast") {
      const MediaEpisode& episode = link_import::chosenEpisode(source, episodeId);
      target = episode.url;
      imported.title = link_import::titlePrefix(episode.title);
    } else {
      imported.title = link_import::titlePrefix(source.title);
    }
    MediaLinks::validateDestination(target);
    MediaFetch::Request request;
    request.maximum = limits::kMaxRecordingBytes;
    request.file = work / data_root::kImportPartial;
    request.progress = progress;
    MediaFetch::Result result = MediaFetch::get(target, request, stop);
    imported.extension = link_import::requiredExtension(
        MediaLinks::extensionFor(result.response.url, result.response.mimeType));
    file = work / data_root::importedSource(imported.extension);
    std::filesystem::rename(*request.file, file);
  }
  link_import::checkDuration(av::probeAsset(file).duration);
  const std::filesystem::path part = paths.part(0, imported.extension);
  std::filesystem::remove(part);
  std::filesystem::rename(file, part);
  return imported;
}

}  // namespace

asio::awaitable<LocalResponse> LocalCore::resolveSource(const LocalRequest& request) {
  assertOnStrand();
  nlohmann::json body = request.json();
  auto url = body.find("url");
  if (url == body.end() || !url->is_string()) throw LocalFailure(400, kLinkMissing);
  std::string text = url->get<std::string>();
  // Name look-ups and fetches wait on the network: they run off the compute pool, and end when
  // the client that asked goes away.
  auto resolving = offloadWait(
      [text](std::stop_token stop) { return MediaLinks::resolve(text, stop); }, request.clientGone);
  MediaSource source = co_await std::move(resolving);
  co_return LocalResponse::json(source.json());
}

LocalResponse LocalCore::linkRequest(const LocalRequest& request) {
  assertOnStrand();
  nlohmann::json body = request.json();
  auto url = body.find("url");
  auto id = body.find("id");
  if (url == body.end() || !url->is_string() || id == body.end() || !id->is_string()) {
    throw LocalFailure(400, kLinkMissing);
  }
  const std::string link = url->get<std::string>();
  MediaLinks::url(link);
  const std::string noteId = checkedID(id->get<std::string>());
  std::optional<std::string> episode;
  if (auto it = body.find("episode_id"); it != body.end() && it->is_string()) {
    episode = it->get<std::string>();
  }
  if (auto existing = notes_.find(noteId); existing != notes_.end()) {
    const LocalNote& note = existing->second;
    if (note.source_url == link && note.episode_id == episode) {
      return LocalResponse::json(toJson(note), 200);
    }
    throw LocalFailure(409, kOtherLink);
  }
  switch (jobSlot()) {
    case JobSlot::free:
      break;
    case JobSlot::modelNotReady:
      throw LocalFailure(412, kModelNotPrepared);
    case JobSlot::taken:
      throw LocalFailure(409, kSlotTaken);
  }
  std::string language = requestedLanguage(body);
  LocalNote note;
  note.id = noteId;
  note.title = link_import::kInitialTitle;
  note.language = language;
  note.created_at = now();
  note.parts = 1;
  note.status = NoteStatus::importing;
  note.progress = 0;
  note.source_url = link;
  note.episode_id = episode;
  persist(note);
  startJob(note.id, &LocalCore::importLink);
  return LocalResponse::json(toJson(note), 202);
}

LocalResponse LocalCore::restartImport(const LocalNote& found) {
  assertOnStrand();
  LocalNote note = found;
  if (isBusy(note) || note.status == NoteStatus::succeeded) {
    return LocalResponse::json(toJson(note), 200);
  }
  requireJobSlot();
  note.status = NoteStatus::importing;
  note.progress = 0;
  note.error.reset();
  persist(note);
  startJob(note.id, &LocalCore::importLink);
  return LocalResponse::json(toJson(note), 202);
}

void LocalCore::mediaProgress(const std::string& id, double value) {
  assertOnStrand();
  auto it = notes_.find(id);
  if (it == notes_.end() || it->second.status != NoteStatus::importing) return;
  it->second.progress = value;
  broadcast(it->second);
}

asio::awaitable<void> LocalCore::importLink(std::string id) {
  assertOnStrand();
  const NotePaths paths(options_.root, id);
  const std::filesystem::path work = paths.folder() / data_root::kImportWorkFolder;
  auto removeWork = [&work] {
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  };
  std::optional<std::string> storedExtension;  // set once the part file is in place
  std::exception_ptr failure;
  try {
    const LocalNote& loaded = this->note(id);
    if (!loaded.source_url) throw LocalFailure(400, kLinkLost);
    std::weak_ptr<LocalCore> weak = weak_from_this();
    std::function<void(double)> progress = [weak, id](double value) {
      if (auto self = weak.lock()) {
        asio::post(self->strand_, [self, id, value] { self->mediaProgress(id, value); });
      }
    };
    // Waits on the network (and the duration probe after it) run off the compute pool; they
    // end early when the service quits.
    auto fetching = offloadWait(
        [sourceUrl = *loaded.source_url, episode = loaded.episode_id, paths, work,
         resources = options_.facts.resources, progress](std::stop_token stop) {
          return fetchMedia(sourceUrl, episode, paths, work, resources, progress, stop);
        },
        {});
    ImportedMedia imported = co_await std::move(fetching);
    storedExtension = imported.extension;
    // The note may have changed while the media arrived (a rename): start from what is stored
    // now, not from the copy read before.
    LocalNote note = this->note(id);
    if (imported.title) note.title = *imported.title;
    note.extensions = {{"0", imported.extension}};
    note.status = NoteStatus::queued;
    note.progress = 0;
    note.error.reset();
    persist(note);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Space first: on a full disk the failed note can only be written once the download is gone.
    // The part is not recorded anywhere and must not outlive the failure either.
    removeWork();
    if (storedExtension) {
      std::error_code ignored;
      std::filesystem::remove(paths.part(0, *storedExtension), ignored);
    }
    finishJob(id);
    failJob(id, failureText(failure, kImportFailed));
    co_return;
  }
  auto job = transcribe(id);
  co_await std::move(job);
  removeWork();
}

}  // namespace vocanta
