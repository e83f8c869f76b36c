// Loads a 100,000-row CSV file and a 100,000-row workbook into in-memory
// databases, as a data run does, and prints the seconds and the peak memory
// of each load. Each step runs in a child process of its own, so that one's
// memory does not hide in another's peak.
//
//   tarnel_bench_data_file [rows]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/data/datafile.hpp"

namespace {

using namespace tarnel;

const char* kNames[] = {"Ana García", "Luis Pérez", "Peña, S.L.", "Café \"El Sol\"", "Íñigo Ruiz"};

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

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs fn in a child; prints its line with the child's peak memory.
void inChild(const std::string& label, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long before = maxRssKb();
    std::string line = fn();
    line += " | peak " + std::to_string(maxRssKb() / 1024) + " MiB (" + std::to_string(before / 1024) +
            " MiB before)";
    if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string line;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("%-9s %s%s\n", label.c_str(), line.c_str(),
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " FAILED");
}

std::string timedLoad(const std::string& path) {
  auto db = history::Database::Open(":memory:");
  if (!db) return "open: " + db.error().Text();
  auto t0 = std::chrono::steady_clock::now();
  Error err = data::loadFile(Background(), *db, path);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) return "load: " + err.Text();
  char out[128];
  std::snprintf(out, sizeof out, "loaded in %.2f s", secs);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  auto dir = std::filesystem::temp_directory_path() / ("tarnel-bench-data-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string csv = (dir / "ventas.csv").string(), xlsx = (dir / "ventas.xlsx").string();
  inChild("make", [&] {
    makeCsv(csv, rows);
    makeWorkbook(xlsx, rows);
    return std::to_string(rows) + " rows: csv " + std::to_string(std::filesystem::file_size(csv) / 1024) +
           " KiB, xlsx " + std::to_string(std::filesystem::file_size(xlsx) / 1024) + " KiB";
  });
  inChild("csv", [&] { return timedLoad(csv); });
  inChild("xlsx", [&] { return timedLoad(xlsx); });
  std::filesystem::remove_all(dir);
  return 0;
}
