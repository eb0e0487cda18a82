#include "ladewartd/ops/process_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/proc.h"

namespace ladewartd {
namespace {

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A small file of /proc read whole; empty when unreadable.
std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The boot's time in seconds since the epoch, from /proc/stat's "btime"
// line; 0 when unreadable.
std::uint64_t boot_time() {
  const std::string all = read_proc_file("/proc/stat");
  std::size_t at = all.find("\nbtime ");
  if (at == std::string::npos) return 0;
  std::string_view rest = std::string_view(all).substr(at + 7);
  rest = rest.substr(0, rest.find('\n'));
  std::uint64_t boot = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), boot);
  return ec == std::errc() && end == rest.data() + rest.size() ? boot : 0;
}

}  // namespace

std::optional<std::uint64_t> parse_pss(std::string_view smaps_rollup) {
  // "Pss:                1234 kB"; the line starts the text or follows a
  // line end ("Pss_Anon:" and the like are other lines).
  std::size_t at = smaps_rollup.starts_with("Pss:") ? 0 : smaps_rollup.find("\nPss:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = smaps_rollup.substr(smaps_rollup[at] == '\n' ? at + 5 : at + 4);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || !std::string_view(end, rest.data() + rest.size()).starts_with(" kB")) {
    return std::nullopt;
  }
  return kib * 1024;
}

std::uint64_t proportional_bytes_of_group(pid_t pgid) {
  std::uint64_t bytes = 0;
  for (pid_t pid : core::group_members(pgid)) {
    // A member that ended meanwhile has nothing left to count.
    std::optional<std::uint64_t> pss =
        parse_pss(read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    if (pss) bytes += *pss;
  }
  return bytes;
}

std::uint64_t resident_bytes_of_self() {
  std::optional<core::ProcStat> stat = core::read_proc_stat("self");
  return stat ? stat->rss_pages * page_size() : 0;
}

ProcessFigures figures_of_self() {
  ProcessFigures figures;
  std::optional<core::ProcStat> stat = core::read_proc_stat("self");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (stat && ticks > 0) {
    figures.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks;
    figures.resident_bytes = stat->rss_pages * page_size();
    figures.virtual_bytes = stat->virtual_bytes;
    // The start is kept in ticks after boot.
    if (std::uint64_t boot = boot_time(); boot != 0) {
      figures.start_time_seconds =
          static_cast<double>(boot) + static_cast<double>(stat->start_ticks) / ticks;
    }
  }
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++figures.open_fds;
    }
    ::closedir(fds);
    if (figures.open_fds > 0) --figures.open_fds;  // the listing's own
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.max_fds = limit.rlim_cur;
  return figures;
}

bool process_running(pid_t pid) {
  std::optional<core::ProcStat> stat = core::read_proc_stat(pid);
  return stat && !core::has_exited(*stat);
}

std::uint64_t resident_bytes_of_group(pid_t pgid) {
  std::uint64_t pages = 0;
  for (pid_t pid : core::group_members(pgid)) {
    // A member may end between the look and this read: then it has nothing
    // left to count.
    std::optional<core::ProcStat> stat = core::read_proc_stat(pid);
    if (stat) pages += stat->rss_pages;
  }
  return pages * page_size();
}

}  // namespace ladewartd
