// Named mutexes of the POSIX backend: exclusion between processes and
// threads, recursion, time-outs, abandonment, safe creation and the mapping
// of names onto shared-memory objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/named_mutex_posix.h"

namespace skf::platform {
namespace {

using posix::shm_name_for;

// A child process running `body`, with one pipe each way. The child exits
// with body's result; it never returns into the test framework.
struct child {
  // The value -1 means no process: it holds before spawn and again once join has collected the
  // child.
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  // The fork copies the parent's memory, so a body that captures by reference reads the values as
  // they were at the fork, and what it changes stays in the child. Results come back only as pipe
  // bytes and the exit status.
  static child spawn(const std::function<int(int in, int out)>& body) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      ::_exit(body(down[0], up[1]));
    }
    ::close(down[0]);
    ::close(up[1]);
    c.to_child = down[1];
    c.from_child = up[0];
    return c;
  }

  // Exit status of the child (or -1 when it did not exit normally).
  int join() {
    int status = 0;
    // A signal can interrupt waitpid, so EINTR repeats it. The pipes are closed only after the
    // child has ended, so a child still blocked in child_get must be sent its byte, or be killed,
    // before join is called.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(to_child);
    ::close(from_child);
    pid = -1;
    // A child ended by a signal, as after kill9, has no exit status and gives -1; a body's own
    // codes are not negative.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Call this before join has reset pid: kill with -1 addresses every process the caller may
  // signal.
  void kill9() { ::kill(pid, SIGKILL); }
};

// The ASSERT leaves only this function; the calling test is marked as failed but runs on.
void put(int fd, char c) { ASSERT_EQ(::write(fd, &c, 1), 1); }

// The next byte from fd, or 0 on time-out or end of file.
char get(int fd, int timeout_ms = 5000) {
  // A closed pipe also makes poll return 1. The read then yields no byte and the result is 0 at
  // once, so a child that died early does not cost the whole time-out.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// Child side helper: read one byte.
char child_get(int fd) {
  // There is no time-out here: the child blocks until a byte arrives or the parent's end of the
  // pipe is closed.
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}
void child_put(int fd, char c) {
  // Status 90 lies apart from the small codes the bodies return, so a broken pipe can be told from
  // a failed check.
  if (::write(fd, &c, 1) != 1) ::_exit(90);
}

class NamedMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test programs running at the same time, the counter the tests
    // within one program, as in skf_unit_4242_1 and then skf_unit_4242_2. Forked children inherit
    // the finished name and so open the same object.
    name_ = "Global\\skf_unit_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  }
  // The object name is worked out from name_ at this point, so a test that assigns another name
  // still gets its own object removed. The result is ignored, since there may be nothing to
  // remove.
  void TearDown() override { ::shm_unlink(shm_name_for(name_).c_str()); }
  std::string name_;
};

// The bytes order the two processes: H for held, R to release, D for released, X to exit. The
// child stays alive between D and X, so the parent's later success comes from the release and not
// from the owner's exit.
TEST_F(NamedMutex, SecondProcessWaitsWhileFirstHolds) {
  child holder = child::spawn([&](int in, int out) {
    auto m = open_named_mutex(name_);
    if (!m || m->wait(wait_forever) != wait_result::acquired) return 1;
    child_put(out, 'H');
    child_get(in);  // until told to release
    if (!m->release()) return 2;
    child_put(out, 'D');
    child_get(in);
    return 0;
  });
  ASSERT_EQ(get(holder.from_child), 'H');

  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  // The refused release must also leave the owner's hold intact, which the time-out on the next
  // line confirms.
  EXPECT_FALSE(m->release()) << "releasing a mutex another process owns";
  EXPECT_EQ(m->wait(0), wait_result::timeout);
  uint64_t start = monotonic_ms();
  EXPECT_EQ(m->wait(100), wait_result::timeout);
  uint64_t waited = monotonic_ms() - start;
  // The 90 leaves 10 ms of slack under the 100 ms asked for; the wide upper limit allows for a
  // busy machine.
  EXPECT_GE(waited, 90u);
  EXPECT_LT(waited, 3000u);

  put(holder.to_child, 'R');
  ASSERT_EQ(get(holder.from_child), 'D');
  EXPECT_EQ(m->wait(5000), wait_result::acquired);
  EXPECT_TRUE(m->release());
  put(holder.to_child, 'X');
  EXPECT_EQ(holder.join(), 0);
}

TEST_F(NamedMutex, ForeverWaitEndsWhenOwnerReleases) {
  child holder = child::spawn([&](int, int out) {
    auto m = open_named_mutex(name_);
    if (!m || m->wait(wait_forever) != wait_result::acquired) return 1;
    child_put(out, 'H');
    // The parent starts its clock only after it has read H and opened the mutex, which uses up
    // part of these 200 ms. It therefore asks for a wait of at least 100 ms only.
    sleep_ms(200);
    return m->release() ? 0 : 2;
  });
  ASSERT_EQ(get(holder.from_child), 'H');
  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  uint64_t start = monotonic_ms();
  EXPECT_EQ(m->wait(wait_forever), wait_result::acquired);
  EXPECT_GE(monotonic_ms() - start, 100u);
  EXPECT_TRUE(m->release());
  EXPECT_EQ(holder.join(), 0);
}

TEST_F(NamedMutex, RecursiveOwnerMustReleaseEveryLevel) {
  child holder = child::spawn([&](int in, int out) {
    auto m = open_named_mutex(name_);
    if (!m) return 1;
    if (m->wait(wait_forever) != wait_result::acquired) return 2;
    if (m->wait(0) != wait_result::acquired) return 3;  // nested: at once
    if (m->wait(100) != wait_result::acquired) return 4;
    // Three waits succeeded, so two releases leave one level and the parent must still time out.
    // The third release frees the mutex and a fourth must return false.
    if (!m->release() || !m->release()) return 5;
    child_put(out, '1');  // one level left
    child_get(in);
    if (!m->release()) return 6;
    if (m->release()) return 7;  // no level left
    child_put(out, '0');
    child_get(in);
    return 0;
  });
  ASSERT_EQ(get(holder.from_child), '1');
  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(50), wait_result::timeout);
  put(holder.to_child, 'R');
  ASSERT_EQ(get(holder.from_child), '0');
  EXPECT_EQ(m->wait(5000), wait_result::acquired);
  EXPECT_TRUE(m->release());
  put(holder.to_child, 'X');
  EXPECT_EQ(holder.join(), 0);
}

TEST_F(NamedMutex, KilledOwnerLeavesItAbandoned) {
  child holder = child::spawn([&](int in, int out) {
    auto m = open_named_mutex(name_);
    if (!m || m->wait(wait_forever) != wait_result::acquired) return 1;
    if (m->wait(wait_forever) != wait_result::acquired) return 2;  // held twice
    child_put(out, 'H');
    child_get(in);  // killed while waiting here
    return 0;
  });
  ASSERT_EQ(get(holder.from_child), 'H');
  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(0), wait_result::timeout);

  // Kill the owner while this process is blocked in the wait.
  std::thread killer([&] {
    // The delay lets the main thread enter its wait first, so the death has to wake or be noticed
    // by a waiter that is already blocked.
    sleep_ms(100);
    holder.kill9();
  });
  uint64_t start = monotonic_ms();
  EXPECT_EQ(m->wait(10000), wait_result::abandoned);
  // The limit of 8000 ms is below the 10000 ms time-out, so the result must have come from the
  // owner's death and not from the wait running out.
  EXPECT_LT(monotonic_ms() - start, 8000u);
  // The killer thread reads holder.pid, which holder.join sets to -1, so this thread has to finish
  // first.
  killer.join();
  EXPECT_EQ(holder.join(), -1);

  // Ownership passed at one level; the mutex is healthy again afterwards.
  EXPECT_TRUE(m->release());
  // The dead owner held two levels, but the new owner starts at one: its first release gives the
  // mutex up and a second has nothing to release.
  EXPECT_FALSE(m->release());
  child next = child::spawn([&](int, int) {
    auto n = open_named_mutex(name_);
    if (!n) return 1;
    wait_result r = n->wait(5000);
    // Adding the wait_result to 10 carries an unexpected result out in the exit status, apart from
    // codes 1 and 3.
    if (r != wait_result::acquired) return 10 + static_cast<int>(r);
    return n->release() ? 0 : 3;
  });
  EXPECT_EQ(next.join(), 0);
}

TEST_F(NamedMutex, OwnerThatExitsWithoutReleaseLeavesItAbandoned) {
  child holder = child::spawn([&](int, int) {
    auto m = open_named_mutex(name_);
    if (!m || m->wait(wait_forever) != wait_result::acquired) return 1;
    return 0;  // exits holding it
  });
  // Collecting the child first makes sure the owner is gone, so even a wait of 0 must report
  // abandonment. The handle's destruction as the body returns must not count as a release.
  ASSERT_EQ(holder.join(), 0);
  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(0), wait_result::abandoned);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, ThreadsOfOneProcessExcludeEachOther) {
  auto mine = open_named_mutex(name_);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->wait(wait_forever), wait_result::acquired);

  std::atomic<int> stage{0};
  wait_result first = wait_result::failed, second = wait_result::failed;
  // These start at values the checks reject, so a step that never ran cannot pass for a good
  // result.
  bool foreign_release = true;
  std::thread other([&] {
    auto theirs = open_named_mutex(name_);
    if (!theirs) return;
    foreign_release = theirs->release();
    first = theirs->wait(100);
    // Storing to the atomic publishes foreign_release and first to the main thread, which reads
    // them only after seeing stage 1. The variable second is read only after the join.
    stage = 1;
    second = theirs->wait(wait_forever);  // granted once the main thread releases
    stage = 2;
    theirs->release();
  });
  while (stage.load() < 1) sleep_ms(1);
  EXPECT_FALSE(foreign_release);
  EXPECT_EQ(first, wait_result::timeout);
  // This gives the other thread time to reach its endless wait, and to get through it wrongly if
  // exclusion did not hold.
  sleep_ms(50);
  EXPECT_EQ(stage.load(), 1) << "the second thread got in while the first held the mutex";
  EXPECT_TRUE(mine->release());
  other.join();
  EXPECT_EQ(second, wait_result::acquired);
  EXPECT_EQ(stage.load(), 2);
}

TEST_F(NamedMutex, ThreadThatEndsHoldingItLeavesItAbandoned) {
  std::thread owner([&] {
    auto m = open_named_mutex(name_);
    if (m) m->wait(wait_forever);
  });
  owner.join();
  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(1000), wait_result::abandoned);
  EXPECT_TRUE(m->release());
  // Abandonment is reported once: after the new owner's release the next wait is an ordinary
  // acquisition.
  EXPECT_EQ(m->wait(0), wait_result::acquired);
  EXPECT_TRUE(m->release());
}

// Processes that start together all create and open the same new name; the
// mutex must come out initialised once and exclude them all.
TEST_F(NamedMutex, ConcurrentCreatorsShareOneWorkingMutex) {
  constexpr int processes = 6, rounds = 200;
  // The shared anonymous mapping stays common to all the forked children, where ordinary memory
  // would be copied. The volatile only forces a real load and store each time; exclusion has to
  // come from the mutex.
  auto* counter = static_cast<volatile long*>(
      ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  // Nothing is written to this pipe. Reads on it end only when every copy of the write end is
  // closed, so each child closes its own and the parent closes the last one after all forks.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // end of file: everyone starts now
      auto m = open_named_mutex(name_);
      if (!m) ::_exit(2);
      for (int i = 0; i < rounds; ++i) {
        if (m->wait(wait_forever) != wait_result::acquired) ::_exit(3);
        // Load and store are kept apart with a yield between them, so a failure of exclusion shows
        // as a lost update: two processes that both read 7 both write 8, and the total falls short
        // of 6 * 200 = 1200.
        long v = *counter;
        yield();
        *counter = v + 1;
        if (!m->release()) ::_exit(4);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(*counter, processes * rounds);
  ::munmap(const_cast<long*>(counter), sizeof(long));
}

// Objects a creator left behind before it finished: empty (died after
// creating) or sized but without the marker (died while initialising).
TEST_F(NamedMutex, UnfinishedObjectIsInitialisedByTheNextOpener) {
  for (size_t size : {size_t{0}, posix::shm_object_size()}) {
    SCOPED_TRACE(size);
    // Each pass starts without an object. Otherwise the second would find the one initialised in
    // the first, and O_EXCL would make the creation fail.
    std::string shm = shm_name_for(name_);
    ::shm_unlink(shm.c_str());
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Growing a file with ftruncate fills it with zeros, so the full-size case has zero where the
    // marker belongs.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    auto m = open_named_mutex(name_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_TRUE(m->release());
  }
}

// An initialiser that holds the init lock and then dies does not keep the
// others out.
TEST_F(NamedMutex, InitialiserKilledWhileHoldingTheInitLock) {
  std::string shm = shm_name_for(name_);
  child slow = child::spawn([&](int in, int out) {
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // The lock belongs to the open file, and the kernel drops it when the killed process's
    // descriptor is closed. That is what lets the parent's open go on.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    child_put(out, 'L');
    child_get(in);
    return 0;
  });
  ASSERT_EQ(get(slow.from_child), 'L');
  std::thread killer([&] {
    sleep_ms(200);
    slow.kill9();
  });
  uint64_t start = monotonic_ms();
  auto m = open_named_mutex(name_);
  uint64_t took = monotonic_ms() - start;
  killer.join();
  slow.join();
  ASSERT_NE(m, nullptr);
  // The owner is killed about 200 ms after the killer thread starts, and the clock starts slightly
  // later, hence 150.
  EXPECT_GE(took, 150u) << "open did not wait for the initialiser";
  EXPECT_EQ(m->wait(0), wait_result::acquired);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, NewObjectIsPrivateWhateverTheUmask) {
  // The two extremes: mask 0 removes no permission bits, while 0777 removes them all, so a mode of
  // 0600 given only at creation would end up as 0.
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    ::shm_unlink(shm_name_for(name_).c_str());
    mode_t old = ::umask(mask);
    auto m = open_named_mutex(name_);
    ::umask(old);
    ASSERT_NE(m, nullptr);
    struct stat st {};
    // Linux shows shared-memory objects as files in /dev/shm; substr(1) drops the leading slash of
    // the object name.
    std::string file = "/dev/shm/" + shm_name_for(name_).substr(1);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_TRUE(m->release());
  }
}

// Objects that are not ours, or not what we create, are refused.
TEST_F(NamedMutex, ForeignObjectsAreRefused) {
  std::string shm = shm_name_for(name_);
  // Makes an object with the given properties and returns its descriptor for the caller to close.
  // Each refused case below differs from the accepted last one in a single property: mode, size or
  // first word.
  auto plant = [&](mode_t mode, size_t size, uint64_t first_word) {
    ::shm_unlink(shm.c_str());
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (size >= sizeof first_word) {
      EXPECT_EQ(::pwrite(fd, &first_word, sizeof first_word, 0), 8);
    }
    // Setting the mode afterwards gives exactly the bits asked for, since the umask affects only
    // creation.
    EXPECT_EQ(::fchmod(fd, mode), 0);
    return fd;
  };
  ::close(plant(0644, posix::shm_object_size(), 0));
  EXPECT_EQ(open_named_mutex(name_), nullptr) << "readable by others";
  ::close(plant(0600, 7, 0));
  EXPECT_EQ(open_named_mutex(name_), nullptr) << "wrong size";
  ::close(plant(0600, posix::shm_object_size(), 0x1122334455667788ull));
  EXPECT_EQ(open_named_mutex(name_), nullptr) << "unknown layout";
  ::close(plant(0600, posix::shm_object_size(), 0));
  EXPECT_NE(open_named_mutex(name_), nullptr) << "a good object";
}

TEST_F(NamedMutex, ObjectOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
  std::string shm = shm_name_for(name_);
  int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The object is otherwise like the empty one that UnfinishedObjectIsInitialisedByTheNextOpener
  // expects to be accepted; only the owner differs. Root is not stopped by the mode bits, so 0600
  // alone would not make the open fail.
  ASSERT_EQ(::fchown(fd, 12345, 12345), 0);
  ::close(fd);
  EXPECT_EQ(open_named_mutex(name_), nullptr);
}

// A process maps a name once; each later open still checks that the name
// leads to that object and that it is ours and private, and a removed
// object is replaced by a new one while the old handles keep theirs.
TEST_F(NamedMutex, LaterOpensOfAMappedNameCheckTheObjectAgain) {
  auto first = open_named_mutex(name_);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->wait(0), wait_result::acquired);
  // The check needs a second thread: the mutex is recursive, so a wait on this thread would
  // succeed even though it is the same mutex.
  std::thread([&] {
    auto again = open_named_mutex(name_);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->wait(0), wait_result::timeout) << "a new handle reaches the same mutex";
  }).join();
  EXPECT_TRUE(first->release());

  const std::string shm = shm_name_for(name_);
  const std::string file = "/dev/shm/" + shm.substr(1);
  // The object is already mapped in this process, so a refusal here shows that the open looks at
  // the object's current mode instead of relying on the earlier check.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(open_named_mutex(name_), nullptr) << "readable by others";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  ASSERT_EQ(::shm_unlink(shm.c_str()), 0);
  auto fresh = open_named_mutex(name_);
  ASSERT_NE(fresh, nullptr);
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << "the removed object is created again";
  // The old handle still works on the removed object. Holding it while another thread takes the
  // new one shows that the two are separate; a shared mutex would give that thread a time-out.
  ASSERT_EQ(first->wait(0), wait_result::acquired);
  std::thread([&] {
    EXPECT_EQ(fresh->wait(0), wait_result::acquired) << "the new object is another mutex";
    EXPECT_TRUE(fresh->release());
  }).join();
  EXPECT_TRUE(first->release());
}

TEST_F(NamedMutex, NameWithSlashesAndDotsStaysOneObject) {
  // By the rules in MappingTable, process 4242 gets %2E%2E%2F4242%2Fx%2By%3D%3D_trans after the
  // user prefix: one file directly in /dev/shm, with no directory to climb out of.
  name_ = "Global\\../" + std::to_string(::getpid()) + "/x+y==_trans";
  auto m = open_named_mutex(name_);
  ASSERT_NE(m, nullptr);
  std::string shm = shm_name_for(name_);
  struct stat st {};
  EXPECT_EQ(::stat(("/dev/shm/" + shm.substr(1)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// One leading Global or Local prefix is dropped, matched by exact case, so both lead to the same
// object. Letters, digits and underscores stay, dots are escaped only at the start, and the other
// bytes shown become % and two capital hex digits. The percent sign is escaped too, which keeps
// the name %2F (%252F) apart from a slash (%2F).
TEST(NamedMutexName, MappingTable) {
  const std::string u = "/skf." + std::to_string(::geteuid()) + ".";
  struct row {
    std::string in, out;
  } rows[] = {
      {"Global\\z7gm_mutex", u + "z7gm_mutex"},
      {"Local\\z7gm_mutex", u + "z7gm_mutex"},
      {"z7gm_mutex", u + "z7gm_mutex"},
      {"Global\\Ab9/+x==_trans", u + "Ab9%2F%2Bx%3D%3D_trans"},
      {"Global\\..", u + "%2E%2E"},
      {"Global\\../etc", u + "%2E%2E%2Fetc"},
      {"Global\\a.b.", u + "a.b."},
      {"Global\\%2F", u + "%252F"},
      {"Global\\Global\\x", u + "Global%5Cx"},
      {"GLOBAL\\x", u + "GLOBAL%5Cx"},
      {std::string("Global\\a\0b", 10), u + "a%00b"},
      {"Global\\caf\xC3\xA9 \xFF", u + "caf%C3%A9%20%FF"},
      {"Global\\", u},
  };
  for (const row& r : rows) {
    EXPECT_EQ(shm_name_for(r.in), r.out) << r.in;
  }
}

TEST(NamedMutexName, EveryNameStaysInTheNamespace) {
  // Escaping triples a byte, so 300 slashes would need 900 characters and have to be shortened.
  // With 84 plain letters before 100 slashes, the length limit falls within the escapes.
  std::vector<std::string> names = {
      "Global\\z7gm_mutex", "Global\\/", "//", "///", "Global\\..\\..", "...", ".hidden",
      std::string(300, 'a'), std::string(300, '/'), std::string(84, 'a') + std::string(100, '/'),
      "Global\\" + std::string(250, 'b') + "_trans", std::string(1000, '\xE9')};
  std::string all_bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  names.push_back(all_bytes);
  // Long names that differ only at the end must not meet.
  names.push_back(std::string(300, 'a') + "1");
  names.push_back(std::string(300, 'a') + "2");

  const std::string prefix = "/skf." + std::to_string(::geteuid()) + ".";
  // Collects the results to find collisions. The inputs must therefore not include pairs that are
  // meant to meet, such as one name with and without its Global prefix.
  std::set<std::string> seen;
  for (const std::string& n : names) {
    SCOPED_TRACE(n.size());
    std::string s = shm_name_for(n);
    EXPECT_EQ(s, shm_name_for(n)) << "not deterministic";
    EXPECT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
    EXPECT_EQ(s.find('/', 1), std::string::npos) << s;
    // The leading slash is not part of the file name, so it does not count towards NAME_MAX.
    EXPECT_LE(s.size() - 1, size_t{NAME_MAX}) << s;
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      bool ok = isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
                c == '%' || c == '~';
      EXPECT_TRUE(ok) << "byte " << int(c) << " in " << s;
      if (c == '%') {  // never a cut escape
        // An escape needs two more characters: in a name ending in %2F, i + 2 is exactly the last
        // index. The ASSERT also stops the test before the next check could read past the end.
        ASSERT_LE(i + 2, s.size() - 1) << s;
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                    isxdigit(static_cast<unsigned char>(s[i + 2])))
            << s;
      }
    }
    EXPECT_TRUE(seen.insert(s).second) << "two names meet: " << s;
  }
  // The user is part of the name.
  EXPECT_NE(shm_name_for("Global\\x", 1000), shm_name_for("Global\\x", 1001));
  EXPECT_EQ(shm_name_for("Global\\x", 1000), "/skf.1000.x");
}

TEST(PlatformTime, SleepAndClockAndThreadIds) {
  uint64_t t0 = monotonic_ms();
  sleep_ms(30);
  uint64_t t1 = monotonic_ms();
  EXPECT_GE(t1 - t0, 30u);
  EXPECT_LT(t1 - t0, 3000u);
  yield();
  EXPECT_GE(monotonic_ms(), t1);

  uint64_t mine = thread_id(), theirs = mine;
  // The main thread is still alive while the other runs, so their ids must differ. Starting theirs
  // at mine makes the comparison fail if the thread stored nothing.
  std::thread([&] { theirs = thread_id(); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine, thread_id());
}

}  // namespace
}  // namespace skf::platform
