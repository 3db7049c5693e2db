#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vocanta::hub {

// How the client reaches the model hub. The same for every download. No credentials of any
// kind are ever sent: the hub's public repositories need none.
struct HubSettings {
  static constexpr const char* kDefaultEndpoint = "https://huggingface.co";

  // Base address of the hub, without a trailing "/".
  std::string endpoint = kDefaultEndpoint;

  // File transfers: the connection must be made, and data keep arriving, within this time.
  std::chrono::seconds downloadTimeout{60};
  // The same for the small requests around them (file lists, revision documents).
  std::chrono::seconds metadataTimeout{30};

  // Refuse every request: only what is already on the disk may be used.
  bool offline = false;

  // Proxies by the scheme of the address asked for (each hop of a redirect on its own); none
  // means a direct connection. `noProxy` lists hosts reached directly (libcurl's NOPROXY
  // form: names, domains, addresses, "*").
  std::optional<std::string> httpProxy;
  std::optional<std::string> httpsProxy;
  std::optional<std::string> noProxy;

  // Certificates that verify the hub's TLS certificates instead of the system's.
  std::optional<std::string> caFile;
  std::optional<std::string> caDirectory;

  // The settings the hub's official Python client takes from the environment, read the same
  // way:
  //   HF_ENDPOINT                  the endpoint, when it is an http or https address
  //   HF_HUB_DOWNLOAD_TIMEOUT      seconds, for file transfers
  //   HF_HUB_ETAG_TIMEOUT          seconds, for the small requests
  //   HF_HUB_OFFLINE, TRANSFORMERS_OFFLINE   "1", "ON", "YES" or "TRUE": no requests at all
  //   http_proxy, https_proxy, all_proxy, no_proxy, in lower or upper case (lower case first;
  //     HTTP_PROXY is not taken when REQUEST_METHOD is set, as in a CGI program)
  //   SSL_CERT_FILE, else REQUESTS_CA_BUNDLE, else CURL_CA_BUNDLE: a certificate file;
  //   SSL_CERT_DIR: a certificate folder
  // Timeouts that are not a positive whole number keep the defaults above. Tokens
  // (HF_TOKEN and the like) are never read.
  static HubSettings fromEnvironment();
};

}  // namespace vocanta::hub
