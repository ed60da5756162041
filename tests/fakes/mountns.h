// A private mount namespace for the calling thread, for tests of code that
// runs mount tools or account tools: mounts made inside (by the thread or by
// the programs it starts) are seen by nothing else on the machine and vanish
// when the thread leaves.
//
//   zelc::fakes::ThreadMountNamespace ns;
//   if (!ns.ok()) GTEST_SKIP() << "no mount namespaces";
//   ASSERT_TRUE(ns.Bind(sandbox + "/etc", "/etc"));   // useradd now edits the copy
#pragma once

#include <string>

namespace zelc::fakes {

class ThreadMountNamespace {
 public:
  // Enters a new namespace with every mount private; ok() is false when
  // that is not permitted here.
  ThreadMountNamespace();
  // Back to the namespace the thread came from, in its old folder.
  ~ThreadMountNamespace();
  ThreadMountNamespace(const ThreadMountNamespace&) = delete;
  ThreadMountNamespace& operator=(const ThreadMountNamespace&) = delete;
  bool ok() const { return ok_; }

  // Bind-mounts source over target, inside only.
  bool Bind(const std::string& source, const std::string& target) const;

 private:
  void Leave() const;

  int savedNs_ = -1;
  int savedCwd_ = -1;
  bool ok_ = false;
};

}  // namespace zelc::fakes
