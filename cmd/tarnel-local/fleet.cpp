// `tarnel-local fleet scan|read|walk`: the fleet's SNMP tools for a
// technician, without an agent or an account.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strutil.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::cmd {

namespace {

using namespace std::chrono_literals;

struct SnmpFlags {
  std::string community;
  int64_t port = 0;
  std::chrono::nanoseconds timeout{0};

  fleet::Settings settings() const {
    fleet::Settings s;
    s.Community = std::string(strutil::TrimSpace(community));
    s.Port = (port >= 1 && port <= 65535) ? int(port) : 0;
    s.Timeout = timeout > 0ns ? std::chrono::duration_cast<Duration>(timeout) : Duration(0);
    s.Retries = 0;
    return s;
  }
};

void snmpFlags(flags::FlagSet& fs, SnmpFlags& f) {
  fs.StringVar(f.community, "community", "public", "SNMP read community");
  fs.IntVar(f.port, "port", 161, "SNMP port");
  fs.DurationVar(f.timeout, "timeout", 0ns, "per-attempt timeout (default: 800ms scanning, 2s reading)");
}

Error printJSON(const json::Ordered& v) {
  std::string text = json::Dump(v) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return NewError("writing to standard output failed");
  return {};
}

// Pads to a width counted in characters, as the table's columns are.
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = strutil::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The host first, then the options: the host must come before them.
std::pair<std::string, Args> takeHost(const Args& args) {
  if (!args.empty() && !args[0].starts_with("-")) return {args[0], Args(args.begin() + 1, args.end())};
  return {"", args};
}

Error fleetScan(const Args& args) {
  flags::FlagSet fs("fleet scan");
  SnmpFlags sf;
  snmpFlags(fs, sf);
  auto& ranges = fs.Strings(
      "range", "network to sweep, e.g. 192.168.1.0/24 (repeatable; default: this computer's networks)");
  bool& as_json = fs.Bool("json", false, "print JSON");
  if (auto r = fs.Parse(args); !r) return r.error();
  std::vector<fleet::Prefix> prefixes;
  for (const auto& r : ranges) {
    auto p = fleet::ParsePrefix(strutil::TrimSpace(r));
    if (!p) return Errorf("--range %q: %s", r, p.error().Text());
    prefixes.push_back(*p);
  }
  if (ranges.empty()) {
    prefixes = fleet::LocalPrefixes();
    if (prefixes.empty()) return NewError("no private IPv4 network on this computer: pass --range");
  }
  if (!as_json) {
    std::vector<std::string> texts;
    for (const auto& p : prefixes) texts.push_back(p.String());
    fmt::print("sweeping   {}\n", strutil::Join(texts, ", "));
    std::fflush(stdout);
  }
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 5min);
  fleet::DiscoverOptions opt;
  opt.Settings = sf.settings();
  auto res = fleet::Discover(ctx, prefixes, opt);
  cancel();
  if (res.err) return res.err;
  if (as_json) {
    json::Ordered out = nullptr;
    for (const auto& f : res.found) out.push_back(fleet::ToJson(f));
    return printJSON(out);
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  auto tenth = std::chrono::nanoseconds((took.count() + 50) / 100 * 100 * 1'000'000);
  fmt::print("found      {} printer(s) in {}\n\n", res.found.size(), DurationText(tenth));
  for (const auto& f : res.found) {
    fmt::print("{}  {} {} serial {} mac {}\n", pad(f.Host, 15), pad(OrDash(f.Vendor), 16),
               pad(OrDash(f.Model), 34), pad(OrDash(f.Serial), 18), OrDash(f.MAC));
  }
  return {};
}

std::string amount(const fleet::Supply& s) {
  if (s.Percent) return s.Receptacle ? fmt::format("{} % full", *s.Percent) : fmt::format("{} %", *s.Percent);
  return s.SomeRemaining ? "some remaining" : "unknown";
}

Error fleetRead(const Args& all) {
  auto [host, args] = takeHost(all);
  flags::FlagSet fs("fleet read");
  SnmpFlags sf;
  snmpFlags(fs, sf);
  auto& extras = fs.Strings("extra", "a vendor OID to read too, as name=oid (repeatable)");
  bool& as_json = fs.Bool("json", false, "print JSON");
  if (auto r = fs.Parse(args); !r) return r.error();
  if (host.empty()) return NewError("fleet read HOST");
  std::map<std::string, std::string> extra;
  for (const auto& e : extras) {
    auto cut = strutil::Cut(e, "=");
    std::string name = cut ? std::string(strutil::TrimSpace(cut->first)) : "";
    std::string oid = cut ? std::string(strutil::TrimSpace(cut->second)) : "";
    if (name.empty() || oid.empty()) return Errorf("--extra %q: want name=oid", e);
    extra[name] = oid;
  }
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  fleet::ReadOptions opt;
  opt.Settings = sf.settings();
  opt.Extra = extra;
  auto r = fleet::Read(ctx, host, opt);
  cancel();
  if (!r) return r.error();
  if (as_json) return printJSON(fleet::ToJson(*r));
  fmt::print("host       {}\n", OrDash(r->Host));
  fmt::print("serial     {}\n", OrDash(r->Serial));
  fmt::print("status     device={} printer={}\n", OrDash(r->DeviceStatus), OrDash(r->PrinterStatus));
  if (!r->Errors.empty()) fmt::print("errors     {}\n", strutil::Join(r->Errors, ", "));
  for (const auto& c : r->Counters) fmt::print("counter    marker {}: {} {}\n", c.Marker, c.Value, c.Unit);
  for (const auto& s : r->Supplies)
    fmt::print("supply     {} {} {} {}  ({}/{})\n", pad(s.Kind, 12), pad(OrDash(s.Colour), 8),
               pad(amount(s), 14), s.Description, s.Level, s.Max);
  for (const auto& a : r->Alerts)
    fmt::print("alert      {} {} code {} {} {}\n", pad(a.Severity, 8), pad(OrDash(a.Group), 10),
               pad(std::to_string(a.Code), 5), OrDash(a.Name), a.Description);
  for (const auto& d : r->Display) fmt::print("display    {}\n", d);
  for (const auto& [name, value] : r->Extra) fmt::print("extra      {} = {}\n", name, value);
  return {};
}

Error fleetWalk(const Args& all) {
  auto [host, args] = takeHost(all);
  flags::FlagSet fs("fleet walk");
  SnmpFlags sf;
  snmpFlags(fs, sf);
  std::string& root =
      fs.String("root", "1.3.6.1.4.1", "subtree to walk (default: every vendor's private MIB)");
  bool& as_json = fs.Bool("json", false, "print JSON (usable as a test fixture)");
  if (auto r = fs.Parse(args); !r) return r.error();
  if (host.empty()) return NewError("fleet walk HOST");
  auto [ctx, cancel] = WithTimeout(Background(), 5min);
  auto values = fleet::WalkHost(ctx, host, root, sf.settings());
  cancel();
  if (!values) return values.error();
  if (as_json) {
    json::Ordered out = nullptr;
    for (const auto& v : *values) out.push_back(fleet::ToJson(v));
    return printJSON(out);
  }
  for (const auto& v : *values) fmt::print("{} = {}\n", v.OID, v.Text);
  std::fflush(stdout);
  fmt::print(stderr, "{} values under {}\n", values->size(), root);
  return {};
}

}  // namespace

Error FleetCmd(const Args& args) {
  if (args.empty()) return NewError("fleet scan | read HOST | walk HOST");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "scan") return fleetScan(rest);
  if (args[0] == "read") return fleetRead(rest);
  if (args[0] == "walk") return fleetWalk(rest);
  return Errorf("fleet: unknown subcommand %q (scan | read | walk)", args[0]);
}

}  // namespace tarnel::cmd
