// The channel server's connections, seen from both ends in one process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kexchannel/lib/serve.h"
#include "support/temp_dir.h"

namespace kex::publisher {
namespace {

using test::TempDir;
using test::write_text;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process whose local and remote ends are the given ones, or -1.
int socket_between(const sockaddr_in& local, const sockaddr_in& remote) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in mine{};
    sockaddr_in peer{};
    socklen_t mine_len = sizeof mine;
    socklen_t peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && same_address(mine, local) &&
        same_address(peer, remote)) {
      return fd;
    }
  }
  return -1;
}

// A launcher fetches thousands of small files one after another on each kept-alive
// connection. The server writes an answer's head and body separately, so with Nagle's
// algorithm on, every small body waits for the client's delayed acknowledgement of the head.
TEST(Serve, SmallAnswersDoNotWaitForTheClientsAcknowledgement) {
  TempDir t;
  const std::string body(3000, 'k');
  write_text(t.sub("channel") + "/small.bin", body);
  ChannelServer server;
  ServeOptions options;
  options.channelDir = t.sub("channel");
  std::string err;
  ASSERT_TRUE(server.start(options, &err)) << err;

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  // Two requests on the connection, each read whole before the next is sent, as a
  // launcher's worker does.
  for (int i = 0; i < 2; ++i) {
    const std::string request = "GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos || answer.size() < head_end + 4 + body.size()) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "connection ended after " << answer.size() << " bytes";
      answer.append(buf, static_cast<size_t>(n));
      head_end = answer.find("\r\n\r\n");
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, head_end);
    EXPECT_EQ(answer.substr(head_end + 4), body);
  }

  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
  const int accepted = socket_between(to, local);
  ASSERT_GE(accepted, 0) << "the server's end of the connection was not found";
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0) << std::strerror(errno);
  EXPECT_NE(nodelay, 0) << "Nagle's algorithm is on for the server's connections";
  close(client);
}

}  // namespace
}  // namespace kex::publisher
