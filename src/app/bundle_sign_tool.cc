// Signs, verifies and shows the signature of an application folder.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app/bundle_signature.h"
#include "testing/tool_help.h"

namespace {

constexpr const char* kUsage =
    "usage: bundle-sign sign [--key KEY.pem] APP\n"
    "       bundle-sign verify APP\n"
    "       bundle-sign display APP\n"
    "       bundle-sign new-key KEY.pem\n"
    "\n"
    "sign     writes APP/Contents/_CodeSignature/CodeResources.json: the digest of every file\n"
    "         under APP/Contents, signed with the Ed25519 private key KEY.pem, or ad hoc\n"
    "         (digests only, no team) without --key\n"
    "verify   exits 0 when APP's files and signature match, else 1 with the reason\n"
    "display  verifies, then prints TeamIdentifier= and the team (the first ten hexadecimal\n"
    "         digits of the SHA-256 of the public key), or \"not set\" for an ad hoc signature\n"
    "new-key  writes a new Ed25519 private key to KEY.pem (0600; never over an existing file)\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "bundle-sign: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vocanta;
  // Comes before the count check: a lone help option makes argc 2, which would otherwise end as a
  // usage error.
  if (testing::answerHelp(argc, argv, kUsage)) return 0;
  // Each command needs at least its name and one path, so argc is 3 or more. Status 2 means wrong
  // usage; status 1 is kept for a command that failed.
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  try {
    if (command == "sign" && argc == 3) {
      signature::sign(argv[2], std::nullopt);
    } else if (command == "sign" && argc == 5 && std::strcmp(argv[2], "--key") == 0) {
      // The option has one fixed place: in "sign --key KEY.pem APP" the key is argv[3] and the
      // folder argv[4].
      signature::sign(argv[4], std::filesystem::path(argv[3]));
    } else if (command == "verify" && argc == 3) {
      signature::verify(argv[2]);
      // Reached only when verify returns; a mismatch throws and ends in the handler below.
      std::printf("%s: valid\n", argv[2]);
    } else if (command == "display" && argc == 3) {
      // The team comes from verify itself, so none is printed for a folder that does not match its
      // signature.
      auto team = signature::verify(argv[2]);
      std::printf("TeamIdentifier=%s\n", team ? team->c_str() : "not set");
    } else if (command == "new-key" && argc == 3) {
      signature::generateKey(argv[2]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}
