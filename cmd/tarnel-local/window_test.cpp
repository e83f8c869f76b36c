// The window under a real X server (Xvfb) and its own session bus: a second
// launch hands its link and files to the first and ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Window, SecondLaunchHandsOverItsLinkAndFilesOnce) {
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null && "
                  "/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb here";
  const ::tarnel::testing::TempDir tmp("tarnel-window-cmd");
  const fs::path dir = tmp.path;
  fs::create_directories(dir / "cfg");
  std::ofstream(dir / "a.pdf") << "a";
  std::ofstream(dir / "b b.pdf") << "b";
  std::ofstream(dir / "run.sh")
      << "#!/bin/bash\n"
      << "export TARNEL_LOCAL_CONFIG_DIR='" << (dir / "cfg").string() << "'\n"
      << "export XDG_RUNTIME_DIR='" << (dir / "rt").string() << "'\n"
      << "mkdir -m 700 -p \"$XDG_RUNTIME_DIR\"\n"
      << "/usr/bin/python3 '" << TARNEL_CMD_TESTDATA << "/bus_recorder.py' '" << (dir / "bus.jsonl").string()
      << "' 2>/dev/null &\n"
      << "R=$!\n"
      << "gdbus wait --session --timeout 120 org.kde.StatusNotifierWatcher\n"
      << "B='" << TARNEL_LOCAL_BIN << "'\n"
      << "\"$B\" run >'" << (dir / "first.log").string() << "' 2>&1 &\n"
      << "P=$!\n"
      // States, not times: a sanitizer build linking GTK takes long to start
      // on a loaded machine, and a window terminated before it is up is not
      // the order under test.
      << "for i in $(seq 1200); do ls \"$XDG_RUNTIME_DIR\"/*.sock >/dev/null 2>&1 && break; "
         "sleep 0.1; done\n"
      << "\"$B\" run 'morviktarnel://connect?code=ABCD-EFGH' '" << (dir / "a.pdf").string() << "' '"
      << (dir / "b b.pdf").string() << "' >'" << (dir / "second.log").string() << "' 2>&1\n"
      << "echo $? >'" << (dir / "second.rc").string()
      << "'\n"
      // The window loads its toolkit once it holds the instance: wait for
      // its tray and for the hand-over to be taken, not for a time.
      << "for i in $(seq 600); do grep -q '\"tray\"' '" << (dir / "bus.jsonl").string() << "' && grep -q "
      << "'a second launch handed over' '" << (dir / "cfg" / "agent.log").string()
      << "' && break; sleep 0.1; done\n"
      << "kill $P; wait $P; echo $? >'" << (dir / "first.rc").string() << "'\n"
      << "kill $R\n";
  std::string cmd =
      "timeout 280 xvfb-run -a -s '-screen 0 1280x800x24 -nolisten tcp' dbus-run-session -- bash '" +
      (dir / "run.sh").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()) >> 8, 0);

  EXPECT_EQ(slurp(dir / "second.rc"), "0\n");
  EXPECT_EQ(slurp(dir / "first.rc"), "0\n");  // a terminated window quits in order
  std::string first = slurp(dir / "cfg" / "agent.log");
  EXPECT_EQ(count(first, "msg=\"a second launch handed over\" link=true files=2"), 1u) << first;
  // The second process ended before it opened anything of its own.
  EXPECT_EQ(count(first, "a second launch"), 1u);
  EXPECT_EQ(slurp(dir / "second.log"), "");
  // The tray registered with its nine items (and two separators), labelled
  // in Spanish, the send item disabled while not connected.
  std::string bus = slurp(dir / "bus.jsonl");
  EXPECT_NE(
      bus.find(
          R"("items": [{"label": "Sin conectar", "enabled": false}, {"label": "En cola: 0 · Hoy: 0 enviados · 0 rechazados", "enabled": false}, "---", {"label": "Abrir Tarnel Local", "enabled": true}, {"label": "Enviar archivo al Tarnel…", "enabled": false}, {"label": "¿No imprime? Analizar…", "enabled": true}, {"label": "Abrir el Tarnel en el navegador", "enabled": true}, {"label": "Pausar envíos", "enabled": true}, "---", {"label": "Salir", "enabled": true}])"),
      std::string::npos)
      << bus;
  EXPECT_NE(bus.find(R"("tray": "MORVIK Tarnel Local · Sin conectar")"), std::string::npos) << bus;
  // The pairing code stays out of the log.
  EXPECT_EQ(first.find("ABCD-EFGH"), std::string::npos);
}

}  // namespace
