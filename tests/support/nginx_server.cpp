#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kex::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kLogWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr int kStartAttempts = 5;

// Fields of the access log, tab-separated. escape=default writes '"', '\\', control bytes and
// bytes >= 0x7f of values as \xHH, so a tab in a value cannot split a line wrongly.
constexpr const char* kLogFormat =
    "$scheme\\t$request_method\\t$request_uri\\t$uri\\t$status\\t$body_bytes_sent\\t"
    "$http_range\\t$http_if_range\\t$connection\\t$connection_requests\\t$http_user_agent";
constexpr size_t kLogFields = 11;

std::string errno_text(int err) { return std::strerror(err); }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  if (!f) throw std::runtime_error("nginx fixture: cannot write " + path);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("nginx fixture: cannot create " + path + ": " + errno_text(errno));
}

// Last `lines` lines of a file, for error messages.
std::string tail(const std::string& path, size_t lines) {
  std::string text = read_file(path);
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (size_t n = 0; n < lines && pos > 0; ++n) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      pos = 0;
      break;
    }
    pos = nl;
  }
  if (pos > 0) ++pos;  // skip the newline that ended the line before the tail
  return text.substr(pos);
}

// First executable called `name` on PATH or in the sbin directories, which ordinary users
// often do not have on PATH.
std::string find_program(const std::string& name) {
  const char* env_path = ::getenv("PATH");
  std::string dirs = env_path ? env_path : "";
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw std::runtime_error("nginx fixture: " + name + " not found on PATH or in the sbin directories");
}

// A path written into nginx.conf inside double quotes.
std::string conf_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // nginx expands variables in some path directives ("root") and has no escape for '$'.
    if (c == '$' || static_cast<unsigned char>(c) < 0x20)
      throw std::runtime_error("nginx fixture: unsupported character in path " + path);
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Starts argv[0] with stdin from /dev/null and stdout and stderr appended to log_path.
// With die_with_parent the kernel kills the child when the calling thread ends, so a
// test process that crashes or is killed does not leave a server behind.
// Throws when the program cannot be executed.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path, bool die_with_parent) {
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0)
    throw std::runtime_error("nginx fixture: cannot open " + log_path + ": " + errno_text(errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int exec_pipe[2];
  if (null_fd < 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    throw std::runtime_error("nginx fixture: cannot prepare a child process: " + errno_text(err));
  }

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  struct rlimit nofile {};
  int max_fd = (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
                nofile.rlim_cur < 1u << 20)
                   ? static_cast<int>(nofile.rlim_cur)
                   : 1 << 16;
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // ignored ones too
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // Descriptors the test process left inheritable (listening sockets of other servers,
    // for instance) must not live on in the child.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execv(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(exec_pipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int fork_err = errno;
  ::close(exec_pipe[1]);
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) {
    ::close(exec_pipe[0]);
    throw std::runtime_error("nginx fixture: fork failed: " + errno_text(fork_err));
  }
  // The pipe closes at exec; an errno arrives only when exec failed.
  int exec_err = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &exec_err, sizeof exec_err);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("nginx fixture: cannot run " + argv[0] + ": " + errno_text(exec_err));
  }
  return pid;
}

// Runs a short-lived tool to the end; throws with its output when it fails.
void run_tool(const std::vector<std::string>& argv, const std::string& log_path) {
  ::unlink(log_path.c_str());
  pid_t pid = spawn(argv, log_path, false);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("nginx fixture: waitpid failed: " + errno_text(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("nginx fixture: `" + cmd + "` failed:\n" + tail(log_path, 20));
  }
}

// The throwaway CA and the server certificate it issued; made once per process and removed
// when the process exits.
struct Credentials {
  TempDir dir;
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

std::unique_ptr<Credentials> make_credentials() {
  auto c = std::make_unique<Credentials>();
  const std::string openssl = find_program("openssl");
  const std::string cnf = c->dir.sub("openssl.cnf");
  const std::string log = c->dir.sub("openssl.log");
  const std::string ca_key = c->dir.sub("ca.key");
  const std::string csr = c->dir.sub("server.csr");
  c->ca_cert = c->dir.sub("ca.pem");
  c->server_cert = c->dir.sub("server.pem");
  c->server_key = c->dir.sub("server.key");
  // Our own configuration, so the system's openssl.cnf cannot add or clash with extensions.
  write_file(cnf,
             "[req]\n"
             "distinguished_name = dn\n"
             "prompt = no\n"
             "[dn]\n"
             "CN = KexLauncher test CA\n"
             "[ca_ext]\n"
             "basicConstraints = critical,CA:TRUE\n"
             "keyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n"
             "[server_ext]\n"
             "basicConstraints = critical,CA:FALSE\n"
             "keyUsage = critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectAltName = IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\n"
             "subjectKeyIdentifier = hash\n"
             "authorityKeyIdentifier = keyid,issuer\n");
  // P-256 keys: generated in milliseconds, unlike RSA.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> ca = {openssl, "req", "-x509", "-config", cnf, "-extensions", "ca_ext",
                                 "-subj", "/CN=KexLauncher test CA", "-days", "30",
                                 "-keyout", ca_key, "-out", c->ca_cert};
  ca.insert(ca.begin() + 2, new_key.begin(), new_key.end());
  run_tool(ca, log);
  std::vector<std::string> req = {openssl, "req", "-new", "-config", cnf, "-subj", "/CN=127.0.0.1",
                                  "-keyout", c->server_key, "-out", csr};
  req.insert(req.begin() + 2, new_key.begin(), new_key.end());
  run_tool(req, log);
  // A random serial: clients that cache certificates by issuer and serial never see two
  // different certificates with the same pair across runs.
  run_tool({openssl, "x509", "-req", "-in", csr, "-CA", c->ca_cert, "-CAkey", ca_key, "-set_serial",
            std::to_string(Clock::now().time_since_epoch().count() & 0x7fffffffffff), "-days", "30",
            "-extfile", cnf, "-extensions", "server_ext", "-out", c->server_cert},
           log);
  return c;
}

const Credentials& credentials() {
  static std::mutex mutex;
  static std::unique_ptr<Credentials> creds;
  std::lock_guard<std::mutex> lock(mutex);
  if (!creds) creds = make_credentials();
  return *creds;
}

// Two distinct ports that were free a moment ago on 127.0.0.1.
void pick_ports(int& a, int& b) {
  int fds[2] = {-1, -1};
  int ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      int err = errno;
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
      throw std::runtime_error("nginx fixture: cannot pick a loopback port: " + errno_text(err));
    }
    ports[i] = ntohs(addr.sin_port);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  a = ports[0];
  b = ports[1];
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Undoes escape=default: \xHH becomes the byte; "-" (nginx's empty value) becomes "".
std::string unescape(std::string_view v) {
  if (v == "-") return {};
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
      unsigned value = 0;
      auto r = std::from_chars(v.data() + i + 2, v.data() + i + 4, value, 16);
      if (r.ec == std::errc() && r.ptr == v.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

int64_t log_number(std::string_view v, std::string_view line) {
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
    throw std::runtime_error("nginx fixture: bad number in access log line: " + std::string(line));
  return n;
}

}  // namespace

std::vector<AccessEntry> parse_access_log(std::string_view text) {
  std::vector<AccessEntry> entries;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = text.substr(start, nl - start);
    std::vector<std::string_view> f;
    for (size_t s = 0;;) {
      size_t tab = line.find('\t', s);
      f.push_back(line.substr(s, tab == std::string_view::npos ? std::string_view::npos : tab - s));
      if (tab == std::string_view::npos) break;
      s = tab + 1;
    }
    if (f.size() != kLogFields)
      throw std::runtime_error("nginx fixture: access log line without the expected fields: " +
                               std::string(line));
    AccessEntry e;
    e.scheme = unescape(f[0]);
    e.method = unescape(f[1]);
    e.target = unescape(f[2]);
    e.path = unescape(f[3]);
    e.status = static_cast<int>(log_number(f[4], line));
    e.body_bytes = log_number(f[5], line);
    e.range = unescape(f[6]);
    e.if_range = unescape(f[7]);
    e.connection = log_number(f[8], line);
    e.connection_request = log_number(f[9], line);
    e.user_agent = unescape(f[10]);
    entries.push_back(std::move(e));
  }
  // Anything after the last newline is a line nginx is still writing.
  return entries;
}

NginxServer::NginxServer(std::string root, NginxOptions options) : options_(std::move(options)) {
  char* real = ::realpath(root.c_str(), nullptr);
  struct stat st;
  if (!real || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::free(real);
    throw std::runtime_error("nginx fixture: root is not a directory: " + root);
  }
  root_ = real;
  ::free(real);
  ca_file_ = &credentials().ca_cert;
  make_dir(dir_.sub("tmp"));
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (try_start()) return;
  }
  throw std::runtime_error("nginx fixture: every port pair tried was taken:\n" + tail(error_log_path(), 20));
}

bool NginxServer::try_start() {
  const Credentials& creds = credentials();
  const std::string nginx = find_program("nginx");
  pick_ports(port_, http_port_);
  base_url_ = "https://127.0.0.1:" + std::to_string(port_);
  base_url_http_ = "http://127.0.0.1:" + std::to_string(http_port_);

  const std::string pid_file = dir_.sub("nginx.pid");
  const std::string out_log = dir_.sub("nginx.out");
  const std::string conf_path = dir_.sub("nginx.conf");
  for (const std::string& p : {pid_file, out_log, error_log_path(), access_log_path()}) ::unlink(p.c_str());

  std::string user;
  if (::geteuid() == 0) {
    // As root nginx would switch to "nobody", which cannot read the fixture's private
    // directories; keep the current identity. (Single-process mode never switches anyway,
    // but this also keeps nginx from handing its temporary directories to nobody.)
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (pw && gr) user = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
  }
  const std::string root_q = conf_quote(root_);
  const std::string tmp = dir_.sub("tmp/");
  std::string server_common = "    root " + root_q + ";\n";
  if (!options_.extra_server_config.empty()) server_common += "    " + options_.extra_server_config + "\n";
  std::string conf =
      "# Written by the nginx test fixture for one server; removed with its directory.\n"
      "daemon off;\n"
      "master_process off;\n" +
      user +
      "pid " + conf_quote(pid_file) + ";\n"
      "lock_file " + conf_quote(dir_.sub("nginx.lock")) + ";\n"
      "error_log " + conf_quote(error_log_path()) + " info;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  client_body_temp_path " + conf_quote(tmp + "client_body") + ";\n"
      "  proxy_temp_path " + conf_quote(tmp + "proxy") + ";\n"
      "  fastcgi_temp_path " + conf_quote(tmp + "fastcgi") + ";\n"
      "  uwsgi_temp_path " + conf_quote(tmp + "uwsgi") + ";\n"
      "  scgi_temp_path " + conf_quote(tmp + "scgi") + ";\n"
      "  types { }\n"
      "  default_type application/octet-stream;\n"
      "  server_tokens off;\n"
      "  sendfile on;\n"
      "  open_file_cache off;\n"
      "  keepalive_timeout 60s;\n"
      "  keepalive_requests 100000;\n"
      // Channels keep a compressed copy beside a document ("<file>.gz"): served, as a
      // CDN would, to requests that take gzip.
      "  gzip_static on;\n"
      "  gzip_vary on;\n"
      "  log_format kex escape=default '" + kLogFormat + "';\n"
      "  access_log " + conf_quote(access_log_path()) + " kex;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
      "    ssl_certificate " + conf_quote(creds.server_cert) + ";\n"
      "    ssl_certificate_key " + conf_quote(creds.server_key) + ";\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n" +
      server_common +
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(http_port_) + ";\n" +
      server_common +
      "  }\n"
      "}\n";
  write_file(conf_path, conf);

  // -e: nginx writes to its error log before it has read the configuration.
  pid_t pid = spawn({nginx, "-p", dir_.path() + "/", "-c", conf_path, "-e", error_log_path()}, out_log, true);
  pid_ = pid;
  auto failure = [&](const std::string& what) {
    std::string msg = "nginx fixture: " + what + "\n--- " + error_log_path() + " (tail)\n" +
                      tail(error_log_path(), 20);
    std::string out = tail(out_log, 10);
    if (!out.empty()) msg += "--- " + out_log + " (tail)\n" + out;
    return std::runtime_error(msg);
  };

  const std::string pid_text = std::to_string(pid) + "\n";
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid_ = 0;
      // nginx retries a taken port for a while and then gives up.
      if (read_file(error_log_path()).find("Address already in use") != std::string::npos) return false;
      throw failure(WIFEXITED(status)
                        ? "nginx exited during start-up with code " + std::to_string(WEXITSTATUS(status))
                        : "nginx was killed by signal " + std::to_string(WTERMSIG(status)) +
                              " during start-up");
    }
    // The pid file is written after every listening socket is bound, so a connection now
    // reaches this nginx and not whoever might hold the port otherwise.
    if (read_file(pid_file) == pid_text && accepts_connections(port_) && accepts_connections(http_port_))
      return true;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      reap(pid);
      pid_ = 0;
      throw failure("nginx did not accept connections within 10 s");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
  if (pid_ <= 0 || stopped_) return;
  stopped_ = true;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  for (;;) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) return;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(pid_, SIGKILL);
  reap(pid_);
}

std::string NginxServer::access_log_path() const { return dir_.sub("access.log"); }
std::string NginxServer::error_log_path() const { return dir_.sub("error.log"); }

std::vector<AccessEntry> NginxServer::access_log(size_t at_least) const {
  const auto deadline = Clock::now() + kLogWait;
  for (;;) {
    std::vector<AccessEntry> entries = parse_access_log(read_file(access_log_path()));
    if (entries.size() >= at_least || Clock::now() > deadline) return entries;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace kex::test
