/*
 * Moves the calling thread into a new network namespace and back. Enter keeps a descriptor of the
 * old namespace, unshares, then brings loopback up; the destructor returns through that
 * descriptor. Both act on the calling thread alone, so the object must be destroyed on the thread
 * that entered.
 */
#include "testing/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace corvane::testing {
namespace {

Expected<void> loopbackUp() {
  // Belongs to the namespace the thread is in now, so this must follow unshare.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags first so that adding IFF_UP keeps the others.
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  // Saved because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(Error::FromErrno(err, "bring loopback up"));
  return {};
}

}  // namespace

Expected<std::unique_ptr<PrivateNetwork>> PrivateNetwork::Enter() {
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return Unexpected(Error::FromErrno(errno, "open own network namespace"));
  if (::unshare(CLONE_NEWNET) != 0) {
    int err = errno;
    ::close(home);
    return Unexpected(Error::FromErrno(err, "new network namespace"));
  }
  // From here a failure runs the destructor, which takes the thread back.
  std::unique_ptr<PrivateNetwork> net(new PrivateNetwork(home));
  if (auto ok = loopbackUp(); !ok) return Unexpected(ok.error());
  return net;
}

PrivateNetwork::~PrivateNetwork() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

Expected<void> PrivateNetwork::SetSysctl(std::string_view path, std::string_view value) {
  // /proc/sys/net answers for the namespace of the thread that opens it.
  std::string file = "/proc/sys/" + std::string(path);
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open " + file));
  ssize_t n = ::write(fd, value.data(), value.size());
  int err = errno;
  ::close(fd);
  // A short write counts as failure too.
  if (n != ssize_t(value.size())) return Unexpected(Error::FromErrno(err, "write " + file));
  return {};
}

}  // namespace corvane::testing
