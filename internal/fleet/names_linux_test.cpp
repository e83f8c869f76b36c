// Printer names: the DNS codec, the mDNS answers, and the two questions asked
// of real peers (a responder on loopback, dnsmasq as the resolver).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <thread>

#include "internal/base/strutil.hpp"

#include "internal/fleet/dns_message.hpp"
#include "internal/fleet/names.hpp"
#include "internal/fleet/snmp_testing.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

// An answer message written by hand: the records' owner names uncompressed,
// PTR/SRV bodies as names.
struct Rec {
  std::string name;
  uint16_t type;
  std::string body;  // raw rdata
};

std::string wireName(const std::string& dotted) {
  std::string out;
  for (const auto& l : strutil::Split(strutil::TrimSuffix(dotted, "."), ".")) {
    out.push_back(char(l.size()));
    out += l;
  }
  out.push_back('\0');
  return out;
}

void put16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}

std::string answer(const std::vector<Rec>& recs, int additional_from = -1) {
  std::string m;
  int an = additional_from < 0 ? int(recs.size()) : additional_from;
  put16(m, 0);
  put16(m, 0x8400);
  put16(m, 0);
  put16(m, uint16_t(an));
  put16(m, 0);
  put16(m, uint16_t(recs.size() - an));
  for (const auto& r : recs) {
    m += wireName(r.name);
    put16(m, r.type);
    put16(m, 1);
    put16(m, 0);
    put16(m, 120);
    put16(m, uint16_t(r.body.size()));
    m += r.body;
  }
  return m;
}

Rec ptr(const std::string& owner, const std::string& to) {
  return {owner, dns::TypePTR, wireName(to)};
}
Rec srv(const std::string& owner, const std::string& target) {
  std::string b;
  put16(b, 0);
  put16(b, 0);
  put16(b, 631);
  return {owner, dns::TypeSRV, b + wireName(target)};
}
Rec a(const std::string& owner, const std::string& ip) {
  uint32_t v = *ParseIPv4(ip);
  std::string b;
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
  return {owner, dns::TypeA, b};
}

TEST(Names, CleanNameTable) {
  const std::pair<const char*, const char*> cases[] = {
      {" NPI1A2B3C.local. ", "npi1a2b3c.local"},
      {"printer1.office.lan.", "printer1.office.lan"},
      {"My Printer._ipp._tcp.local", ""},
      {"under_score.local", ""},
      {"impresora-\xC3\xB1.local", ""},
      {"-lead.local", ""},
      {"trail-.local", ""},
      {"a..b", ""},
      {"192.168.1.20", ""},
      {"::1", ""},
      {"", ""},
      {".", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanName(in), want) << in;
  std::string l63(63, 'a');
  std::string n191 = l63 + "." + l63 + "." + l63;  // 191 bytes
  EXPECT_EQ(CleanName(n191), n191);
  EXPECT_EQ(CleanName(n191 + "b"), "") << "192 bytes";
  EXPECT_EQ(CleanName(std::string(64, 'a') + ".local"), "") << "a label of 64";
}

TEST(Names, QueryHoldsTheFourQuestionsCompressed) {
  EXPECT_EQ(reverseName("192.168.1.20"), "20.1.168.192.in-addr.arpa.");
  auto q = mdnsQuery("192.168.1.20");
  ASSERT_TRUE(q) << q.error().Text();
  dns::Parser p(*q);
  auto h = p.ReadHeader();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID, 0);
  EXPECT_EQ(h->Flags, 0);
  EXPECT_EQ(h->Questions, 4);
  // The three service types share "_tcp.local.": compressed, the message is
  // shorter than the four names written out.
  EXPECT_LT(q->size(), 12u + 4 * 4 + 28 + 22 + 18 + 28);
  size_t pos = 12;
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    auto n = p.ReadName(&pos);
    ASSERT_TRUE(n);
    names.push_back(*n);
    pos += 4;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"20.1.168.192.in-addr.arpa.", "_printer._tcp.local.",
                                             "_ipp._tcp.local.", "_pdl-datastream._tcp.local."}));
  EXPECT_EQ(pos, q->size());
  EXPECT_FALSE(mdnsQuery("printer.local"));
}

TEST(Names, ParserRefusesLoopsAndOverruns) {
  std::string head;
  put16(head, 0);
  put16(head, 0);
  put16(head, 1);
  put16(head, 0);
  put16(head, 0);
  put16(head, 0);
  const std::string cases[] = {
      head + "\xC0\x0C",  // points at itself
      head +
          "\x01"
          "a\xC0\x0C",  // points back at its own start
      head +
          "\x05"
          "ab",           // label past the end
      head + "\xC0\xFF",  // pointer past the end
      head +
          "\x80"
          "a",  // reserved label type
      head,     // a question that is not there
  };
  for (const auto& m : cases) {
    dns::Parser p(m);
    ASSERT_TRUE(p.ReadHeader());
    EXPECT_TRUE(p.SkipQuestions()) << "must fail";
  }
  // A name longer than 255 bytes on the wire through pointers.
  std::string m = head;
  std::string labels;
  for (int i = 0; i < 5; ++i) labels += char(60) + std::string(60, 'x');
  m += labels + '\0';
  put16(m, 12);
  put16(m, 1);
  dns::Parser p(m);
  ASSERT_TRUE(p.ReadHeader());
  EXPECT_TRUE(p.SkipQuestions());
}

TEST(Names, MDNSNamesTakesPtrSrvAndTheOwnA) {
  const std::string host = "192.168.1.20";
  std::vector<std::string> answers = {
      answer({ptr("20.1.168.192.in-addr.arpa.", "NPI1A2B3C.local."),
              ptr("_ipp._tcp.local.", "Office Printer._ipp._tcp.local."),
              srv("Office Printer._ipp._tcp.local.", "npi1a2b3c.local."),  // a repeat
              srv("x._ipp._tcp.local.", "elsewhere.example.com."),         // not .local
              a("brn-other.local.", "192.168.1.21"),                       // another address
              a("brn001ba9.local.", "192.168.1.20")},
             4),
      "\x00\x01garbage",
      answer({ptr("21.1.168.192.in-addr.arpa.", "other.local.")}),  // another address's PTR
  };
  // A section that breaks keeps what came before it.
  std::string cut = answer({srv("y._ipp._tcp.local.", "cut-printer.local."), ptr("z.local.", "w.local.")});
  cut.resize(cut.size() - 3);
  answers.push_back(cut);
  EXPECT_EQ(MDNSNames(host, answers),
            (std::vector<std::string>{"npi1a2b3c.local", "brn001ba9.local", "cut-printer.local"}));
}

// A responder on loopback that answers every query with the given message,
// plus one datagram from another address (127.0.0.2) first.
class Responder {
 public:
  explicit Responder(std::string reply) : reply_(std::move(reply)) {
    fd_ = bound("127.0.0.1", 0);
    other_ = bound("127.0.0.2", 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  int Port() const { return port_; }
  int Queries() const { return queries_; }

 private:
  static int bound(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      ::sendto(other_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::string reply_;
  int fd_ = -1, other_ = -1, port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> queries_ = 0;
  std::thread thread_;
};

TEST(Names, AskMDNSKeepsOnlyThePrintersAnswersWithinItsWindow) {
  Responder r(answer({ptr("1.0.0.127.in-addr.arpa.", "NPI1A2B3C.local.")}));
  NameSources src{.MDNSPort = r.Port(), .MDNSWindow = 300ms, .DNSServer = "127.0.0.1:9", .DNSTimeout = 200ms};
  auto start = std::chrono::steady_clock::now();
  auto names = namesFrom(Background(), "127.0.0.1", src);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], (Name{"npi1a2b3c.local", "mdns"}));
  EXPECT_EQ(r.Queries(), 1);
  EXPECT_LT(took, 2s) << "the window and the resolver's time-out bound the wait";

  // A name or an IPv6 address sends nothing.
  EXPECT_TRUE(namesFrom(Background(), "printer.local", src).empty());
  EXPECT_TRUE(namesFrom(Background(), "::1", src).empty());
  EXPECT_EQ(r.Queries(), 1);

  // The context's deadline cuts the window short.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  NameSources slow = src;
  slow.MDNSWindow = 5s;
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(askMDNS(ctx, "127.0.0.9", slow).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancel();
}

// dnsmasq on a loopback port as the resolver, with fixed reverse names.
class Dnsmasq {
 public:
  // dnsmasq also listens on TCP at the port, which another test may hold, and
  // a free port can be taken before it binds: it is started again on another
  // port when it has exited at once.
  Dnsmasq() {
    std::string prog = testing::FindProgram("dnsmasq");
    if (prog.empty()) return;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = testing::FreeUdpPort();
      pid_ = ::fork();
      if (pid_ == 0) {
        std::string port = "--port=" + std::to_string(port_);
        ::execl(prog.c_str(), "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                "--bind-interfaces", "--listen-address=127.0.0.1", "--user=root", "--pid-file=", port.c_str(),
                "--ptr-record=20.1.168.192.in-addr.arpa,PRINTER1.office.lan",
                "--ptr-record=21.1.168.192.in-addr.arpa,printer2.local",
                "--ptr-record=1.0.0.127.in-addr.arpa,box.office.lan",
                "--ptr-record=1.0.0.127.in-addr.arpa,shared.local",
                "--ptr-record=1.0.0.127.in-addr.arpa,late.local", "--log-facility=/dev/null", nullptr);
        ::_exit(127);
      }
      // Up once it takes a connection on its TCP side: a loaded machine can
      // take seconds to start it, and a query sent before costs the time-out.
      for (auto end = std::chrono::steady_clock::now() + 60s; pid_ > 0;) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
        } else if (listening() || std::chrono::steady_clock::now() >= end) {
          break;
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Up() const { return pid_ > 0; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Names, ReverseNamesFromTheResolver) {
  Dnsmasq dns;
  TARNEL_NEED_PEER(dns.Up(), "dnsmasq is not installed (apt-get install dnsmasq-base)");
  NameSources src{.MDNSPort = 9, .MDNSWindow = 50ms, .DNSServer = dns.Server(), .DNSTimeout = 2s};
  EXPECT_EQ(namesFrom(Background(), "192.168.1.20", src),
            (std::vector<Name>{{"printer1.office.lan", "dns"}}));
  EXPECT_EQ(namesFrom(Background(), "192.168.1.21", src), (std::vector<Name>{{"printer2.local", "mdns"}}));
  EXPECT_TRUE(namesFrom(Background(), "192.168.1.22", src).empty());

  // A resolver that never answers costs the time-out, not more.
  NameSources silent = src;
  silent.DNSServer = "127.0.0.1:" + std::to_string(testing::FreeUdpPort());
  silent.DNSTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reverseLookup(Background(), "192.168.1.20", silent).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Names, MdnsNamesComeFirstAndOnce) {
  // shared.local comes over both roads and is kept once, as mdns; the
  // resolver's .local name goes before its other name.
  Responder r(answer({ptr("1.0.0.127.in-addr.arpa.", "shared.local.")}));
  Dnsmasq dns;
  TARNEL_NEED_PEER(dns.Up(), "dnsmasq is not installed (apt-get install dnsmasq-base)");
  NameSources src{.MDNSPort = r.Port(), .MDNSWindow = 1s, .DNSServer = dns.Server(), .DNSTimeout = 10s};
  auto names = namesFrom(Background(), "127.0.0.1", src);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], (Name{"shared.local", "mdns"}));
  EXPECT_EQ(names[1], (Name{"late.local", "mdns"}));
  EXPECT_EQ(names[2], (Name{"box.office.lan", "dns"}));
}

}  // namespace
}  // namespace tarnel::fleet
