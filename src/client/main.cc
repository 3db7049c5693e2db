// vocanta: the command-line client of the Vocanta local transcription service.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "app/local_port.h"
#include "client/api_key_command.h"
#include "client/commands.h"
#include "client/episodes.h"
#include "client/service_start.h"
#include "client/service_stop.h"
#include "client/session.h"
#include "client/transcribe.h"
#include "client/user_language.h"

namespace vocanta::client {
namespace {

constexpr const char* kDescription =
    "Transcribes recordings and media links with the Vocanta local service on this machine,\n"
    "and reads, exports and deletes the notes it holds.";

constexpr const char* kFooter =
    "Commands (each answers --help):\n"
    "  vocanta transcribe INPUT... [--model turbo|large-v3] [--language auto|CODE]\n"
    "                     [-f srt|vtt|txt|json]... [--output DIR | -o FILE | -] [--overwrite]\n"
    "                     [--force] [--delete-after] [--live] [--title TEXT]\n"
    "                     [--episode N|ID|latest]\n"
    "  vocanta status [--json]\n"
    "  vocanta models [--json]\n"
    "  vocanta notes [--json]\n"
    "  vocanta export NOTE|latest [-f FORMAT]... [-o FILE | --output DIR] [--overwrite]\n"
    "  vocanta delete NOTE|latest | --failed\n"
    "  vocanta stop\n"
    "  vocanta api-key [NAME] | --list | --revoke ID\n"
    "\n"
    "The client talks to the service on 127.0.0.1 (port QUENLO_LOCAL_PORT, default 17863) as\n"
    "the Vocanta page does. When no service answers, it starts the service of its application\n"
    "folder in the background and leaves it running until vocanta stop (--no-start fails\n"
    "instead). It sends nothing to a service port that another account holds. It pairs once\n"
    "and keeps its token in $XDG_CONFIG_HOME/vocanta (default ~/.config/vocanta); records of\n"
    "started uploads, which let a second run resume, are kept in $XDG_STATE_HOME/vocanta\n"
    "(default ~/.local/state/vocanta). The service's messages are shown in English unless the\n"
    "locale (LC_ALL, LC_MESSAGES, LANG) is Chinese.\n"
    "\n"
    "Exit status: 0 when everything asked for is done, 1 when anything failed (the other\n"
    "inputs are still done), 2 for a usage error, 130 when interrupted (Ctrl-C).\n"
    "\n"
    "Examples:\n"
    "  vocanta transcribe --model turbo talk.m4a            writes talk.srt beside talk.m4a\n"
    "  vocanta transcribe -f srt -f vtt -f txt *.mp3 --output subtitles/\n"
    "  vocanta transcribe https://example.org/episode.mp3 -f txt -  | less\n"
    "  vocanta transcribe https://example.org/feed.xml --episode latest --title \"Monday\"\n"
    "  vocanta export latest -f vtt -o talk.vtt\n"
    "  vocanta delete --failed\n";

// Help that begins with its usage line, then says what the command does (the form help2man
// and the project's other programs use).
class UsageFirst : public CLI::Formatter {
 public:
  UsageFirst() { label("Usage", "usage"); }
  std::string make_description(const CLI::App*) const override { return ""; }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const std::string description = app->get_description();
    return CLI::Formatter::make_usage(app, name) +
           (description.empty() ? "" : "\n" + description + "\n");
  }
};

void onInterrupt(int) {
  if (interrupted().exchange(true)) ::_exit(kExitInterrupted);
}

// The formats named on the command line, in order, without repeats.
std::vector<Format> formatsOf(const std::vector<std::string>& names) {
  std::vector<Format> formats;
  for (const auto& name : names) {
    Format format = *formatNamed(name);
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
      formats.push_back(format);
    }
  }
  return formats;
}

int run(int argc, char** argv) {
  CLI::App app{kDescription, "vocanta"};
  app.formatter(std::make_shared<UsageFirst>());
  app.footer(kFooter);
  app.set_version_flag("--version", "vocanta " VOCANTA_VERSION);
  app.require_subcommand(1);
  bool noStart = false;
  app.add_flag("--no-start", noStart, "fail when no service answers instead of starting one");

  const auto formatCheck = CLI::IsMember({"srt", "vtt", "txt", "json"});

  TranscribeOptions transcribeOptions;
  std::vector<std::string> formatNames;
  std::string outputFolder;
  std::string outputFile;
  CLI::App* transcribeCommand = app.add_subcommand(
      "transcribe",
      "Transcribe media files and links, one after another. WAV, MP3, FLAC, M4A, MP4 and MOV\n"
      "files are sent as they are; other recordings FFmpeg reads (Opus, Ogg, WebM, AAC, WMA,\n"
      "AMR, ...) are converted to FLAC with the ffmpeg program first.");
  transcribeCommand
      ->add_option("INPUT", transcribeOptions.inputs,
                   "media file or http(s) link; a last \"-\" writes to standard output")
      ->required();
  transcribeCommand->footer(
      "Each transcript is written beside its file (links: in the current folder) in every\n"
      "format asked. Running the same command again after an interruption resumes the upload\n"
      "where the service acknowledged it; a finished input is not transcribed twice.");
  transcribeCommand->add_option("--model", transcribeOptions.model, "model to use (and choose)")
      ->check(CLI::IsMember({"turbo", "large-v3"}));
  transcribeCommand
      ->add_option("--language", transcribeOptions.language,
                   "spoken language: auto (default), en, zh, zh-CN or zh-TW")
      ->check(CLI::Validator(
          [](std::string& value) {
            for (const char* known : {"auto", "en", "zh", "zh-CN", "zh-TW"}) {
              if (value == known) return std::string();
            }
            return "the service recognizes auto, en, zh, zh-CN and zh-TW; \"" + value +
                   "\" is none of them (auto recognizes every language the model knows)";
          },
          "auto|en|zh|zh-CN|zh-TW"))
      ->capture_default_str();
  transcribeCommand
      ->add_option("-f,--format", formatNames, "srt (default), vtt, txt or json; repeatable")
      ->check(formatCheck)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* folderOption =
      transcribeCommand->add_option("--output", outputFolder, "folder for the transcript files");
  auto* fileOption = transcribeCommand->add_option(
      "-o", outputFile, "file for the transcript (one input, one format); - for standard output");
  folderOption->excludes(fileOption);
  transcribeCommand->add_flag("--overwrite", transcribeOptions.overwrite,
                              "replace existing transcript files (else they are left alone)");
  transcribeCommand->add_flag("--force", transcribeOptions.force,
                              "transcribe again, even an input transcribed before");
  transcribeCommand->add_flag("--delete-after", transcribeOptions.deleteAfter,
                              "delete each note from the service once its files are written");
  transcribeCommand->add_flag("--live", transcribeOptions.live,
                              "show the recognized text as it arrives");
  std::string title;
  auto* titleOption = transcribeCommand->add_option(
      "--title", title,
      "note title (default: the file name; for a link, the media's title); one link at most");
  std::string episode;
  auto* episodeOption =
      transcribeCommand
          ->add_option("--episode", episode,
                       "for a podcast feed: the episode's number as listed (1 is the first), its "
                       "id, or latest (the newest by date); without it the episodes are listed")
          ->check(CLI::Validator(
              [](std::string& value) {
                return validEpisodeSelector(value)
                           ? std::string()
                           : std::string(
                                 "a number from 1, an episode id (64 hexadecimal "
                                 "digits) or latest");
              },
              "N|ID|latest"));

  bool statusJson = false;
  CLI::App* statusCommand = app.add_subcommand("status", "Show the service's state.");
  statusCommand->add_flag("--json", statusJson, "the service's status document as JSON");

  bool modelsJson = false;
  CLI::App* modelsCommand = app.add_subcommand(
      "models", "List the models: which are cached, which is selected, which is loaded.");
  modelsCommand->add_flag("--json", modelsJson, "as JSON");

  bool notesJson = false;
  CLI::App* notesCommand = app.add_subcommand("notes", "List the notes the service holds.");
  notesCommand->add_flag("--json", notesJson, "as JSON");

  std::string exportId;
  std::vector<std::string> exportFormats;
  std::string exportFolder;
  std::string exportFile;
  CLI::App* exportCommand = app.add_subcommand(
      "export", "Write a note's transcript (to standard output unless -o or --output is given).");
  exportCommand
      ->add_option("NOTE", exportId, "note id, the start of one, or latest (see vocanta notes)")
      ->required();
  exportCommand
      ->add_option("-f,--format", exportFormats, "srt (default), vtt, txt or json; repeatable")
      ->check(formatCheck)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* exportFolderOption =
      exportCommand->add_option("--output", exportFolder, "folder for TITLE.FORMAT files");
  exportCommand->add_option("-o", exportFile, "file for the transcript (one format)")
      ->excludes(exportFolderOption);
  bool exportOverwrite = false;
  exportCommand->add_flag("--overwrite", exportOverwrite, "replace existing files");

  std::string deleteId;
  CLI::App* deleteCommand =
      app.add_subcommand("delete", "Delete a note with its recording and transcript.");
  auto* deleteIdOption = deleteCommand->add_option(
      "NOTE", deleteId, "note id, the start of one, or latest (see vocanta notes)");
  bool deleteFailed = false;
  deleteCommand->add_flag("--failed", deleteFailed, "every failed note (listed first)")
      ->excludes(deleteIdOption);

  CLI::App* stopCommand = app.add_subcommand(
      "stop", "End the service that vocanta started in the background (and no other).");

  ApiKeyOptions apiKeyOptions;
  CLI::App* apiKeyCommandLine = app.add_subcommand(
      "api-key",
      "Make an API key for the OpenAI-compatible endpoint (printed once), list or revoke keys.");
  apiKeyCommandLine->add_option("NAME", apiKeyOptions.name, "a name to recognise the key by");
  auto* listOption = apiKeyCommandLine->add_flag("--list", apiKeyOptions.list, "list the keys");
  apiKeyCommandLine
      ->add_option("--revoke", apiKeyOptions.revoke, "revoke the key with this id (see --list)")
      ->check(CLI::Validator(
          [](std::string& value) {
            return validApiKeyId(value) ? std::string() : std::string("an id that --list shows");
          },
          "ID"))
      ->excludes(listOption);
  apiKeyCommandLine->add_flag("--json", apiKeyOptions.asJson, "as JSON");

  try {
    app.parse(argc, argv);
    if (transcribeCommand->parsed()) {
      auto& inputs = transcribeOptions.inputs;
      if (!inputs.empty() && inputs.back() == "-") {
        inputs.pop_back();
        if (!outputFile.empty() || !outputFolder.empty()) {
          throw CLI::ValidationError("-", "cannot be combined with -o or --output");
        }
        outputFile = "-";
      }
      if (inputs.empty()) throw CLI::ValidationError("INPUT", "at least one input is required");
      for (const auto& input : inputs) {
        if (input == "-") throw CLI::ValidationError("INPUT", "standard input is not read");
      }
      transcribeOptions.formats =
          formatsOf(formatNames.empty() ? std::vector<std::string>{"srt"} : formatNames);
      if (!outputFile.empty() && (inputs.size() > 1 || transcribeOptions.formats.size() > 1)) {
        throw CLI::ValidationError("-o", "a single file takes one input in one format");
      }
      if (outputFile == "-") {
        transcribeOptions.toStandardOutput = true;
      } else if (!outputFile.empty()) {
        transcribeOptions.outputFile = outputFile;
      }
      if (!outputFolder.empty()) transcribeOptions.outputFolder = outputFolder;
      if (*titleOption) {
        if (title.find_first_not_of(" \t\r\n") == std::string::npos) {
          throw CLI::ValidationError("--title", "must not be empty");
        }
        const auto links = std::count_if(inputs.begin(), inputs.end(), isLinkInput);
        if (links > 1) {
          throw CLI::ValidationError(
              "--title", "names one note, and its transcript files: give one link at a time");
        }
        transcribeOptions.title = title;
      }
      if (*episodeOption) transcribeOptions.episode = episode;
    }
    if (deleteCommand->parsed() && !deleteFailed && deleteId.empty()) {
      throw CLI::ValidationError("NOTE", "name a note, or give --failed");
    }
    if (exportCommand->parsed()) {
      if (exportFormats.empty()) exportFormats = {"srt"};
      if ((exportFolder.empty() || exportFile == "-") && formatsOf(exportFormats).size() > 1) {
        throw CLI::ValidationError("--format", "several formats need --output FOLDER");
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);

  ProgressLine progress(stderr, ::isatty(STDERR_FILENO) == 1);
  try {
    if (stopCommand->parsed()) {
      const ServiceHttp http(localPort(), pageOrigin(applicationFolder()));
      return stopStartedService(http.port(), serviceAnswers(http), progress);
    }
    Session session = Session::connect(!noStart, progress);
    if (transcribeCommand->parsed()) return transcribe(session, progress, transcribeOptions);
    if (statusCommand->parsed()) return showStatus(session, statusJson);
    if (modelsCommand->parsed()) return showModels(session, modelsJson);
    if (notesCommand->parsed()) return listNotes(session, notesJson);
    if (exportCommand->parsed()) {
      std::optional<std::filesystem::path> file;
      std::optional<std::filesystem::path> folder;
      if (!exportFile.empty() && exportFile != "-") file = exportFile;
      if (!exportFolder.empty()) folder = exportFolder;
      return exportNote(session, progress, exportId, formatsOf(exportFormats), file, folder,
                        exportOverwrite);
    }
    if (deleteCommand->parsed()) {
      return deleteFailed ? deleteFailedNotes(session, progress)
                          : deleteNote(session, progress, deleteId);
    }
    if (apiKeyCommandLine->parsed()) return apiKeyCommand(session, progress, apiKeyOptions);
  } catch (const Refusal& refusal) {
    progress.end();
    progress.message("vocanta: " + forUser(refusal.what()));
    return kExitFailed;
  } catch (const std::exception& e) {
    progress.end();
    progress.message(std::string("vocanta: ") + e.what());
    return interrupted() ? kExitInterrupted : kExitFailed;
  }
  return kExitUsage;
}

}  // namespace
}  // namespace vocanta::client

int main(int argc, char** argv) { return vocanta::client::run(argc, argv); }
