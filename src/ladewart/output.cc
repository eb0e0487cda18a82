/*
 * Hands each text to the function in current_output, or to the file descriptor when that function
 * is empty.
 */
#include "ladewart/output.h"

#include <unistd.h>

#include <utility>

#include "core/io.h"

namespace ladewart {
namespace {

Output current_output;

}  // namespace

void write_out(std::string_view text) {
  if (current_output.out) {
    current_output.out(text);
  } else {
    core::write_all(STDOUT_FILENO, text);
  }
}

void write_err(std::string_view text) {
  if (current_output.err) {
    current_output.err(text);
  } else {
    core::write_all(STDERR_FILENO, text);
  }
}

ScopedOutput::ScopedOutput(Output output) : previous_(std::move(current_output)) {
  current_output = std::move(output);
}

// Restores what the constructor moved aside, so nested objects must end in reverse order.
ScopedOutput::~ScopedOutput() { current_output = std::move(previous_); }

}  // namespace ladewart
