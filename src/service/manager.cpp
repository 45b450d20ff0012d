/*
 * Holds what every manager kind shares: names for the kinds, mapping host paths under the real or
 * test root, creating and removing the definition file, and picking the manager class for a kind.
 * writeDefinition creates the file exclusively, writes render's text in full, sets the mode, syncs
 * and closes it. If any of these steps fails, it removes the file again.
 */
#include "service/manager.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace corvane::service {

std::string_view kindName(ManagerKind kind) {
  switch (kind) {
    case ManagerKind::Systemd:
      return "systemd";
    case ManagerKind::Upstart:
      return "upstart";
    case ManagerKind::OpenRC:
      return "openrc";
    case ManagerKind::SysV:
      return "sysv";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

std::filesystem::path Manager::underRoot(std::string_view hostPath) const {
  // relative_path drops the leading "/", because appending an absolute path would replace the
  // root: root "/tmp/r" with "/etc/init.d" gives "/tmp/r/etc/init.d".
  return host_.root / std::filesystem::path(hostPath).relative_path();
}

Status Manager::writeDefinition(std::filesystem::perms mode) const {
  const std::filesystem::path path = definitionPath();
  // O_EXCL: an existing definition (or a dangling link in its place) is never overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return Error(fmt::format("Init already exists: {}", path.string()));
    return Error(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
  }
  // A partial definition is worse than none: remove it on any failure.
  auto fail = [&](std::string_view step) {
    // The message is formatted before the close and the unlink, either of which could change
    // errno.
    Error err(fmt::format("{} {}: {}", step, path.string(), std::strerror(errno)));
    fd.reset();
    ::unlink(path.c_str());
    return err;
  };

  const std::string text = render();
  for (size_t done = 0; done < text.size();) {
    // write may take fewer bytes than asked for; the loop goes on from done until all of text is
    // out.
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // Set after creating so that the umask cannot take the execute bit off a script.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod");
  // Synced before close, so success means the text was flushed to storage.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.close() != 0) return fail("close");
  return {};
}

Status Manager::removeDefinition() const {
  const std::filesystem::path path = definitionPath();
  // A file that is already gone is an error here too, carrying ENOENT's text.
  if (::unlink(path.c_str()) != 0)
    return Error(fmt::format("remove {}: {}", path.string(), std::strerror(errno)));
  return {};
}

std::unique_ptr<Manager> newManager(Definition def, Host host) {
  switch (host.kind) {
    case ManagerKind::Systemd:
      return newSystemdManager(std::move(def), std::move(host));
    case ManagerKind::Upstart:
      return newUpstartManager(std::move(def), std::move(host));
    case ManagerKind::OpenRC:
      return newOpenRCManager(std::move(def), std::move(host));
    case ManagerKind::SysV:
      break;
  }
  // Kinds outside the switch also get the System V manager.
  return newSysVManager(std::move(def), std::move(host));
}

}  // namespace corvane::service
