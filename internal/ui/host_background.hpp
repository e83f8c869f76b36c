// The window's own background tasks: the release checker and the following
// of an installed Windows service.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/agent/snapshot.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::agent {
class Agent;
}

namespace tarnel::ui {

// Waits for the first session, then checks for releases at once and every
// 24 hours, offering what it finds through the Desk's update offer.
void runUpdater(const Context& ctx, agent::Agent& a, Duration look = std::chrono::seconds(30));

// What the service follower reads and does; each piece is replaceable.
struct Follow {
  std::string Version{};            // this build's
  std::filesystem::path Exe{};      // this process's executable
  std::filesystem::path StatusDir;  // empty: the service's default
  Duration Every = std::chrono::seconds(60);
  std::function<agent::Snapshot()> Snapshot{};
  std::function<bool()> WindowHidden{};  // the main window exists and is hidden
  std::function<Error(const std::filesystem::path& exe)> Restart{};
  std::function<void()> Quit{};
  std::function<std::shared_ptr<const agent::UpdateView>()> Offer{};
  std::function<void(std::shared_ptr<const agent::UpdateView>)> SetOffer{};
  std::function<void(const std::string& version)> Log{};
};
// Every period: a newer build of this installation put there by the service
// restarts a hidden, idle window once per version, else offers a restart.
void followService(const Context& ctx, Follow f);

}  // namespace tarnel::ui
