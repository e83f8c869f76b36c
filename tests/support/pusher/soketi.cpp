/*
 * Runs a real soketi server as a child process and publishes events to it through its HTTP API.
 * Start locates the server script, writes a config into a temporary folder, spawns node there and
 * polls until the port answers. The object it returns owns both process and folder, and its
 * destructor stops the one before removing the other. Trigger signs a request with the app's key
 * and secret and sends it through the same blocking HTTP helper that Start uses to see whether a
 * plain HTTP server is ready.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pusher/pusher.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::pusher {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Binding to port 0 makes the system pick a port. The acceptor closes on return, which leaves that
// port for the child to bind.
uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // start may equal the size after a trailing colon, where substr still gives an empty string.
  // "/a::/b" yields "/a", "" and "/b", and the empty entry is skipped rather than taken as the
  // working folder.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::string hmacHex(const std::string& key, const std::string& text) {
  // Sized for the largest digest OpenSSL makes; SHA-256 fills 32 bytes, so len decides how much is
  // encoded.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string md5Hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

Result<std::string> Soketi::Find() {
  if (!onPath("node")) return Fail(NewError("node is not installed"));
  std::vector<std::string> candidates;
  // The path from the environment is tried first, but one that does not exist falls through to the
  // installed copy.
  if (const char* env = std::getenv("TARNEL_SOKETI"); env && *env) candidates.emplace_back(env);
  candidates.push_back(std::string(PUSHER_SUPPORT_DIR) + "/soketi/node_modules/@soketi/soketi/bin/server.js");
  for (const auto& c : candidates) {
    if (std::filesystem::exists(c)) return c;
  }
  return Fail(
      NewError("soketi is not installed (scripts/setup installs it from scripts/packages/realtime.npm)"));
}

Result<std::unique_ptr<Soketi>> Soketi::Start(SoketiApp app) {
  Result<std::string> server = Find();
  if (!server) return Fail(server.error());
  // From here on each failure return destroys s, which removes the folder and stops the child if
  // one is running.
  std::unique_ptr<Soketi> s(new Soketi());
  s->app_ = std::move(app);
  s->dir_ = tarnel::testing::Utf8(tarnel::testing::MakeTempDir("tarnel-soketi"));
  s->port_ = freePort();
  uint16_t cluster = freePort();
  uint16_t metrics = freePort();
  // Its node discovery would otherwise broadcast to the whole network.
  nlohmann::json cfg = {
      {"host", "127.0.0.1"},
      {"port", s->port_},
      {"cluster.address", "127.0.0.1"},
      {"cluster.hostname", "127.0.0.1"},
      {"cluster.unicast", "127.0.0.1"},
      {"cluster.port", cluster},
      {"metrics.enabled", false},
      {"metrics.host", "127.0.0.1"},
      {"metrics.port", metrics},
      {"shutdownGracePeriod", 0},
      {"appManager.array.apps.0.id", s->app_.ID},
      {"appManager.array.apps.0.key", s->app_.Key},
      {"appManager.array.apps.0.secret", s->app_.Secret},
  };
  // With a certificate the server speaks TLS on its port, which also changes the readiness check
  // below.
  if (!s->app_.CertPath.empty()) {
    cfg["ssl.certPath"] = s->app_.CertPath;
    cfg["ssl.keyPath"] = s->app_.KeyPath;
  }
  std::string cfg_path = s->dir_ + "/soketi.json";
  std::ofstream(cfg_path) << cfg.dump(2);
  // Started from its own folder: soketi reads a .env file of its working folder.
  Result<testpeers::Child> child =
      testpeers::Spawn({"sh", "-c", "cd \"$1\" && exec node \"$2\" start --config=\"$3\"", "soketi", s->dir_,
                        *server, cfg_path},
                       {}, s->dir_ + "/soketi.log");
  if (!child) return Fail(child.error());
  s->pid_ = child->pid;
  // Node takes its time to start on a loaded machine: the limit only catches
  // a peer that never comes up.
  auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    // api() speaks plain HTTP and wants a 200, so it cannot probe a TLS server; there an accepted
    // TCP connection counts as ready.
    if (s->app_.CertPath.empty() ? static_cast<bool>(s->api("GET", "/", "")) : s->listening()) return s;
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop keeps polling; the pid comes back
    // only once it has exited.
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      std::ifstream log(s->dir_ + "/soketi.log");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      return Fail(Errorf("soketi exited at start: %s", text.substr(0, 2000)));
    }
    std::this_thread::sleep_for(50ms);
  }
  return Fail(NewError("soketi did not answer within 90 s"));
}

Soketi::~Soketi() {
  if (pid_ > 0) testpeers::Child{pid_}.Stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Opens a new connection for each call and returns the body of a 200 reply. Other statuses and
// thrown network errors both become a failed Result that names the method and path.
Result<std::string> Soketi::api(const std::string& method, const std::string& path, const std::string& body) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(5s);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req(http::string_to_verb(method), path, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> rep;
    http::read(stream, buf, rep);
    beast::error_code ec;
    // The reply has already been read, so an error from the shutdown is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    if (rep.result_int() != 200)
      return Fail(Errorf("soketi %s %s: %d %s", method, path, rep.result_int(), rep.body()));
    return rep.body();
  } catch (const std::exception& e) {
    return Fail(Errorf("soketi %s %s: %s", method, path, e.what()));
  }
}

bool Soketi::listening() const {
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Error Soketi::Trigger(const std::string& channel, const std::string& event, const std::string& data) {
  // The inner braces make a one-element array, so channel "room" is sent as ["room"]. The data
  // goes out as a JSON string, even when it holds JSON itself.
  std::string body = nlohmann::json{{"name", event}, {"channels", {channel}}, {"data", data}}.dump();
  std::string path = "/apps/" + app_.ID + "/events";
  auto ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Pusher signs the parameters sorted by name, which is the order they are written in here. The
  // hash covers the exact body bytes, so the same string must be sent.
  std::string query = "auth_key=" + app_.Key + "&auth_timestamp=" + std::to_string(ts.count()) +
                      "&auth_version=1.0&body_md5=" + md5Hex(body);
  // The signed text is the method, path and query on three lines, such as
  // "POST\n/apps/1/events\nauth_key=k&...". The signature is added to the URL afterwards because
  // it cannot cover itself.
  std::string signature = hmacHex(app_.Secret, "POST\n" + path + "\n" + query);
  Result<std::string> rep = api("POST", path + "?" + query + "&auth_signature=" + signature, body);
  return rep ? Error() : rep.error();
}

}  // namespace tarnel::pusher
