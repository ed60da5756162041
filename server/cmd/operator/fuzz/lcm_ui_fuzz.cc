// The "/lcm-ui/" file route over a small web-client folder: the input is a
// path, a Range and an If-Modified-Since value, one per line. Nothing
// outside the folder is ever served, every answer has a status, nothing
// crashes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "http/http.h"
#include "server/cmd/operator/components.h"

namespace {

// Keeps the first status, as a later WriteHeader changes nothing. A body written with no status
// counts as 200, while a handler that writes nothing leaves 0, which the fuzz target's range check
// aborts on.
struct Recorder : zelc::http::ResponseWriter {
  zelc::http::Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  zelc::http::Header header;
  int status = 0;
  bool wrote = false;
  std::string body;
};

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/lcm-ui-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    root = ::mkdtemp(tmpl);
    std::string web = root + "/webapp";
    ::mkdir(web.c_str(), 0755);
    ::mkdir((web + "/sub").c_str(), 0755);
    std::ofstream(web + "/index.html") << "<p>index</p>";
    std::ofstream(web + "/sub/app.js") << std::string(100000, 'j');
    // Sits beside the served folder and is reachable from inside it only through the leak.txt
    // link, so its text in a body proves an escape.
    std::ofstream(root + "/secret.txt") << "SECRET";
    ::symlink((root + "/secret.txt").c_str(), (web + "/leak.txt").c_str());
    files = zelc::cmd::NewWebClientFileServer(web, {});
  }
  std::string root;
  zelc::http::Handler files;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Built on the first input and reused by later ones, so the folder is made once per process.
  static Fixture* f = new Fixture();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string lines[3];
  // Missing lines stay empty: "/a\nbytes=0-1" sets the path and Range only. After a trailing
  // newline, at equals the size, where substr still gives an empty string.
  for (int i = 0, at = 0; i < 3; ++i) {
    std::size_t nl = in.find('\n', static_cast<std::size_t>(at));
    lines[i] = in.substr(static_cast<std::size_t>(at), nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    at = static_cast<int>(nl + 1);
  }
  zelc::http::Request r;
  r.method = (size && (data[0] & 1)) ? "HEAD" : "GET";
  r.path = lines[0];
  if (!lines[1].empty()) r.header.Set("Range", lines[1]);
  if (!lines[2].empty()) r.header.Set("If-Modified-Since", lines[2]);
  Recorder w;
  f->files(w, r);
  if (w.status < 200 || w.status > 599) std::abort();
  if (w.body.find("SECRET") != std::string::npos) std::abort();  // outside the folder
  if (w.status == 206 && w.body.size() > 100000) std::abort();
  return 0;
}
