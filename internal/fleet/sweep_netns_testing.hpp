// A printer network of the tests' own (not part of the library): a network
// namespace whose loopback holds a private /24, with snmpd serving three
// printers and a switch on four of its addresses. The namespace is made and
// removed by the fixture; work that must run inside it goes through InNet,
// on a thread that has entered it (sockets, threads and children it starts
// stay in the namespace).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/fleet/snmp_testing.hpp"

namespace tarnel::fleet::testing {

struct NetPrinter {
  std::string host, serial, sys_object_id, descr, model, mac_hex, mac;
};

inline const std::vector<NetPrinter>& NetPrinters() {
  static const std::vector<NetPrinter> p = {
      {"10.77.0.2", "E78234K1N", "1.3.6.1.4.1.2435.2.3.9.1", "Brother NC-8300w, Firmware Ver.1.10",
       "Brother HL-L2350DW series", "001BA9123456", "00:1B:A9:12:34:56"},
      {"10.77.0.3", "CNB1K2L3M4", "1.3.6.1.4.1.11.2.3.9.1", "HP ETHERNET MULTI-ENVIRONMENT",
       "HP LaserJet M404dn", "3C2AF4000102", "3C:2A:F4:00:01:02"},
      {"10.77.0.10", "X5Y6Z7", "1.3.6.1.4.1.18334.1.1.1", "KONICA MINOLTA bizhub C300i", "", "00206B0A0B0C",
       "00:20:6B:0A:0B:0C"},
  };
  return p;
}

class PrinterNet {
 public:
  static constexpr const char* kSwitch = "10.77.0.4";
  static constexpr const char* kPrefix = "10.77.0.0/24";

  PrinterNet() : name_("tarnel-sweep-" + std::to_string(::getpid())) {}
  ~PrinterNet() {
    agents_.clear();  // stopped before the namespace goes
    if (made_) Shell("ip netns del " + name_ + " 2>/dev/null");
  }

  // "" when the namespace and its agents run; else why not.
  std::string Start(bool with_switch = true) {
    if (::geteuid() != 0) return "network namespaces need root here";
    if (!Snmpd::Installed()) return "snmpd is not installed (apt-get install snmpd snmp)";
    Shell("ip netns del " + name_ + " 2>/dev/null");
    if (Shell("ip netns add " + name_) != 0) return "ip netns add failed";
    made_ = true;
    std::string cmd = "set -e; ip -n " + name_ + " link set lo up; for a in 1 2 3 4 10; do ip -n " + name_ +
                      " addr add 10.77.0.$a/24 dev lo; done";
    if (Shell(cmd) != 0) return "could not give the namespace its addresses";
    std::string why;
    InNet([&] {
      for (const auto& p : NetPrinters()) {
        auto d = std::make_unique<Snmpd>();
        std::string body = "sysDescr " + p.descr + "\nsysName prn-" + p.serial + "\nsysObjectID ." +
                           p.sys_object_id + "\noverride .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"" + p.serial +
                           "\"\noverride .1.3.6.1.2.1.2.2.1.6.1 octet_str 0x" + p.mac_hex + "\n";
        if (!p.model.empty())
          body +=
              "override .1.3.6.1.2.1.25.3.2.1.2.1 object_id .1.3.6.1.2.1.25.3.1.5\n"
              "override .1.3.6.1.2.1.25.3.2.1.3.1 octet_str \"" +
              p.model + "\"\n";
        if (Error e = d->Start(body, p.host, kPrinterViews(), 161, kPrefix)) why = e.Text();
        agents_.push_back(std::move(d));
      }
      if (!with_switch) return;
      auto sw = std::make_unique<Snmpd>();
      if (Error e = sw->Start("sysDescr Managed switch\nsysObjectID .1.3.6.1.4.1.9.1.1\n", kSwitch,
                              {".1.3.6.1.2.1.1", ".1.3.6.1.2.1.2"}, 161, kPrefix))
        why = e.Text();
      agents_.push_back(std::move(sw));
    });
    return why;
  }

  // Runs fn on a thread that has entered the namespace.
  template <typename F>
  void InNet(F fn) const {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      fn();
    });
    t.join();
  }

  const std::string& Name() const { return name_; }
  static int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

 private:
  static std::vector<std::string> kPrinterViews() {
    return {".1.3.6.1.2.1.1", ".1.3.6.1.2.1.2.2.1.6", ".1.3.6.1.2.1.25.3.2.1", ".1.3.6.1.2.1.43"};
  }
  std::string name_;
  bool made_ = false;
  std::vector<std::unique_ptr<Snmpd>> agents_;
};

}  // namespace tarnel::fleet::testing
