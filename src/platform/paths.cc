/*
 * Builds and normalizes file paths with string handling and std::filesystem, and derives the
 * program's data locations from the environment. Data lives in a zelk folder under XDG_DATA_HOME
 * when that is an absolute path, else under ~/.local/share. ZELK_BASES_DIR and ZELK_PREFS_PATH
 * override the bases folder and the preferences file.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zelk::platform {

const char* env(const char* name) { return std::getenv(name); }

std::string homeDir() {
  // An empty HOME counts as unset, and the password database is asked instead; with neither, the
  // result is empty and supportDir becomes the relative .local/share/zelk.
  if (const char* home = env("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string standardizedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // Each failure falls back to the lexical form, so the result is never an error; weakly_canonical
  // resolves links only in the part of the path that exists.
  if (ec) return standardizedPath(path);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return standardizedPath(abs.string());
  return standardizedPath(resolved.string());
}

std::string lastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // Without a slash the parent is the current folder; "a/b/" gives "a", and "/a" gives "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string supportDir() {
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    return joinPath(xdg, "zelk");
  }
  return joinPath(joinPath(homeDir(), ".local/share"), "zelk");
}

std::string basesDir() {
  if (const char* dir = env("ZELK_BASES_DIR"); dir && *dir) return dir;
  return supportDir();
}

std::string indexesDir() { return joinPath(basesDir(), "indexes"); }

std::string modelsDir() { return joinPath(supportDir(), "models"); }

std::string prefsPath() {
  if (const char* path = env("ZELK_PREFS_PATH"); path && *path) return path;
  return joinPath(supportDir(), "prefs.json");
}

}  // namespace zelk::platform
