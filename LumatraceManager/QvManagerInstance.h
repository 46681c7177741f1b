// One manager per root and user: the first start listens on a socket below run/, a second start
// connects, asks the first to show its window and activate it, and ends.
#pragma once

#include <QLocalServer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::manager {

// The socket of the running manager of this root and user; none, with the reason in *why, when
// its folder below run/ cannot be made or entered (a user outside the package's group).
std::optional<std::filesystem::path> InstanceSocketPath(std::string* why);

class SingleInstance {
 public:
  // Asks a running manager to activate itself; true when one answered (this start then ends).
  static bool ActivateRunning(const std::filesystem::path& socket);
  // Listens for later starts; each one calls activate.
  bool Listen(const std::filesystem::path& socket, std::function<void()> activate);

 private:
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace qv::manager
