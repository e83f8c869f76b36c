// powershell: a stand-in for Windows PowerShell in tests.
//
// It is started like the real one (-NoProfile -NonInteractive -ExecutionPolicy
// Bypass -Command SCRIPT) and works in the folder named by TARNEL_FAKE_PS_DIR:
//
// - every run is recorded as calls/NNN.json ({"args": [...], "script": "..."},
//   numbered from 001 in the order the runs began);
// - rules.json says how to answer: a list of rules, the first whose "contains"
//   (a text, or a list of texts that must all be there) is found in the script
//   answers, with "stdout" (a text) or "stdout_file" (a path), "stderr",
//   "exit" (the exit code), "delay_ms" (a wait before answering) and "child"
//   (true: first start a process of its own that sleeps, its id written to
//   child.pid, as a script that started a program would) and "calls" (a list
//   of run numbers: the rule answers only those runs);
// - scenario.json, when present, plays the computer round by round:
//   {"advance_on": TEXT, "rounds": [[rules...], [rules...], ...]}; each run
//   whose script holds TEXT starts the next round (its number is kept in the
//   file "round"), and the rules of the current round (the last one once the
//   list is over) are tried before those of rules.json;
// - a script that no rule answers fails with exit code 97.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int record(const std::string& dir, const nlohmann::json& call) {
  std::string calls = dir + "/calls";
  ::mkdir(calls.c_str(), 0755);
  for (int n = 1; n < 100000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%03d.json", n);
    std::string path = calls + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;
    std::string text = call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ssize_t w = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (w != static_cast<ssize_t>(text.size())) std::exit(96);
    return n;
  }
  std::exit(96);
}

bool matches(const nlohmann::json& contains, const std::string& script) {
  if (contains.is_string()) return script.find(contains.get<std::string>()) != std::string::npos;
  if (!contains.is_array()) return false;
  for (const auto& c : contains) {
    if (!c.is_string() || script.find(c.get<std::string>()) == std::string::npos) return false;
  }
  return true;
}

// The round this run belongs to, moving on when the script starts one.
int currentRound(const std::string& dir, bool advance) {
  int fd = ::open((dir + "/round").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) std::exit(96);
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  int round = n > 0 ? std::atoi(buf) : 0;
  if (advance) {
    ++round;
    std::string text = std::to_string(round);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
      std::exit(96);
  }
  ::close(fd);  // also releases the lock
  return round;
}

// The rules of the scenario's current round, or none.
nlohmann::json scenarioRules(const std::string& dir, const std::string& script) {
  std::string text = readFile(dir + "/scenario.json");
  if (text.empty()) return nlohmann::json::array();
  nlohmann::json scenario = nlohmann::json::parse(text, nullptr, false);
  if (!scenario.is_object() || !scenario.contains("rounds") || !scenario["rounds"].is_array() ||
      scenario["rounds"].empty()) {
    std::cerr << "fake powershell: scenario.json needs a list of rounds\n";
    std::exit(98);
  }
  std::string marker = scenario.value("advance_on", "");
  int round = currentRound(dir, !marker.empty() && script.find(marker) != std::string::npos);
  const auto& rounds = scenario["rounds"];
  if (round < 1) return nlohmann::json::array();
  size_t at = std::min<size_t>(size_t(round), rounds.size()) - 1;
  return rounds[at].is_array() ? rounds[at] : nlohmann::json::array();
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("TARNEL_FAKE_PS_DIR");
  if (!dir_env || !*dir_env) {
    std::cerr << "fake powershell: TARNEL_FAKE_PS_DIR is not set\n";
    return 98;
  }
  std::string dir = dir_env;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string script;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-Command") script = args[i + 1];
  }
  const int call = record(dir, {{"args", args}, {"script", script}});

  nlohmann::json rules = nlohmann::json::parse(readFile(dir + "/rules.json"), nullptr, false);
  if (!rules.is_array()) {
    std::cerr << "fake powershell: rules.json is not a list\n";
    return 98;
  }
  nlohmann::json played = scenarioRules(dir, script);
  played.insert(played.end(), rules.begin(), rules.end());
  rules = std::move(played);
  for (const auto& rule : rules) {
    if (!matches(rule.value("contains", nlohmann::json()), script)) continue;
    if (rule.contains("calls")) {
      const auto& only = rule["calls"];
      if (std::find(only.begin(), only.end(), call) == only.end()) continue;
    }
    if (rule.value("child", false)) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(dir + "/child.pid") << pid << "\n";
    }
    if (int ms = rule.value("delay_ms", 0); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::string out = rule.value("stdout", "");
    if (rule.contains("stdout_file")) out = readFile(rule["stdout_file"].get<std::string>());
    std::cout << out << std::flush;
    std::cerr << rule.value("stderr", "") << std::flush;
    return rule.value("exit", 0);
  }
  std::cerr << "fake powershell: no rule answers this script\n";
  return 97;
}
