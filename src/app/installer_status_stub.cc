// Stands in for a running service in the installer's tests: placed as the executable of an
// application folder, it listens on 127.0.0.1:$QUENLO_LOCAL_PORT and answers every request with
// the JSON in $VOCANTA_STUB_STATUS, or, when that is "silent", accepts and never answers.
// It prints "listening" once it accepts connections, and ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main() {
  const char* port = std::getenv("QUENLO_LOCAL_PORT");
  const char* status = std::getenv("VOCANTA_STUB_STATUS");
  if (!port || !status) return 2;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  const bool silent = std::strcmp(status, "silent") == 0;
  std::vector<int> held;
  while (true) {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    if (silent) {
      held.push_back(connection);
      continue;
    }
    char request[4096];
    (void)!::read(connection, request, sizeof request);
    std::string body = status;
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(connection, response.data(), response.size());
    ::close(connection);
  }
}
