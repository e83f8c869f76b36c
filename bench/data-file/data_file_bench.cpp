// Loads a CSV file and a workbook of the same rows into in-memory databases,
// as a data run does, and prints the time and the peak memory of each load
// beside the sqlite3 shell's .import of the same CSV file and openpyxl's
// read-only iteration of the same workbook. Each load runs in a child process
// of its own, so that its peak is its own, and the rounds of the two sides
// take turns.
//
//   tarnel_bench_data_file [rows...]     (default: 100000)
//   tarnel_bench_data_file --make rows folder   (the files alone)
//   tarnel_bench_data_file --load file          (one load alone, for a profiler)
//
// Targets: our peak at most 64 MiB above the loaded table's size; faster
// than both references, and within twice openpyxl's memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/data/datafile.hpp"

namespace {

using namespace tarnel;

const char* kNames[] = {"Ana García", "Luis Pérez", "Peña, S.L.", "Café \"El Sol\"", "Íñigo Ruiz"};
constexpr int kRounds = 3;

void makeCsv(const std::string& path, int rows) {
  std::ofstream f(path, std::ios::binary);
  f << "Fecha,Cliente ID,Nombre,Importe,Pagado,Nota\n";
  for (int i = 0; i < rows; ++i) {
    std::string name = kNames[i % 5];
    if (name.find_first_of(",\"") != std::string::npos) {
      std::string q = "\"";
      for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      name = q + "\"";
    }
    f << "2024-05-" << (i % 28 + 1) << "," << 100000 + i << "," << name << "," << (i % 1000) * 1.25 << ","
      << (i % 2 ? "true" : "false") << ",fila " << i << "\n";
  }
}

void makeWorkbook(const std::string& path, int rows) {
  // Shared strings, as Excel writes them (libxlsxwriter's constant-memory
  // mode would write inline strings instead).
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Ventas");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00");
  const char* headers[] = {"Fecha", "Cliente ID", "Nombre", "Importe", "Pagado", "Nota"};
  for (int c = 0; c < 6; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  for (int i = 0; i < rows; ++i) {
    auto r = static_cast<lxw_row_t>(i + 1);
    lxw_datetime d = {2024, 5, i % 28 + 1, 0, 0, 0};
    worksheet_write_datetime(ws, r, 0, &d, date);
    worksheet_write_number(ws, r, 1, 100000 + i, nullptr);
    worksheet_write_string(ws, r, 2, kNames[i % 5], nullptr);
    worksheet_write_number(ws, r, 3, (i % 1000) * 1.25, money);
    worksheet_write_boolean(ws, r, 4, i % 2, nullptr);
    worksheet_write_string(ws, r, 5, ("fila " + std::to_string(i)).c_str(), nullptr);
  }
  workbook_close(wb);
}

struct Figure {
  double seconds = 0;
  double peak_mib = 0;
  double table_mib = 0;  // ours: the loaded tables' pages
  bool ok = false;
};

// Runs fn in a child (its result line through a pipe: "ok table_bytes").
Figure measure(const std::function<bool(double& table_bytes)>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double table = 0;
    bool ok = fn(table);
    std::string line = std::to_string(table);
    if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(2);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string line;
  char buf[128];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figure f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_mib = ru.ru_maxrss / 1024.0;
  f.table_mib = std::atof(line.c_str()) / (1024.0 * 1024.0);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

// A program of its own, with its output thrown away.
Figure measureExec(const std::vector<std::string>& argv) {
  return measure([&](double&) {
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    if (out == nullptr) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return false;
  });
}

Figure ours(const std::string& path) {
  return measure([&](double& table_bytes) {
    auto db = history::Database::Open(":memory:");
    if (!db) return false;
    if (Error err = data::loadFile(Background(), *db, path)) {
      std::fprintf(stderr, "data-file: %s\n", err.Text().c_str());
      return false;
    }
    auto st = db->Prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    if (!st || !*st->Step()) return false;
    table_bytes = static_cast<double>(st->Int(0));
    return true;
  });
}

Figure median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  Figure m = runs[runs.size() / 2];
  for (const Figure& r : runs) m.ok = m.ok && r.ok, m.peak_mib = std::max(m.peak_mib, r.peak_mib);
  return m;
}

bool have(const std::string& prog, const std::string& check) {
  return std::system((prog + " " + check + " >/dev/null 2>&1").c_str()) == 0;
}

void print(const char* label, const Figure& f, bool with_table) {
  std::printf("  %-24s %7.2f s  peak %7.1f MiB", label, f.seconds, f.peak_mib);
  if (with_table)
    std::printf("  table %6.1f MiB  above it %6.1f MiB (bound 64)", f.table_mib, f.peak_mib - f.table_mib);
  std::printf("%s\n", f.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") {  // one load alone, for a profiler
    auto db = history::Database::Open(":memory:");
    Error err = data::loadFile(Background(), *db, argv[2]);
    if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
    return err ? 1 : 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--make") {  // the two files alone, kept in a folder
    std::filesystem::create_directories(argv[3]);
    makeCsv(std::string(argv[3]) + "/ventas.csv", std::atoi(argv[2]));
    makeWorkbook(std::string(argv[3]) + "/ventas.xlsx", std::atoi(argv[2]));
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes.push_back(100000);
  auto dir = std::filesystem::temp_directory_path() / ("tarnel-bench-data-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string csv = (dir / "ventas.csv").string(), xlsx = (dir / "ventas.xlsx").string();
  // Debian's own Python, where python3-openpyxl is installed (a python3
  // earlier on the PATH may be another one).
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const bool openpyxl = have(python, "-c 'import openpyxl'");
  const bool shell = have("sqlite3", "-version");
  const std::string py =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
      "n = sum(1 for ws in wb.worksheets for _ in ws.iter_rows(values_only=True))\n"
      "print(n)\n";
  bool all_ok = true;
  for (int rows : sizes) {
    Figure made = measure([&](double&) {
      makeCsv(csv, rows);
      makeWorkbook(xlsx, rows);
      return true;
    });
    std::printf(
        "data-file: %d rows: csv %.1f MiB, xlsx %.1f MiB (made in %.1f s); median of %d rounds, "
        "highest peak\n",
        rows, std::filesystem::file_size(csv) / 1048576.0, std::filesystem::file_size(xlsx) / 1048576.0,
        made.seconds, kRounds);
    std::vector<Figure> c, x, s, o;
    for (int r = 0; r < kRounds; ++r) {
      c.push_back(ours(csv));
      if (shell)
        s.push_back(measureExec({"sqlite3", ":memory:", "-cmd", ".mode csv", ".import " + csv + " data"}));
      x.push_back(ours(xlsx));
      if (openpyxl) o.push_back(measureExec({python, "-c", py, xlsx}));
    }
    Figure mc = median(c), mx = median(x);
    print("loadFile csv", mc, true);
    if (shell) print("sqlite3 .import csv", median(s), false);
    print("loadFile xlsx", mx, true);
    if (openpyxl) print("openpyxl read-only xlsx", median(o), false);
    auto fastest = [](const std::vector<Figure>& v) {
      return std::min_element(v.begin(), v.end(),
                              [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; })
          ->seconds;
    };
    if (shell)
      std::printf("  csv time ratio ours/sqlite3: min %.2f, median %.2f (goal: below 1, memory flat)\n",
                  fastest(c) / fastest(s), mc.seconds / median(s).seconds);
    if (openpyxl) {
      Figure mo = median(o);
      std::printf("  xlsx time ratio ours/openpyxl: %.2f, memory ratio: %.2f (target below 1 and 2)\n",
                  mx.seconds / mo.seconds, mx.peak_mib / mo.peak_mib);
    } else {
      std::printf("  openpyxl not found (Debian: python3-openpyxl): no reference figure\n");
    }
    all_ok = all_ok && mc.ok && mx.ok;
  }
  std::filesystem::remove_all(dir);
  return all_ok ? 0 : 1;
}
