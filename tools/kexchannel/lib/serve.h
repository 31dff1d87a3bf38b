// A static HTTP server for a channel tree: GET and HEAD with byte ranges, for demos and
// local tests. Production channels are served by any static web server or CDN.
//
// Only regular files inside the channel are served: a path through a link (to anywhere,
// inside or out), a directory, and any name beginning with '.' (".kexchannel.lock",
// ".git/...") get 404. The channel directory itself may be given through a link.
//
// A file with a compressed copy beside it ("<file>.gz") is answered with that copy and
// "Content-Encoding: gzip" when the request takes gzip and has no Range header; its
// answers all carry "Vary: Accept-Encoding".
#pragma once

#include <memory>
#include <string>

namespace kex::publisher {

struct ServeOptions {
  std::string channelDir;
  std::string host = "127.0.0.1";  // loopback unless asked otherwise
  int port = 0;                    // 0: a free port chosen by the system
};

// True for the addresses that only this machine can reach: "localhost", 127.0.0.0/8 in
// dotted-quad form and "::1" (bracketed or not). Anything else may be reachable from
// other machines, and the server is plain HTTP.
bool is_loopback_host(const std::string& host);

class ChannelServer {
 public:
  ChannelServer();
  ~ChannelServer();  // stops
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Binds and starts answering on a background thread. False with err when the address
  // cannot be bound or the directory does not exist.
  bool start(const ServeOptions& options, std::string* err);
  int port() const;
  // Blocks until stop() is called from another thread.
  void wait();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kex::publisher
