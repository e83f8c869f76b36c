// The operating system's change notifications for single folders (inotify
// here, ReadDirectoryChangesW on Windows). They only make the watcher look
// sooner: its polling stays the source of truth, so a lost event costs at
// most one polling period.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::watch {

inline const Error ErrNotifierClosed = NewError("watch: change notifications closed");

struct ChangeEvent {
  // What changed; empty when the system dropped events and anything may have.
  std::string Path{};
  // Something was created (or moved in) at Path.
  bool Created = false;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches one folder, not its subfolders.
  virtual Error Add(const std::string& dir) = 0;
  // Waits for the next changes. ErrNotifierClosed once Close was called,
  // the context's error when it ends; other errors leave the notifier usable.
  virtual Result<std::vector<ChangeEvent>> Next(const Context& ctx) = 0;
  // Ends a Next that waits, from any task; every later Next fails.
  virtual void Close() = 0;
};

Result<std::unique_ptr<Notifier>> NewNotifier();

}  // namespace tarnel::watch
