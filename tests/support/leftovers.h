#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

// A private temporary directory for the runs of one test: the browser
// profiles go there (the programs get it as TMPDIR), so the test can tell
// that nothing was left behind. Removed with everything in it on
// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ladewart-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }  // empty if it could not be made
  // The names in it, "." and ".." left out.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Processes whose command line mentions `text`, as "PID cmdline…": a browser
// started with a profile in a private directory names it in --user-data-dir,
// and so do all of its helpers.
std::vector<std::string> processes_mentioning(const std::string& text);

// The pids of those processes, for a test that signals them.
std::vector<pid_t> pids_mentioning(const std::string& text);

// A process of a browser whose profile lies in a given directory.
struct BrowserProcess {
  pid_t pid = 0;
  std::string profile;  // the --user-data-dir value
  bool main = false;    // the browser itself, not a helper (no --type= switch)
};
std::vector<BrowserProcess> browser_processes_in(const std::string& dir);

// The number of distinct browsers (profiles) among `processes`.
std::size_t distinct_profiles(const std::vector<BrowserProcess>& processes);

// Waits until no process mentions `text` any more or `limit` has passed;
// the processes still there then. A browser killed with its parent needs a
// moment to end its helpers.
std::vector<std::string> wait_until_no_process_mentions(const std::string& text,
                                                        std::chrono::milliseconds limit);

// Kills (SIGKILL) every process whose command line mentions `text`: the
// clean-up of a test that found something left, so that one failure does not
// burden the tests after it.
void kill_processes_mentioning(const std::string& text);

}  // namespace support
