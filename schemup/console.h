// Where schemup writes its progress and errors and reads its answer.
//
//   schemup::Out() << "Command line arguments parsed.\n";
//   schemup::Err() << "ERROR: ...\n";
//
// The program uses the process's standard streams; tests install their own
// with ConsoleCapture.
#pragma once

#include <iosfwd>

namespace schemup {

std::ostream& Out();
std::ostream& Err();
std::istream& In();

// Replaces the streams until the object goes; not thread-safe (the tool is
// single-threaded).
class ConsoleCapture {
 public:
  ConsoleCapture(std::ostream& out, std::ostream& err, std::istream& in);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

 private:
  std::ostream* out_;
  std::ostream* err_;
  std::istream* in_;
};

// Flushes both output streams, before a child process writes to the same
// descriptors.
void FlushConsole();

}  // namespace schemup
