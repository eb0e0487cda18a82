/*
 * Reads memory, CPU, start time and descriptor figures from /proc and turns them into bytes and
 * seconds. Whole files are read into a string, and one parser for the stat line serves the figures
 * of this process, the check that a process runs and the sum over a process group. A file that
 * can't be opened comes back as empty text, which the parsers reject, so a process that is gone
 * ends as no value, false or nothing added rather than as an error.
 */
#include "ladewartd/process_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace ladewartd {
namespace {

std::string read_small_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file; any other error also ends the loop, and the text gathered so
    // far is returned.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::uint64_t page_size() {
  // Asked of the system once, on the first call, and kept for the later ones.
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number: "12" passes, while "12ab" and empty text fail.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // The name may itself hold spaces and parentheses, so the last ')' ends it: in "7 (a) b) S 1 7"
  // the fields go on from " S 1 7".
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Field 3 (state) comes first after the name; pgrp is field 5, the CPU
  // times 14 and 15, the start 22, the virtual size 23, rss 24.
  ProcStat stat;
  // The pid and the name are already behind, so the first value found becomes field 3.
  int field = 2;
  bool have_pgrp = false;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 3) {
      stat.state = value.empty() ? '?' : value[0];
    } else if (field == 5) {
      if (!parse_number(value, stat.pgrp)) return std::nullopt;
      have_pgrp = true;
    } else if (field == 14 || field == 15 || field == 22 || field == 23) {
      std::uint64_t& out = field == 14   ? stat.user_ticks
                            : field == 15 ? stat.system_ticks
                            : field == 22 ? stat.start_ticks
                                          : stat.virtual_bytes;
      if (!parse_number(value, out)) return std::nullopt;
    } else if (field == 24) {
      if (!have_pgrp || !parse_number(value, stat.rss_pages)) return std::nullopt;
      return stat;
    }
  }
  // The line ended before field 24, so a partly filled result is never handed out.
  return std::nullopt;
}

std::uint64_t resident_bytes_of_self() {
  // statm: size resident shared ... in pages.
  std::string statm = read_small_file("/proc/self/statm");
  std::size_t space = statm.find(' ');
  if (space == std::string::npos) return 0;
  // With "5000 1200 300" this leaves "1200 300"; 1200 pages of 4096 bytes give 4915200.
  std::string_view rest = std::string_view(statm).substr(space + 1);
  std::uint64_t pages = 0;
  if (!parse_number(rest.substr(0, rest.find(' ')), pages)) return 0;
  return pages * page_size();
}

ProcessFigures figures_of_self() {
  ProcessFigures figures;
  std::optional<ProcStat> stat = parse_proc_stat(read_small_file("/proc/self/stat"));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (stat && ticks > 0) {
    // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
    figures.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks;
    figures.resident_bytes = stat->rss_pages * page_size();
    figures.virtual_bytes = stat->virtual_bytes;
    // The start is kept in ticks after boot; the boot's time is in
    // /proc/stat's "btime" line.
    std::string all = read_small_file("/proc/stat");
    // The leading newline ties the match to the start of a line; the 7 skipped below are that
    // newline, the word and the space.
    std::size_t at = all.find("\nbtime ");
    std::uint64_t boot = 0;
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(all).substr(at + 7);
      if (parse_number(rest.substr(0, rest.find('\n')), boot)) {
        // A boot at 1700000000 and a start 4500 ticks later, at 100 a second, give 1700000045.
        figures.start_time_seconds =
            static_cast<double>(boot) + static_cast<double>(stat->start_ticks) / ticks;
      }
    }
  }
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      // Leaves out "." and "..", which are not descriptors.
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
  if (pid <= 0) return false;
  std::optional<ProcStat> stat =
      parse_proc_stat(read_small_file("/proc/" + std::to_string(pid) + "/stat"));
  // A process already reaped has no stat file, hence no value here; 'Z' and 'X' are ones that have
  // ended but are still listed.
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::uint64_t resident_bytes_of_group(pid_t pgid) {
  if (pgid <= 0) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::uint64_t pages = 0;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    // Only the entries named by a number are processes; "self" or "meminfo" fail to parse and are
    // passed over.
    if (!parse_number(name, pid)) continue;
    // A process may end between the listing and the read: then it has
    // nothing to count.
    std::optional<ProcStat> stat =
        parse_proc_stat(read_small_file("/proc/" + std::string(name) + "/stat"));
    if (stat && stat->pgrp == pgid) pages += stat->rss_pages;
  }
  ::closedir(proc);
  return pages * page_size();
}

}  // namespace ladewartd
