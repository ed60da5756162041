// A WebDAV file server (nginx) on loopback for transfer tests: PUT stores a
// file under its root, GET reads it back. nginx takes no port the kernel
// chose, so it listens on a fixed one: start it in a network namespace of the
// test's own (it refuses the machine's).
//
//   if (!zelc::fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
//   auto dav = zelc::testsim::WebDav::Start();
//   ASSERT_TRUE(dav) << dav.error().Text();
//   std::string url = (*dav)->Url("/disk.vmdk");   // http://127.0.0.1:8080/disk.vmdk
//
// nginx stops when the WebDav is destroyed, and with the test process (it
// gets SIGTERM when the thread that started it ends).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace zelc::testsim {

struct WebDavOptions {
  // A GET of a folder lists it (as a repository folder is checked).
  bool listFolders = false;
};

class WebDav {
 public:
  // Fails when nginx is not installed or does not come up.
  static Result<std::unique_ptr<WebDav>> Start(const WebDavOptions& opts = {});
  ~WebDav();
  WebDav(const WebDav&) = delete;
  WebDav& operator=(const WebDav&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The folder whose files the server serves.
  const std::string& Root() const { return root_; }

 private:
  WebDav() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string root_;
};

}  // namespace zelc::testsim
