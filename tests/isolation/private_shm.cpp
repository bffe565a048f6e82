// Gives each test process a /dev/shm of its own when it may (as root), so
// the library's machine-wide mutexes, the API mutex above all, do not couple
// the test processes that ctest runs side by side: a test that waits out a
// 5-second time-out would otherwise stall every test beside it, and a
// generous bound elsewhere would end up measuring that stall. Processes a
// test starts (forked children, skf-vtoken, skftool, skf-iosvc) inherit the
// mount and meet the test on the same objects. Without the right to do so,
// the tests share the user's /dev/shm as before.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

struct private_shm {
  private_shm() {
    // Static initialisation runs before any thread exists, which unshare()
    // needs for a new mount name space.
    if (::geteuid() != 0) return;
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Only a mount tree private to this process may get the new /dev/shm:
    // with shared propagation it would cover the machine's own.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  }
};

const private_shm instance;

}  // namespace
