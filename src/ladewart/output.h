#pragma once

#include <functional>
#include <string_view>

namespace ladewart {

// Where the program's own texts go. By default every write goes straight to
// standard output (or standard error) with write(2) and nothing is buffered,
// so a text written just before the process ends is complete; a failed write
// (closed pipe, full disk) is ignored and changes nothing else. Tests replace
// the destinations with ScopedOutput.
//
// Front-end thread only.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Destinations for write_out / write_err; an empty function means the file
// descriptor.
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Sends the texts to `output` for the lifetime of the object (tests only).
class ScopedOutput {
 public:
  explicit ScopedOutput(Output output);
  ~ScopedOutput();
  ScopedOutput(const ScopedOutput&) = delete;
  ScopedOutput& operator=(const ScopedOutput&) = delete;

 private:
  Output previous_;
};

}  // namespace ladewart
