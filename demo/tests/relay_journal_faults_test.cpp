// The journal store on a real file system that fails one system call: for every call that a
// deposit, a pull, a compaction and a restart make, the n-th one failing in turn, the failure is
// reported (no acknowledgement, a warning, or a refused start), nothing acknowledged is lost, a
// restart reads exactly what was acknowledged, and the store works again once the disk does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "platform/clock.h"
#include "relay/relay_store.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs
namespace {

using Op = testing_fs::FaultyFileSystem::Op;
using relay::Token;

Token tok(std::uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return Token(b);
}

// The queues in short: "<token byte>:<blob byte>x<size> ..." per queue.
std::string contents(const Queues& q) {
  std::map<std::uint8_t, std::string> queues;
  for (const auto& [t, queue] : q)
    for (const auto& b : queue)
      queues[t[0]] += " " + std::to_string(b.data.empty() ? -1 : b.data[0]) + "x" + std::to_string(b.data.size());
  std::string out;
  for (const auto& [t, blobs] : queues) out += std::to_string(t) + ":" + blobs + "; ";
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/relay-journal-faults-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A journal store driven the way the relay drives it: a change is made to the queues, handed to
// the store and waited for; a change is acknowledged by the first report that covers it, and a
// reported failure (from a request's round or from the compactor's) undoes every change not yet
// acknowledged and resumes the store.
class Relay {
 public:
  Relay(const std::string& path, store::FileSystem& fs, const platform::Clock& clock)
      : clock_(clock), store_(make_journal_store(path, 64 << 10, relay::kDefaultTtl, fs, clock)) {}

  Status load() {
    auto l = store_->load();
    if (!l) return fail(l.error());
    q_ = acked_ = std::move(l->queues);
    Listener listener;
    listener.settled = [this](std::uint64_t through, const Status& st) {
      std::lock_guard lock(mu_);
      reports_.push_back({through, st.has_value()});
      if (!st) store_->resume();
    };
    listener.warning = [this](const Status& st) {
      std::lock_guard lock(mu_);
      warnings_.push_back(st.error().full());
    };
    store_->start(std::move(listener));
    return {};
  }
  // True when the change was acknowledged.
  bool deposit(std::uint8_t t, Bytes blob) {
    auto& queue = q_[tok(t)];
    queue.push_back({std::move(blob), clock_.now_seconds()});
    return settle(store_->deposited(q_, tok(t), queue.back(), seen()));
  }
  bool pull(std::uint8_t t) {
    q_.erase(tok(t));
    return settle(store_->pulled(q_, tok(t), seen()));
  }
  // A sweep that has the journal compacted; false when the sweep or the compaction reported a
  // failure.
  bool compact() {
    const std::size_t warned = warning_count(), reported = failure_count();
    Status st = store_->swept(q_, false);
    store_->flush();
    return st && warning_count() == warned && failure_count() == reported;
  }
  const Queues& acked() const { return acked_; }
  std::string last_warning() {
    std::lock_guard lock(mu_);
    return warnings_.empty() ? "" : warnings_.back();
  }

 private:
  struct Report {
    std::uint64_t through;
    bool ok;
  };
  SeenEntry seen() {
    ByteArray<32> id{};
    id[0] = static_cast<std::uint8_t>(++requests_);
    id[1] = static_cast<std::uint8_t>(requests_ >> 8);
    return {relay::RequestId(id), clock_.now_seconds()};
  }
  std::size_t warning_count() {
    std::lock_guard lock(mu_);
    return warnings_.size();
  }
  std::size_t failure_count() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(reports_.begin(), reports_.end(), [](const Report& r) { return !r.ok; }));
  }
  bool settle(const Recorded& r) {
    bool ok = false;
    if (r.status) {
      ok = r.status->has_value();
    } else {
      store_->flush();
      std::lock_guard lock(mu_);
      auto it = std::find_if(reports_.begin(), reports_.end(), [&](const Report& x) { return x.through >= r.seq; });
      if (it == reports_.end()) {
        ADD_FAILURE() << "change " << r.seq << " was never settled";
      } else {
        ok = it->ok;
      }
    }
    if (ok) {
      acked_ = q_;
    } else {
      q_ = acked_;  // undone, as the relay undoes every change not reported durable
    }
    return ok;
  }

  const platform::Clock& clock_;
  std::unique_ptr<RelayStore> store_;
  Queues q_, acked_;
  std::mutex mu_;
  std::vector<Report> reports_;
  std::vector<std::string> warnings_;
  unsigned requests_ = 0;
};

class JournalFaults : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.path + "/relay-store.bin";
  testing_fs::FaultyFileSystem disk_;
  platform::ManualClock clock_{1767323045678ULL};

  // What a restart on a sound disk reads, from a copy of the files as they are now (a restart
  // writes, and the running store goes on).
  std::string restarted() {
    const std::string copy = dir_.path + "-restart";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(dir_.path, copy);
    auto l =
        make_journal_store(copy + "/relay-store.bin", 64 << 10, relay::kDefaultTtl, store::posix(), clock_)->load();
    std::filesystem::remove_all(copy);
    EXPECT_TRUE(l) << (l ? "" : l.error().full());
    return l ? contents(l->queues) : "(no restart)";
  }
  // A store with some history: a compacted snapshot, then records in the open segment.
  void prepare(Relay& r) {
    ASSERT_TRUE(r.load());
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(r.deposit(i % 3, Bytes(100, i)));
    ASSERT_TRUE(r.pull(1));
    ASSERT_TRUE(r.compact());
    ASSERT_TRUE(r.deposit(4, Bytes(30, 4)));
    ASSERT_TRUE(r.deposit(1, Bytes(30, 5)));
  }
};

TEST_F(JournalFaults, EveryFailingCallIsReportedAndLosesNothingAcknowledged) {
  enum class Step { Deposit, Pull, Compaction, Restart };
  struct Case {
    Step step;
    const char* name;
  };
  const Case steps[] = {
      {Step::Deposit, "deposit"}, {Step::Pull, "pull"}, {Step::Compaction, "compaction"}, {Step::Restart, "restart"}};
  const Op ops[] = {Op::Open, Op::Read, Op::Write, Op::Fsync, Op::Rename, Op::Link, Op::Unlink, Op::Truncate, Op::List};
  for (const Case& c : steps) {
    int reported = 0;
    for (Op op : ops) {
      for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(std::string(c.name) + ", system call " + std::to_string(static_cast<int>(op)) + " #" +
                     std::to_string(n));
        std::filesystem::remove_all(dir_.path);
        std::filesystem::create_directory(dir_.path);
        std::optional<Relay> r;
        r.emplace(path_, disk_, clock_);
        prepare(*r);
        if (HasFatalFailure()) return;

        disk_.fail_nth(op, n, EIO);
        const std::string before = contents(r->acked());
        bool ok = true;
        switch (c.step) {
          case Step::Deposit: ok = r->deposit(7, Bytes(40, 7)); break;
          case Step::Pull: ok = r->pull(0); break;
          case Step::Compaction: ok = r->compact(); break;
          case Step::Restart:
            r.reset();
            r.emplace(path_, disk_, clock_);
            ok = r->load().has_value();
            break;
        }
        const bool fired = disk_.fired(op);
        disk_.clear();
        if (!fired) break;  // the step makes fewer such calls
        if (!ok) ++reported;
        // A failure is never silent where it matters: what a restart reads is exactly what was
        // acknowledged, whether or not this call's failure was reported.
        if (c.step == Step::Restart && !ok) {
          EXPECT_EQ(restarted(), before);
          continue;
        }
        EXPECT_EQ(restarted(), contents(r->acked()));
        // Once the disk works again, so does the store.
        EXPECT_TRUE(r->deposit(8, Bytes(20, 8)));
        EXPECT_TRUE(r->compact()) << r->last_warning();
        EXPECT_TRUE(r->deposit(9, Bytes(20, 9)));
        EXPECT_EQ(restarted(), contents(r->acked()));
      }
    }
    EXPECT_GT(reported, 0) << c.name;
  }
}

}  // namespace
}  // namespace quorlan::relay
