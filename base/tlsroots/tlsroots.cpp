#include "base/tlsroots/tlsroots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace zelc::tlsroots {

X509_STORE* SystemRoots() {
  static std::mutex mu;
  static X509_STORE* store = nullptr;
  static std::string key;
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::string(v) : std::string("\x01");
  };
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  const char* file = fileEnv ? fileEnv : X509_get_default_cert_file();
  // An updated bundle (a root added or taken out) is seen at the next
  // connection, as it was when every connection read it.
  struct stat st{};
  std::string seen = "-";
  if (::stat(file, &st) == 0)
    seen = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  std::string k = env(X509_get_default_cert_file_env()) + "\n" + env(X509_get_default_cert_dir_env()) + "\n" + seen;
  std::lock_guard l(mu);
  if (!store || k != key) {
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh || X509_STORE_set_default_paths(fresh) != 1) {
      X509_STORE_free(fresh);
      ERR_clear_error();
      return nullptr;
    }
    X509_STORE_free(store);
    store = fresh;
    key = k;
  }
  X509_STORE_up_ref(store);
  return store;
}

}  // namespace zelc::tlsroots
