/*
 * Builds the text of the systemd unit that starts the service, and writes it to a folder.
 * writeUnit gets the whole text from unitText before it touches the disk, so settings that are
 * refused leave an existing unit as it was. The quoting of the command line is left to
 * boot::commandLine.
 */
#include "server/unit.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "boot/systemd_unit.h"

namespace quorvane::server {

namespace {

ErrorOr<std::string> absolute(const std::string& path) {
  // An empty path becomes "/", which is why unitText skips settings that are empty.
  if (path.empty() || path.starts_with('/')) return cleanPath(path.empty() ? "/" : path);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(sysError("find", "the current folder", errno));
  return cleanPath(joinPath(cwd, path));
}

}  // namespace

// Takes the settings by value because the loop below rewrites their paths in place.
ErrorOr<std::string> unitText(UnitSettings s) {
  if (s.dataDir.empty() || s.listen.empty()) return fail(Error("the unit needs --data and --listen"));
  for (std::string* path : {&s.exe, &s.dataDir, &s.tlsCertFile, &s.tlsKeyFile}) {
    if (path->empty()) continue;
    if (path->find('\0') != std::string::npos) return fail(Error("a path with a NUL cannot be written into a unit"));
    // A relative path has to be resolved now: systemd starts the service from a different folder
    // than the one this command runs in.
    auto abs = absolute(*path);
    if (!abs) return fail(abs.error());
    *path = std::move(*abs);
  }
  std::vector<std::string> args{"--listen", s.listen, "--data", s.dataDir};
  if (!s.publicURL.empty()) args.insert(args.end(), {"--public-url", s.publicURL});
  if (!s.tlsCertFile.empty()) args.insert(args.end(), {"--tls-cert", s.tlsCertFile, "--tls-key", s.tlsKeyFile});
  // Restarted when it fails; it may not gain privileges, and the system's own folders
  // are read-only to it (the data folder may be anywhere else, a home folder too).
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvane local service: save store, pairing and history pages\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "ProtectSystem=full\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      boot::commandLine(s.exe, args));
}

ErrorOr<std::string> runningExecutable() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n < 0) return fail(sysError("read", "/proc/self/exe", errno));
  // readlink cuts a long path without an error, so a full buffer may hold only part of it. 4095
  // bytes is therefore the longest path accepted.
  if (static_cast<std::size_t>(n) == sizeof exe) return fail(sysError("read", "/proc/self/exe", ENAMETOOLONG));
  // The length is passed along because readlink adds no NUL at the end.
  return std::string(exe, static_cast<std::size_t>(n));
}

ErrorOr<std::string> writeUnit(const std::string& unitFolder, const UnitSettings& settings) {
  auto text = unitText(settings);
  if (!text) return fail(text.error());
  const std::string path = joinPath(unitFolder, kUnitName);
  if (auto st = replaceFile(path, path + ".tmp", *text, 0644); !st) return fail(st.error());
  return path;
}

}  // namespace quorvane::server
