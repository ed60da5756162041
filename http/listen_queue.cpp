#include "http/listen_queue.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zelc::http::internal {

namespace {

// Notes kept at most: more come only while accepting waits long beside a
// queue that keeps growing; a connection no note holds counts as just
// connected, which only keeps its place longer.
constexpr std::size_t kMostNotes = 1024;
constexpr unsigned kListen = 10;  // the kernel's TCP_LISTEN state, unix sockets' too

long UnixQueue(int lfd, int diag) {
  struct stat st{};
  if (diag < 0 || ::fstat(lfd, &st) != 0) return -1;
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } ask{};
  ask.h.nlmsg_len = sizeof ask;
  ask.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.h.nlmsg_flags = NLM_F_REQUEST;
  ask.r.sdiag_family = AF_UNIX;
  ask.r.udiag_states = 1u << kListen;
  ask.r.udiag_ino = static_cast<__u32>(st.st_ino);
  ask.r.udiag_show = UDIAG_SHOW_RQLEN;
  ask.r.udiag_cookie[0] = ask.r.udiag_cookie[1] = ~0u;  // none: found by its inode
  if (::send(diag, &ask, sizeof ask, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ask)) return -1;
  alignas(nlmsghdr) char buf[1024];
  // The answer is queued before the send returns.
  const ssize_t n = ::recv(diag, buf, sizeof buf, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg)))) return -1;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return -1;
  auto* m = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
  if (m->udiag_state != kListen) return -1;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type != UNIX_DIAG_RQLEN || RTA_PAYLOAD(a) < sizeof(unix_diag_rqlen)) continue;
    unix_diag_rqlen q;
    std::memcpy(&q, RTA_DATA(a), sizeof q);
    return static_cast<long>(q.udiag_rqueue);
  }
  return -1;
}

}  // namespace

long ListenQueueLength(int lfd, int diag) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(lfd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  if (domain == AF_UNIX) return UnixQueue(lfd, diag);
  if (domain != AF_INET && domain != AF_INET6) return -1;
  // A listener's unacked is its accept queue.
  tcp_info ti{};
  len = sizeof ti;
  if (::getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != kListen) return -1;
  return static_cast<long>(ti.tcpi_unacked);
}

ListenQueue::ListenQueue(int lfd) : lfd_(lfd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(lfd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) {
    diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  }
}

ListenQueue::~ListenQueue() {
  if (diag_ >= 0) ::close(diag_);
}

void ListenQueue::Mark(std::int64_t nowNs) {
  // Whatever the last look found (an empty queue, nothing past the last
  // note).
  if (looked_ && nowNs - lastLook_ < kLookEveryNs) return;
  if (notes_.size() >= kMostNotes) return;
  // An empty queue costs a poll, not a look.
  pollfd p{lfd_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
  looked_ = true;
  lastLook_ = nowNs;
  const long n = ListenQueueLength(lfd_, diag_);
  if (n <= 0) return;
  const std::uint64_t upTo = accepted_ + static_cast<std::uint64_t>(n);
  // An earlier note that holds them all says more.
  if (!notes_.empty() && upTo <= notes_.back().upTo) return;
  notes_.push_back({nowNs, upTo});
}

std::int64_t ListenQueue::Accepted(std::int64_t nowNs) {
  const std::uint64_t i = accepted_++;
  while (!notes_.empty() && notes_.front().upTo <= i) notes_.pop_front();
  return notes_.empty() ? nowNs : std::min(nowNs, notes_.front().at);
}

}  // namespace zelc::http::internal
