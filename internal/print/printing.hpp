// The session's printing pass: the Tarnel's pending print jobs and output
// files (and, through hooks, its data runs and writes), each claimed once in
// the agent's in-hand set and worked in a task of its own; and the printing
// screen's view, rebuilt from the activity history.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/api/endpoints_print.hpp"
#include "internal/base/context.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/history/event.hpp"
#include "internal/notice/notice.hpp"
#include "internal/print/caps.hpp"
#include "internal/print/printers.hpp"

namespace tarnel::config {
class File;
}
namespace tarnel::history {
class Store;
}

namespace tarnel::print {

inline constexpr std::string_view TextNoQueue = "el Tarnel no ha dicho en qué impresora";
inline constexpr std::string_view TextNoDownload = "no se pudo descargar: ";
inline constexpr std::string_view TextUnknownFolder = "este equipo no conoce esa carpeta de salida";
inline constexpr std::string_view TextFolderOff = "la carpeta de salida está desactivada";

// A print operation: queue, file, options.
using Printer =
    std::function<Error(std::string_view queue, const std::filesystem::path& file, const Options& o)>;

// One of the Tarnel's print jobs as the window sees it.
struct TarnelPrintView {
  std::string UUID{}, Name{}, Alias{}, Queue{};
  int64_t Copies = 0;
  std::string Status{}, Error{};
  SysTime At{};
  // {"uuid", "name", "alias", "queue", "copies", "status", "error"?, "at"}
  json::Ordered ToJson() const;
};

// One of the Tarnel's output files as the window sees it.
struct OutputWriteView {
  std::string UUID{}, Name{}, Folder{}, Path{}, Status{}, Error{};
  SysTime At{};
  // {"uuid", "name", "folder", "path"?, "status", "error"?, "at"}
  json::Ordered ToJson() const;
};

struct LocalPrinterView {
  Info Queue;
  bool Shared = false;
  // The Info keys, then "Shared".
  json::Ordered ToJson() const;
};

struct PrintingView {
  std::vector<api::PublishedPrinter> Published;
  std::vector<LocalPrinterView> Local;  // by lower-cased name
  std::vector<api::OutputFolder> Outputs;
  std::vector<TarnelPrintView> Recent;   // newest first, at most 30
  std::vector<OutputWriteView> Written;  // newest first, at most 30
  // {"published", "local", "outputs", "recent", "written"}, lists never null.
  json::Ordered ToJson() const;
};

TarnelPrintView tarnelPrintFrom(const history::Event& e);
OutputWriteView outputWriteFrom(const history::Event& e);
// The printing screen; account empty: no history.
PrintingView printingView(Printers& printers, const std::shared_ptr<const api::Config>& remote,
                          history::Store* store, const std::string& account_id, const Logger& log);
// "service.no_printers" without queues, else "service.no_sumatra" without the PDF program.
std::vector<notice::Notice> serviceNotices(size_t queues, bool sumatra_found);

// The spool file of a job: its uuid and the extension of its file name
// (".bin" without one); an error when the uuid is not a plain file name.
Result<std::string> spoolName(std::string_view uuid, std::string_view file_name);

class Printing {
 public:
  struct Params {
    Logger Log{};
    print::Printers* Queues = nullptr;
    const api::Client* Client = nullptr;
    history::Store* Store = nullptr;
    std::string AccountID{};
    std::filesystem::path Dir{};  // the configuration folder: its "spool" holds the downloads
    // This computer's folder registry: which directory each output folder is
    // (none: output folders are written without that check).
    config::File* Cfg = nullptr;
    std::function<Duration()> HeartbeatEvery{};
    // The Tarnel refused this session's token.
    std::function<void()> Disconnected{};
    // A full configuration pull, waited for.
    std::function<Error(bool force)> RefreshConfig{};
    std::function<std::shared_ptr<const api::Config>()> Remote{};
    std::function<void(const std::string& kind, const std::any& payload)> Emit{};
    std::function<void()> Changed{};
    Printer Print{};  // unset: the backend's Print
    // The data runs and writes of the pass: each claims its items in the
    // in-hand set (dataRunKey, dataWriteKey), starts its tasks and returns.
    std::function<void(const Context&, printingState&)> PullDataRuns{};
    std::function<void(const Context&, printingState&)> PullDataWrites{};
  };
  explicit Printing(Params p);
  // Joins the tasks still at work.
  ~Printing();
  Printing(const Printing&) = delete;
  Printing& operator=(const Printing&) = delete;

  // runPrinting: one pass at once, then one per heartbeat period or kick.
  void Run(const Context& ctx);
  // One pass; every fetch only starts tasks.
  void pass(const Context& ctx);
  void pullPrintJobs(const Context& ctx);
  void pullOutputFiles(const Context& ctx);
  void printOne(const Context& ctx, const api::PrintJob& job);
  void writeOne(const Context& ctx, const api::OutputFile& file);
  // Joins the tasks started so far.
  void Wait();

 private:
  Result<std::filesystem::path> download(const Context& ctx, std::string_view kind, std::string_view uuid,
                                         std::string_view file_name,
                                         const std::function<Error(const api::Sink&)>& open);
  std::optional<api::OutputFolder> outputFolder(const std::string& uuid) const;
  int64_t note(history::Event e) const;
  void mark(int64_t id, std::string_view state, std::string_view error,
            const std::optional<std::map<std::string, json::Value>>& detail = std::nullopt) const;
  void emit(const std::string& kind, const std::any& payload) const;

  Params p_;
  TaskGroup tasks_;
};

// KickPrinting: wakes the running loop; nothing while none runs.
void KickPrinting(printingState& st);

// The words an output folder's file-name pattern may carry, each written
// between braces ({name}); the rest of the pattern is kept as it is.
inline constexpr std::string_view OutputPatternTokens[] = {"name", "ext",     "date",
                                                           "time", "process", "document"};
// CheckOutputPattern: an error naming the first unknown or unclosed word of
// the pattern and listing, in words, what it may carry; none when it is
// sound. An empty pattern is sound (the Tarnel's own default applies).
Error CheckOutputPattern(std::string_view pattern);

// The window's output folder operations. client null: "not connected"; a
// pattern CheckOutputPattern refuses is not sent.
Result<api::OutputFolder> AddOutputFolder(const Context& ctx, const api::Client* client, config::File& cfg,
                                          const api::OutputFolderInput& in, const Logger& log);
Error UpdateOutputFolder(const Context& ctx, const api::Client* client, const std::string& uuid,
                         const api::OutputFolderPatch& patch);
Error RemoveOutputFolder(const Context& ctx, const api::Client* client, config::File& cfg,
                         const std::string& uuid, const Logger& log);

}  // namespace tarnel::print
