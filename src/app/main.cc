#include <sys/resource.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bundle.h"
#include "app/data_directory.h"
#include "app/desktop_shell.h"
#include "app/launch.h"
#include "app/local_port.h"
#include "app/memory_pressure.h"
#include "app/quit_hooks.h"
#include "base/data_root_files.h"
#include "core/local_core.h"
#include "http/credentials.h"
#include "http/server.h"
#include "media/platform_media.h"

namespace vocanta {
namespace {

constexpr const char* kUsage =
    "usage: VocantaLocal [--headless | --in-place | --install | --install-user]\n"
    "\n"
    "Runs the Vocanta local transcription service on 127.0.0.1; it prints one line once it\n"
    "listens. Without --headless a tray item (where the desktop has one) opens the data folder\n"
    "and quits; SIGTERM and SIGINT quit too. A second launch is handed to the running one.\n"
    "Opened from the desktop, an application folder outside /opt and ~/Applications installs\n"
    "itself first.\n"
    "\n"
    "  --headless      run without any interface; browser pairing is refused\n"
    "  --in-place      run this application folder where it is, in the normal mode, even when\n"
    "                  started as if opened from the desktop (the command-line client starts the\n"
    "                  service so); it never installs itself\n"
    "  --install       install this application folder into /opt, or ~/Applications where /opt\n"
    "                  cannot be written, then start the installed copy\n"
    "  --install-user  the same, into ~/Applications only\n"
    "  --help, -h      print this text and exit\n"
    "\n"
    "The installer starts the installed copy with --quenlo-installed-path=PATH and\n"
    "--quenlo-install-complete; a copy started so checks that it is the signed copy at PATH.\n"
    "\n"
    "Environment:\n"
    "  QUENLO_LOCAL_PORT           service port (default 17863; unreadable or below 1024: 17863)\n"
    "  VOCANTA_LOCAL_ROOT          data folder, used as it is\n"
    "  QUENLO_LOCAL_ROOT           data folder when VOCANTA_LOCAL_ROOT is unset (earlier name)\n"
    "  XDG_DATA_HOME, HOME         without those two, the data folder is \"VocantaLocal\" in\n"
    "                              $XDG_DATA_HOME (when absolute), else in ~/.local/share\n"
    "  QUENLO_MODEL_FOLDER         Whisper model folder used for every preparation, whichever\n"
    "                              model is chosen; nothing is downloaded\n"
    "  QUENLO_MODEL_DIGESTS        JSON file {relative path: SHA-256} replacing the built-in\n"
    "                              digests of both models\n"
    "  HF_ENDPOINT                 model hub address (an http or https origin)\n"
    "  XDG_RUNTIME_DIR, TMPDIR     folder of the installer's lock file (else /tmp)\n"
    "  QUENLO_SILERO_COREML_MODEL  voice-activity model folder (default: \"SileroVAD\" in the\n"
    "                              application folder's Contents/Resources)\n"
    "  VOCANTA_WHISPER_PRECISION   recognizer precision: auto (default), f32, bf16 or int8\n"
    "  VOCANTA_WHISPER_ISA         instruction-set cap: avx2, avx512, avx512_bf16 or amx\n"
    "  OPENBLAS_CORETYPE           OpenBLAS kernel set for the recognizer (default: chosen for\n"
    "                              this CPU)\n";

bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

bool hasArgument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == wanted) return true;
  }
  return false;
}

struct Service {
  asio::io_context httpContext{1};
  asio::io_context coreContext{1};
  // Downloads and hashing hold a worker for minutes; detection and decoding need their own.
  asio::thread_pool workers{4};
  std::unique_ptr<Credentials> credentials;
  std::shared_ptr<LocalCore> core;
  std::unique_ptr<MemoryPressureWatcher> memoryPressure;
  std::unique_ptr<LocalHTTPServer> server;
  int lockDescriptor = -1;
  std::filesystem::path dataDirectory;
};

std::optional<std::filesystem::path> rootOverride() {
  for (const char* name : {"VOCANTA_LOCAL_ROOT", "QUENLO_LOCAL_ROOT"}) {
    if (const char* value = std::getenv(name)) return std::filesystem::path(value);
  }
  return std::nullopt;
}

[[noreturn]] void listenerFailed(const std::string& description) {
  std::fprintf(stderr, "Local service could not listen: %s\n", description.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Starts the service; false when another instance already holds the data directory.
bool startService(Service& service, bool allowBrowserConnection) {
  AppBundle bundle = AppBundle::running();
  CompanionLanguage language = companionLanguage(bundle);
  auto acquired =
      data_directory::acquire(data_directory::defaultParent(), rootOverride(), language);
  if (!acquired) return false;
  const std::filesystem::path root = acquired->root;

  std::set<std::string> origins{"http://localhost:14000", "http://127.0.0.1:14000"};
  if (auto listed = bundle.stringArray("QuenloAllowedOrigins")) {
    origins = std::set<std::string>(listed->begin(), listed->end());
  }
  service.credentials =
      std::make_unique<Credentials>(origins, root / data_root::kApprovedConnections, localPort());

  LocalCore::Options options;
  options.root = root;
  options.idleRetention = std::chrono::seconds(900);
  options.allowBrowserConnection = allowBrowserConnection;
  options.facts.componentVersion =
      bundle.string("CFBundleShortVersionString").value_or("development");
  options.facts.resources = bundle.resources();
  // The machine as it is: the steady clock and its timers, the real waits between download
  // attempts, recognizers loaded from the validated folder, no job observer.
  options.environment = CoreEnvironment{};
  try {
    service.core = LocalCore::create(service.coreContext, service.workers, *service.credentials,
                                     std::move(options));
  } catch (...) {
    ::close(acquired->lockDescriptor);
    throw;
  }

  std::weak_ptr<LocalCore> weakCore = service.core;
  service.memoryPressure = std::make_unique<MemoryPressureWatcher>([weakCore] {
    if (auto core = weakCore.lock()) core->releaseSuspendedModelAsync();
  });

  try {
    service.server = std::make_unique<LocalHTTPServer>(
        service.httpContext, *service.credentials, root, *service.core, localPort(),
        ServerOptions{}, [](std::error_code ec) { listenerFailed(ec.message()); });
  } catch (const std::system_error& error) {
    ::close(acquired->lockDescriptor);
    listenerFailed(error.code().message());
  }
  service.lockDescriptor = acquired->lockDescriptor;
  service.dataDirectory = root;

  std::printf("Vocanta local service: 127.0.0.1:%u; models load only when local mode is enabled.\n",
              static_cast<unsigned>(localPort()));
  std::fflush(stdout);
  return true;
}

// Each browser tab may hold an event stream and several requests: let the process use every
// descriptor the system allows it rather than the default soft limit.
void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The normal mode: the service's loops run on threads of their own while the main thread runs
// the desktop shell. The service lives until the process ends.
void runServiceThreads(Service& service) {
  for (asio::io_context* context : {&service.coreContext, &service.httpContext}) {
    std::thread([context] {
      auto work = asio::make_work_guard(*context);
      context->run();
    }).detach();
  }
}

int run(int argc, char** argv) {
  // Before anything else: the help touches neither the data folder nor the port.
  if (asksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (hasArgument(argc, argv, kInPlaceArgument) &&
      (hasArgument(argc, argv, "--install") || hasArgument(argc, argv, "--install-user"))) {
    std::fputs("VocantaLocal: --in-place cannot be combined with --install or --install-user\n",
               stderr);
    return 2;
  }
  raiseDescriptorLimit();
  const bool headless = hasArgument(argc, argv, "--headless");
  auto service = std::make_unique<Service>();
  if (!headless) {
    // The normal mode: browsers may pair, the desktop shell runs around the service. Its quit
    // path ends the downloader processes, which run in process groups of their own.
    quit_hooks::add([] { MediaProcesses::shared().stop(); });
    std::vector<std::string> arguments(argv + 1, argv + argc);
    runDesktopShell(arguments, [&service]() -> std::optional<std::filesystem::path> {
      if (!startService(*service, true)) return std::nullopt;
      runServiceThreads(*service);
      return service->dataDirectory;
    });
  }
  bool started;
  try {
    started = startService(*service, false);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Vocanta local service could not start: %s\n", error.what());
    return 2;
  }
  if (!started) return 0;

  // Quitting ends the downloader processes first: they run in process groups of their own and
  // would outlive the service.
  asio::signal_set quit(service->httpContext, SIGTERM, SIGINT);
  quit.async_wait([](std::error_code error, int) {
    if (error) return;
    MediaProcesses::shared().stop();
    std::_Exit(0);
  });
  auto coreWork = asio::make_work_guard(service->coreContext);
  std::thread coreThread([&] { service->coreContext.run(); });
  auto httpWork = asio::make_work_guard(service->httpContext);
  service->httpContext.run();  // never returns: the service lives until the process ends
  coreThread.join();
  return 0;
}

}  // namespace
}  // namespace vocanta

int main(int argc, char** argv) { return vocanta::run(argc, argv); }
