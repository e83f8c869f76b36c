// tarnel-stub: the stand-in Tarnel as a program, for end-to-end tests and the
// demo. It serves until interrupted and prints its address once it listens:
//   tarnel-stub listening on http://127.0.0.1:41234
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/base/flags.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace {

// The handler only sets this flag and main's loop polls it, because a signal handler may do little
// more than write a volatile sig_atomic_t.
volatile std::sig_atomic_t stop_requested = 0;
void onSignal(int) {
  stop_requested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  flags::FlagSet fs("tarnel-stub");
  std::string& seed_path =
      fs.String("seed", "", "JSON file with the pairing codes, account and published configuration");
  std::string& listen =
      fs.String("listen", "127.0.0.1:0", "address to listen on (host:port; port 0 picks a free one)");
  std::string& url_file = fs.String("url-file", "", "file to write the base address into once listening");
  std::string& record = fs.String("record", "", "file to append every request to, one JSON object a line");
  bool& no_hash = fs.Bool("no-hash", false, "do not hash uploaded parts (for throughput measurements)");
  int64_t& body_cap = fs.Int("body-cap", 16 << 20, "bytes of each body and part kept in memory");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = fs.Parse(args);
  // Asking for help ends with 0 and a bad command line with 2. Failures met later, such as an
  // unreadable seed or a refused listen, end with 1.
  if (!rest) return rest.error() == flags::ErrHelp ? 0 : 2;

  stub::Seed seed;
  if (!seed_path.empty()) {
    std::ifstream in(seed_path);
    if (!in) {
      std::cerr << "tarnel-stub: cannot read " << seed_path << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off by the last argument, bad JSON comes back as a discarded value
    // and ends in the message below instead of an uncaught throw.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::cerr << "tarnel-stub: " << seed_path << " is not a JSON object\n";
      return 1;
    }
    seed = stub::Seed::FromJson(j);
  }
  stub::Server::Options opt;
  opt.HashParts = !no_hash;
  // A negative cap becomes 0 before the cast, since a size_t made from -1 would be a huge limit.
  // The default 16 << 20 is 16777216 bytes.
  opt.BodyCap = static_cast<size_t>(std::max<int64_t>(0, body_cap));
  size_t colon = listen.rfind(':');
  opt.Host = colon == std::string::npos ? listen : listen.substr(0, colon);
  if (colon != std::string::npos) {
    try {
      opt.Port = static_cast<uint16_t>(std::stoul(listen.substr(colon + 1)));
    } catch (const std::exception&) {
      std::cerr << "tarnel-stub: --listen wants host:port, not " << listen << "\n";
      return 2;
    }
  }
  std::shared_ptr<std::ofstream> rec;
  // The request callback holds this mutex by reference, so it is declared before the server and
  // thus destroyed after it.
  std::mutex rec_mu;
  if (!record.empty()) {
    rec = std::make_shared<std::ofstream>(record, std::ios::app);
    opt.OnRequest = [rec, &rec_mu](const stub::Request& r) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.Headers) headers[k] = v;
      nlohmann::json j = {
          {"method", r.Method}, {"target", r.Target}, {"headers", headers}, {"body_size", r.BodySize}};
      // Only a body of at most 65536 bytes that is not a form is written out. A longer one shows
      // just its body_size, and a form shows its parts below.
      if (r.Parts.empty() && r.BodySize <= 65536) j["body"] = r.Body;
      for (const auto& p : r.Parts) {
        j["parts"].push_back(
            {{"name", p.Name}, {"filename", p.FileName}, {"size", p.Size}, {"sha256", p.SHA256}});
      }
      // Each record goes out as one whole line even if two requests end together. The replace
      // handler puts a substitute character for invalid UTF-8, where dump would otherwise throw on
      // a binary body.
      std::lock_guard lock(rec_mu);
      *rec << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      rec->flush();
    };
  }
  std::unique_ptr<stub::Tarnel> tarnel;
  try {
    tarnel = std::make_unique<stub::Tarnel>(std::move(seed), std::move(opt));
  } catch (const std::exception& e) {
    std::cerr << "tarnel-stub: cannot listen on " << listen << ": " << e.what() << "\n";
    return 1;
  }
  // The handlers are in place before the address is announced, so whoever reads it can interrupt
  // the program at once and still get an orderly Stop.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (!url_file.empty()) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // line on standard output appears.
    std::ofstream(url_file) << tarnel->URL() << "\n";
  }
  std::cout << "tarnel-stub listening on " << tarnel->URL() << std::endl;
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tarnel->Stop();
  return 0;
}
