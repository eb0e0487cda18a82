#include "ladewartd/process_memory.h"

#include <unistd.h>

#include <optional>

#include "core/proc.h"

namespace ladewartd {
namespace {

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

std::uint64_t resident_bytes_of_self() {
  std::optional<core::ProcStat> stat = core::read_proc_stat("self");
  return stat ? stat->rss_pages * page_size() : 0;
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
