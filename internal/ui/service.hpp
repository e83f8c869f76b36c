// The UI service: the one object of the window process through which the
// page reaches the agent. The page calls its methods by name with positional
// JSON arguments (Call, or Handler for the bridge); each method's result
// travels back as JSON, a failure as its error's text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/config/data_connection.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/edit/edit.hpp"
#include "internal/ui/bridge.hpp"
#include "internal/ui/seams.hpp"

namespace tarnel::agent {
class Agent;
}

namespace tarnel::ui {

// The qualified name the page puts before every method's name.
inline constexpr std::string_view QualifiedName = "tarnel.UI";

// A method whose feature this build does not have yet.
inline const Error ErrNotAvailable =
    NewError("esta función aún no está disponible en esta versión de Tarnel Local");

// ---- shared functions ---------------------------------------------------------

// The words a person reads for a failure, and the text it came from (empty
// when the words are that text).
struct Plain {
  std::string Text;
  std::string Detail;
  bool operator==(const Plain&) const = default;
};
// A failure's text in one sentence for a person, in the window's language:
// the known kinds (the Tarnel unreachable or unavailable, this computer
// disconnected, an update that failed verification, no print system, a data
// source that cannot be reached) by their own sentence, any other technical
// text by a general one, a text already written for a person as it is.
Plain plainWords(std::string_view raw);
// An agent error in words for a person: the Tarnel's own explanation, the
// native "disconnected" text for a computer the Tarnel dropped, else the
// sentence of plainWords, its detail kept as Explained.
Error friendly(const Error& err);
// A snapshot as the page receives it: every failure text in it through
// plainWords, the original beside it under the same key + "_detail"; the
// virtual printer's secret masked wherever it shows.
json::Ordered explainSnapshot(json::Ordered snap);
// One line for a person out of an install error (often PowerShell's output).
std::string installSummary(std::string_view text);
// The Tarnel's web page: address + "/app" [+ "/" tenant [+ "/" page]].
std::string tarnelPage(std::string_view address, std::string_view tenant, std::string_view page);
// Whether two addresses name the same Tarnel (case, scheme and trailing
// slashes aside).
bool sameTarnel(std::string_view a, std::string_view b);
// "?", "512 B", "2 KB", "1.5 MB", "1.0 GB".
std::string humanBytes(int64_t bytes);
// An error of the service control in words for a person.
Error serviceError(const Error& err);
// The address typed for pairing: blanks and trailing slashes removed,
// "https://" put before one without a scheme; empty stays empty.
std::string normaliseTarnel(std::string_view address);
// The allow lines of an HTTP API connection: "METHOD /path" or "/path" (GET).
std::vector<config::AllowRule> allowRules(const std::vector<std::string>& lines);
// The connection that SaveApiConnection stores.
config::DataConnection apiConnection(const std::string& id, const std::string& name, const std::string& base,
                                     const std::string& login, const std::string& user,
                                     const std::string& token_path, const std::vector<std::string>& allow);

// The result of Connect.
struct ConnectResult {
  std::optional<json::Ordered> Account{};  // the active account's view after pairing
  bool ServiceCode = false;                // the code installs a Windows service: nothing was paired
  std::string ServiceTenant{};             // that code's workspace
  json::Ordered ToJson() const;
};

class UI {
 public:
  struct Deps {
    agent::Agent* Agent = nullptr;
    std::filesystem::path Dir{};  // the window's configuration folder
    std::shared_ptr<ui::Shell> Shell{};
    std::shared_ptr<ServiceControl> Service{};  // none: the machine's own (SystemServiceControl)
    const tarnel::Clock* Clock = nullptr;       // none: the process clock
    Logger Log{};
    // Sends a named event to the page.
    std::function<void(std::string_view name, const json::Ordered& data)> Emit{};
    // The window host's pending pairing link and offered files.
    std::function<std::optional<deeplink::Link>()> TakeLink{};
    std::function<std::vector<std::string>()> TakeFiles{};
    // How long startEdit leaves a switched account's session to start.
    Duration SwitchPause = std::chrono::milliseconds(1500);
    // How long a quit after InstallUpdate / RestartNow waits.
    Duration QuitDelayInstall = std::chrono::milliseconds(700);
    Duration QuitDelayRestart = std::chrono::milliseconds(500);
  };

  explicit UI(Deps deps);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Calls method (its own name, such as "Snapshot") with positional args under
  // the method's deadline.
  Result<json::Ordered> Call(const Context& ctx, std::string_view method, const json::Value& args);
  // For the bridge: names are QualifiedName + "." + method.
  CallHandler Handler();
  // Every method's name, in the table's order.
  static std::vector<std::string> Methods();
  // A method's deadline (zero: none).
  static Duration Timeout(std::string_view method);

  // ---- not bound to the page ----
  // Acts on an "edit" link; reports to the page through "edit-error".
  void startEdit(const Context& ctx, const deeplink::Link& link);
  // Asks the person whether to open the document; false after 120 s.
  bool editConfirm(const edit::Request& req);
  // The agent's elevation function.
  Error elevate(const Context& ctx, const std::vector<std::string>& args);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::ui
