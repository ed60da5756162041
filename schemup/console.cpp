/*
 * Keeps the three current streams as pointers, which Out, Err and In look up on each call and
 * ConsoleCapture swaps.
 */
#include "schemup/console.h"

#include <iostream>

namespace schemup {
namespace {
std::ostream* out_stream = &std::cout;
std::ostream* err_stream = &std::cerr;
std::istream* in_stream = &std::cin;
}  // namespace

std::ostream& Out() { return *out_stream; }
std::ostream& Err() { return *err_stream; }
std::istream& In() { return *in_stream; }

ConsoleCapture::ConsoleCapture(std::ostream& out, std::ostream& err, std::istream& in)
    : out_(out_stream), err_(err_stream), in_(in_stream) {
  out_stream = &out;
  err_stream = &err;
  in_stream = &in;
}

// Puts back what the constructor found, so nested captures must end in reverse order.
ConsoleCapture::~ConsoleCapture() {
  out_stream = out_;
  err_stream = err_;
  in_stream = in_;
}

void FlushConsole() {
  out_stream->flush();
  err_stream->flush();
}

}  // namespace schemup
