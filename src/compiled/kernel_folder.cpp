#include "compiled/kernel_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <mlx/version.h>

#include "logging/logger.h"

namespace korvane_ep::compiled {
namespace {

// A real folder (not a link to one), the effective user's, writable by no
// one else. An absent one is made so.
bool own_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    // Another process may make it first: it is checked as found.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::filesystem::path> untrusted_kernel_folder(
    const std::filesystem::path& temp_root) {
  std::filesystem::path dir = temp_root;
  for (const char* part : {"mlx", ::mlx::core::version(), "cpu"}) {
    dir /= part;
    if (!own_private_folder(dir)) return dir;
  }
  return std::nullopt;
}

bool kernel_folder_trusted() {
  static const bool trusted = [] {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path(ec);
    if (ec) root = "/tmp";
    auto bad = untrusted_kernel_folder(root);
    if (!bad) return true;
    logging::info(
        "compiled paths declined: the kernel folder {} is not this user's own or others can "
        "write it; running eagerly",
        bad->string());
    return false;
  }();
  return trusted;
}

}  // namespace korvane_ep::compiled
