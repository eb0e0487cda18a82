#include "core/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace core {
namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStat stat;
  // Field 3 (state) is the first after the name.
  for (int field = 3; field <= 24; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    switch (field) {
      case 3:
        stat.state = value[0];
        break;
      case 5:
        if (!parse_number(value, stat.pgrp)) return std::nullopt;
        break;
      case 14:
        if (!parse_number(value, stat.user_ticks)) return std::nullopt;
        break;
      case 15:
        if (!parse_number(value, stat.system_ticks)) return std::nullopt;
        break;
      case 22:
        if (!parse_number(value, stat.start_ticks)) return std::nullopt;
        break;
      case 23:
        if (!parse_number(value, stat.virtual_bytes)) return std::nullopt;
        break;
      case 24:
        if (!parse_number(value, stat.rss_pages)) return std::nullopt;
        break;
      default:
        break;
    }
  }
  return stat;
}

std::optional<ProcStat> read_proc_stat(const char* pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read: the kernel produces the line at once. Its length is bounded
  // (a 15-byte name and some 50 numbers), well within the buffer.
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char name[24];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  return read_proc_stat(name);
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  if (group <= 0) return members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    pid_t pid = 0;
    if (!parse_number(std::string_view(name), pid)) continue;
    // A process may end between the listing and the read: then it is not a
    // member any more. Zombies have exited already; only their parent's
    // reaping is missing.
    std::optional<ProcStat> stat = read_proc_stat(name);
    if (stat && stat->pgrp == group && !has_exited(*stat)) members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

}  // namespace core
