#include "procmap/procmap.h"

#include <future>
#include <map>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace lc::procmap {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

// A process of the fake OS.
struct FakeProc {
  uint64_t created = 1;
  std::string exe;
  bool opens = true;
  bool timesOk = true;
  bool imageOk = true;
};

// A fake OS: tables come from a function of the fetch number, processes from a map.
class FakeSource : public Source {
 public:
  std::function<OwnerTables(int fetch)> tables = [](int) { return OwnerTables{}; };
  std::map<uint32_t, FakeProc> procs;
  std::vector<uint32_t> pids;
  std::atomic<int> fetches{0};
  std::atomic<int> imageQueries{0};

  OwnerTables Fetch(bool tcp, bool udp) override {
    OwnerTables t = tables(++fetches);
    if (!tcp) t.tcp.clear();
    if (!udp) t.udp.clear();
    return t;
  }
  std::optional<uint32_t> Owner(uint64_t token) override { return static_cast<uint32_t>(token); }
  std::unique_ptr<Process> Open(uint32_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.opens) return nullptr;
    return std::make_unique<Opened>(this, it->second);
  }
  std::vector<uint32_t> Pids() override { return pids; }

 private:
  struct Opened : Process {
    Opened(FakeSource* s, FakeProc p) : source(s), proc(std::move(p)) {}
    std::optional<uint64_t> CreationTime() override {
      if (!proc.timesOk) return std::nullopt;
      return proc.created;
    }
    std::optional<std::string> ImagePath() override {
      source->imageQueries++;
      if (!proc.imageOk) return std::nullopt;
      return proc.exe;
    }
    FakeSource* source;
    FakeProc proc;
  };
};

OwnerTables withTcp(const char* addr, uint16_t port, uint32_t pid) {
  OwnerTables t;
  t.tcp[MakeKey(make_address(addr), port)] = pid;
  return t;
}

// A mapper over a fake source with a clock that only the lookup loop's pauses move.
class MapperTest : public ::testing::Test {
 protected:
  MapperTest() {
    auto s = std::make_unique<FakeSource>();
    source = s.get();
    source->procs[7] = FakeProc{1, "C:\\App\\a.exe"};
    mapper = std::make_unique<Mapper>(
        std::move(s), [this] { return now; }, [this](std::chrono::nanoseconds d) { now += d; });
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  }

  const SteadyTime start = SteadyTime{} + 1h;
  SteadyTime now = start;
  FakeSource* source;
  std::unique_ptr<Mapper> mapper;
};

TEST_F(MapperTest, FindsASocketListedLate) {
  source->tables = [this](int) { return now - start >= 40ms ? withTcp("198.18.0.1", 50000, 7) : OwnerTables{}; };
  auto got = mapper->Lookup(true, make_address("198.18.0.1"), 50000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PID, 7u);
  EXPECT_EQ(got->Exe, "C:\\App\\a.exe");
  EXPECT_GE(elapsed(), 40ms);
  EXPECT_LE(source->fetches, 3);  // at most one read per 20 ms: at 0, ~21 and ~42 ms
}

TEST_F(MapperTest, GivesUpAfterTheDeadline) {
  auto got = mapper->Lookup(true, make_address("198.18.0.1"), 50000);
  EXPECT_FALSE(got);
  EXPECT_GE(elapsed(), LookupDeadline);
  EXPECT_LE(elapsed(), LookupDeadline + RetryEvery);
  EXPECT_GE(source->fetches, 4);
  EXPECT_LE(source->fetches, 6);
}

TEST_F(MapperTest, AddressRules) {
  source->tables = [](int) {
    OwnerTables t;
    t.udp[AnyKey(5353)] = 7;
    t.tcp[AnyKey(80)] = 7;
    t.tcp[MakeKey(make_address("192.0.2.7"), 443)] = 7;
    t.udp[MakeKey(make_address("192.0.2.7"), 53)] = 8;
    t.udp[AnyKey(53)] = 7;
    return t;
  };
  source->procs[8] = FakeProc{1, "C:\\b.exe"};
  struct Case {
    bool tcp;
    const char* addr;
    uint16_t port;
    uint32_t want;  // 0: a miss
  };
  const Case cases[] = {
      {false, "198.18.0.1", 5353, 7},                                   // UDP falls back to the any-address
      {true, "198.18.0.1", 80, 0},                                      // TCP never does
      {true, "::ffff:192.0.2.7", 443, 7}, {false, "192.0.2.7", 53, 8},  // the exact socket before the any-address one
      {false, "192.0.2.8", 54, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tcp ? "tcp " : "udp ") + c.addr + " " + std::to_string(c.port));
    auto got = mapper->Lookup(c.tcp, make_address(c.addr), c.port);
    EXPECT_EQ(got ? got->PID : 0u, c.want);
  }
}

TEST_F(MapperTest, ABurstSharesOneTableRead) {
  source->tables = [](int) {
    OwnerTables t;
    for (uint16_t p = 1000; p < 1200; p++) t.tcp[MakeKey(make_address("198.18.0.1"), p)] = 7;
    return t;
  };
  for (uint16_t p = 1000; p < 1200; p++) ASSERT_TRUE(mapper->Lookup(true, make_address("198.18.0.1"), p));
  EXPECT_EQ(source->fetches, 1);
  EXPECT_EQ(source->imageQueries, 1);  // the path is cached for the PID and its creation time

  // A table under 250 ms old is still trusted for hits; a miss refreshes it once it is 20 ms old.
  now += 200ms;
  ASSERT_TRUE(mapper->Lookup(true, make_address("198.18.0.1"), 1100));
  EXPECT_EQ(source->fetches, 1);
  EXPECT_FALSE(mapper->Lookup(true, make_address("198.18.0.1"), 2000));
  EXPECT_GE(source->fetches, 2);
}

TEST_F(MapperTest, AnOldTableIsNotTrusted) {
  source->tables = [](int fetch) { return withTcp("198.18.0.1", 50000, fetch == 1 ? 7 : 8); };
  source->procs[8] = FakeProc{1, "C:\\b.exe"};
  EXPECT_EQ(mapper->Lookup(true, make_address("198.18.0.1"), 50000)->PID, 7u);
  now += 250ms;
  EXPECT_EQ(mapper->Lookup(true, make_address("198.18.0.1"), 50000)->PID, 8u);
}

TEST_F(MapperTest, ResolvesPathsThroughTheCache) {
  source->procs[9] = FakeProc{.created = 1, .exe = "", .opens = false};  // a protected process
  source->tables = [](int) {
    OwnerTables t = withTcp("198.18.0.1", 1, 7);
    t.tcp[MakeKey(make_address("198.18.0.1"), 2)] = 9;
    return t;
  };
  auto got = mapper->Lookup(true, make_address("198.18.0.1"), 2);
  ASSERT_TRUE(got);  // found, though its path cannot be read
  EXPECT_EQ(got->PID, 9u);
  EXPECT_EQ(got->Exe, "");

  EXPECT_EQ(mapper->Exe(7), "C:\\App\\a.exe");
  EXPECT_EQ(mapper->Exe(7), "C:\\App\\a.exe");
  EXPECT_EQ(source->imageQueries, 1);

  // The PID now belongs to another program: a different creation time.
  source->procs[7] = FakeProc{2, "C:\\Other\\b.exe"};
  EXPECT_EQ(mapper->Lookup(true, make_address("198.18.0.1"), 1)->Exe, "C:\\Other\\b.exe");
  EXPECT_EQ(source->imageQueries, 2);

  // Failures give an empty path and are not cached.
  source->procs[10] = FakeProc{.created = 1, .exe = "C:\\c.exe", .opens = true, .timesOk = false};
  EXPECT_EQ(mapper->Exe(10), "");
  source->procs[11] = FakeProc{.created = 1, .exe = "C:\\d.exe", .opens = true, .timesOk = true, .imageOk = false};
  EXPECT_EQ(mapper->Exe(11), "");
  source->procs[11].imageOk = true;
  EXPECT_EQ(mapper->Exe(11), "C:\\d.exe");
}

TEST_F(MapperTest, RunningListsEachPathOnce) {
  source->pids = {0, 4, 8, 12, 16, 20};
  source->procs[0] = FakeProc{1, "C:\\System"};
  source->procs[4] = FakeProc{1, "C:\\App\\a.exe"};
  source->procs[8] = FakeProc{1, "c:\\app\\A.EXE"};
  source->procs[12] = FakeProc{.created = 1, .exe = "C:\\secret.exe", .opens = false};
  source->procs[16] = FakeProc{1, "C:\\b.exe"};
  source->procs[20] = FakeProc{1, "C:\\App\\a.exe"};
  EXPECT_EQ(mapper->Running(), (std::vector<std::string>{"C:\\App\\a.exe", "C:\\b.exe"}));
}

TEST(AsyncLookup, WaitsOnTimersAndReadsOnThePool) {
  auto s = std::make_unique<FakeSource>();
  FakeSource* source = s.get();
  source->procs[7] = FakeProc{1, "C:\\App\\a.exe"};
  // The socket shows up at the third table read.
  source->tables = [](int fetch) { return fetch >= 3 ? withTcp("198.18.0.1", 50000, 7) : OwnerTables{}; };
  Mapper mapper(std::move(s));

  asio::io_context io;
  asio::thread_pool pool(2);
  auto hit = asio::co_spawn(io, mapper.AsyncLookup(pool.get_executor(), true, make_address("198.18.0.1"), 50000),
                            asio::use_future);
  auto miss = asio::co_spawn(io, mapper.AsyncLookup(pool.get_executor(), false, make_address("198.18.0.1"), 9),
                             asio::use_future);
  io.run();
  Found got = hit.get();
  ASSERT_TRUE(got.proc);
  EXPECT_EQ(got.proc->PID, 7u);
  EXPECT_EQ(got.proc->Exe, "C:\\App\\a.exe");
  EXPECT_FALSE(miss.get().proc);
  pool.join();
  EXPECT_EQ(mapper.Waiting(), 0u);
}

// Lookups for sockets that are gone (a program that sent one datagram and closed its socket) hold
// no thread while they wait: a thousand of them on one network thread and one pool thread all end
// within about one deadline, and share the table reads.
TEST(AsyncLookup, ManyMissingOwnersShareTheTableReadsAndHoldNoThread) {
  auto s = std::make_unique<FakeSource>();
  FakeSource* source = s.get();
  Mapper mapper(std::move(s));
  asio::io_context io;
  asio::thread_pool pool(1);
  std::vector<std::future<Found>> lookups;
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t port = 1000; port < 2000; port++) {
    lookups.push_back(asio::co_spawn(
        io, mapper.AsyncLookup(pool.get_executor(), false, make_address("198.18.0.1"), port), asio::use_future));
  }
  io.run();
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& l : lookups) {
    Found f = l.get();
    EXPECT_FALSE(f.proc);
    EXPECT_FALSE(f.shed);
  }
  pool.join();
  EXPECT_LT(took, 1s) << "1,000 lookups took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  // One read per 20 ms while any waits, however many wait.
  EXPECT_LE(source->fetches, 30);
}

// Beyond the bound, the oldest waiting lookups are given up first, at once.
TEST(AsyncLookup, TheOldestWaitingLookupsAreShedFirst) {
  auto s = std::make_unique<FakeSource>();
  Mapper mapper(std::move(s), std::chrono::steady_clock::now, nullptr, 4);
  asio::io_context io;
  asio::thread_pool pool(1);
  std::vector<std::future<Found>> lookups;
  for (uint16_t port = 1; port <= 6; port++) {
    lookups.push_back(asio::co_spawn(
        io, mapper.AsyncLookup(pool.get_executor(), true, make_address("198.18.0.1"), port), asio::use_future));
    // One at a time into the queue, so that the order is known.
    while (mapper.Waiting() < std::min<size_t>(port, 4)) io.run_for(1ms);
  }
  io.run();
  pool.join();
  for (size_t i = 0; i < lookups.size(); i++) {
    EXPECT_EQ(lookups[i].get().shed, i < 2) << "lookup " << i;
  }
}

}  // namespace
}  // namespace lc::procmap
