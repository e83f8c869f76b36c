// The mDNS question and the reading of its answers, and the cleaning of names:
// pure functions over bytes (the fuzz target drives MDNSNames).
#include <algorithm>

#include "internal/base/strutil.hpp"
#include "internal/fleet/dns_message.hpp"
#include "internal/fleet/names.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

namespace {

// Builds the single mDNS query sent for an IPv4 address and turns the reply packets into a list of
// cleaned host names. The query asks for the address's reverse name and for three printer service
// types. When the replies are read, the reverse name is worked out again to pick the PTR records
// that match it. Candidates from replies go through the name cleaning, where an empty string means
// refused. Nothing is kept between calls.
const char* kServiceTypes[] = {"_printer._tcp.local.", "_ipp._tcp.local.", "_pdl-datastream._tcp.local."};

bool isIPAddress(std::string_view s) {
  if (ParseIPv4(s)) return true;
  // An IPv6 literal: hex digits and colons, with at least two colons.
  return std::count(s.begin(), s.end(), ':') >= 2 &&
         s.find_first_not_of("0123456789abcdef:.") == std::string_view::npos;
}

}  // namespace

// Lower-casing comes first because the character check below accepts only a-z. One trailing dot is
// dropped, so " Printer-1.Local. " gives "printer-1.local", while "a..b" is refused for its empty
// label.
std::string CleanName(std::string_view name) {
  std::string s = strutil::ToLower(strutil::TrimSpace(name));
  if (s.ends_with('.')) s.pop_back();
  if (s.empty() || s.size() > 191) return "";
  if (isIPAddress(s)) return "";
  for (const auto& label : strutil::Split(s, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return "";
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return "";
  }
  return s;
}

std::string reverseName(const std::string& address) {
  auto a = ParseIPv4(address);
  if (!a) return "";
  return std::to_string(*a & 0xFF) + "." + std::to_string((*a >> 8) & 0xFF) + "." +
         std::to_string((*a >> 16) & 0xFF) + "." + std::to_string(*a >> 24) + ".in-addr.arpa.";
}

Result<std::string> mdnsQuery(const std::string& address) {
  std::string rev = reverseName(address);
  if (rev.empty()) return Fail(Errorf("mdns: %q is not an IPv4 address", address));
  std::vector<dns::Question> qs = {{rev, dns::TypePTR, dns::ClassIN}};
  for (const char* t : kServiceTypes) qs.push_back({t, dns::TypePTR, dns::ClassIN});
  return dns::BuildQuery({}, qs);
}

std::vector<std::string> MDNSNames(const std::string& address, const std::vector<std::string>& answers) {
  std::vector<std::string> kept;
  std::string rev = strutil::ToLower(reverseName(address));
  auto addr = ParseIPv4(address);
  for (const auto& msg : answers) {
    dns::Parser p(msg);
    auto h = p.ReadHeader();
    if (!h) continue;
    if (Error e = p.SkipQuestions()) continue;
    std::vector<dns::Record> records;
    // The total is only what the packet claims; the loop stops at the first record that cannot be
    // read.
    int total = int(h->Answers) + h->Authorities + h->Additionals;
    for (int i = 0; i < total; ++i) {
      auto r = p.ReadRecord();
      if (!r) break;  // keep what was gathered before the section that failed
      records.push_back(std::move(*r));
    }
    // PTR and A records must match the address asked about; an SRV target is taken whatever its
    // owner name.
    for (const auto& r : records) {
      std::string cand;
      if (r.Type == dns::TypePTR && strutil::ToLower(r.Name) == rev)
        cand = CleanName(r.Target);
      else if (r.Type == dns::TypeSRV)
        cand = CleanName(r.Target);
      else if (r.Type == dns::TypeA && addr && r.A == *addr)
        cand = CleanName(r.Name);
      if (cand.empty() || !cand.ends_with(".local")) continue;
      if (std::find(kept.begin(), kept.end(), cand) == kept.end()) kept.push_back(cand);
    }
  }
  return kept;
}

}  // namespace tarnel::fleet
