// Editing the Tarnel's documents on this computer: the policy of what may be
// opened at all, and the engine that downloads a document into a private
// folder, opens it with the computer's own application, watches the copy and
// sends every saved version back as a new version of the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::edit {

// ---- the policy ----------------------------------------------------------------

// Empty when a document of this file name and MIME type (empty when the
// Tarnel gives none) may be opened here; else why not, in Spanish, for the
// person.
std::string Refuse(std::string_view file_name, std::string_view mime);
// Trimmed, lower-cased, cut before its first ";" and trimmed again.
std::string normaliseMime(std::string_view mime);
// The file name trimmed of blanks and reduced to its last path element
// (both "\" and "/" separate elements).
std::string baseName(std::string_view file_name);

// ---- the platform ------------------------------------------------------------------

// True when another program holds the file open.
bool InUse(const std::string& path);
// Opens the file with the computer's default application for it; returns
// only a failure to start.
Error Open(const std::string& path);

// ---- the engine ------------------------------------------------------------------

// What the person is asked to confirm.
struct Request {
  std::string Ref{};
  std::string Title{};
  std::string FileName{};
  std::string Mime{};
  int64_t Bytes = 0;
};

inline constexpr std::string_view StateOpening = "opening";
inline constexpr std::string_view StateEditing = "editing";
inline constexpr std::string_view StateSaved = "saved";
inline constexpr std::string_view StateUploading = "uploading";
inline constexpr std::string_view StateUploaded = "uploaded";
inline constexpr std::string_view StateError = "error";
inline constexpr std::string_view StateDone = "done";

// One editing, as the window sees it.
struct Session {
  std::string ID{};
  std::string Ref{};
  std::string Title{};
  std::string FileName{};
  std::string Path{};
  int64_t Version = 0;
  bool CanSave = false;
  std::string Reason{};  // omitted when empty
  std::string State{};
  std::string Error{};  // omitted when empty
  SysTime StartedAt{};
  SysTime SavedAt{};     // the copy's time when an unsent save was first noticed
  SysTime UploadedAt{};  // when the Tarnel last accepted a version

  json::Ordered ToJson() const;
};

// The person declined to open the document. The window shows nothing for it.
inline const Error ErrDeclined = NewError("el documento no se abrió: se canceló en este equipo");
inline const Error ErrNoConfirm =
    NewError("este equipo no puede preguntar si abrir el documento, así que no lo abre");

// The editing sessions of the process. Set the public fields before first use.
class Manager {
 public:
  std::filesystem::path Dir;  // the spool folder; sessions live under its "edit" folder
  Logger Log;
  std::function<bool(const std::string& path)> InUse;  // unset: edit::InUse
  std::function<Error(const std::string& path)> Open;  // unset: edit::Open
  std::function<bool(const Request&)> Confirm;         // unset: nothing is ever opened
  std::string Tarnel;                                  // written into the download mark
  Duration Settle{};                                   // quiet time before a send; 4 s when not positive
  Duration Poll{};                                     // period of the watch; 2 s when not positive
  std::function<void(const Session&)> OnChange;

  Manager() = default;
  // Stops every watch task and waits for it.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Started {
    std::optional<edit::Session> Session{};  // absent when nothing was made
    ::tarnel::Error Err{};                   // with a session: it stands in "error"
  };
  // Opens the document of ref, or the live session already editing it. The
  // watch task of a new session runs under ctx and sends through client.
  Started Start(const Context& ctx, const api::Client& client, std::string_view ref);
  // Sends what is unsent and closes the session.
  ::tarnel::Error Finish(const Context& ctx, const api::Client& client, const std::string& id);
  // Closes the session without sending; unsent changes are lost.
  void Discard(const std::string& id);
  // Asks a session in "error" to send again.
  void Retry(const std::string& id);
  // Every session, newest first.
  std::vector<Session> Sessions() const;

 private:
  struct session;
  void changed(session& s);
  void fail(session& s, const ::tarnel::Error& err);
  void forget(const std::string& id);
  // The session of that id, or none.
  std::shared_ptr<session> sessionOf(const std::string& id) const;
  bool inUse(const std::string& path) const;
  ::tarnel::Error open(const std::string& path) const;
  void watch(const Context& ctx, const std::shared_ptr<session>& s);
  // The caller holds s's send lock.
  void upload(const Context& ctx, session& s, const api::Client& client, bool forced);
  void stopWatch(session& s);
  std::string newID(std::string_view ref) const;

  mutable std::mutex mu_;  // the map
  std::map<std::string, std::shared_ptr<session>> sessions_;
};

// The text of a failure for the person: an api::Error's message when it has
// one, else the whole text.
std::string friendly(const ::tarnel::Error& err);

}  // namespace tarnel::edit
