/*
 * Tests statemanager::Manager. Record types are registered by type, updated or deleted in memory,
 * and persisted as one JSON object keyed by each record's Name, with a registered name that has no
 * record written as null. PersistState writes only when something is dirty, through
 * Options.writeFile, which WriteRecorder replaces to watch, count and stall writes. Entries of
 * unregistered names are written back unchanged once the file has been read by clean-up or lookup,
 * and dropped otherwise. Start runs periodic saves every saveInterval until Stop, its context or
 * the manager's end. writeLimit bounds a save without letting a stalled write be overtaken.
 */
#include "statemanager/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "profilemanager/log_capture.hpp"
#include "support/tempdir.hpp"

namespace sl::statemanager {
namespace {

using namespace std::chrono_literals;

// pop_back removes the last character of Write's output. The expected files show each record
// embedded without it.
std::string Compact(const json::Value& v) {
  std::string s = json::Write(v, json::Layout::Compact);
  s.pop_back();
  return s;
}

// What a clean-up of a route record does, set by each test.
std::function<Error(const std::vector<std::string>&)> g_routeCleanup;

// A cleanable record whose Cleanup delegates to g_routeCleanup and succeeds when that is unset.
// The fixture resets the hook in SetUp and TearDown, so a lambda capturing a finished test's
// locals is never called.
class RouteRecord : public CleanableState {
 public:
  RouteRecord() = default;
  explicit RouteRecord(std::vector<std::string> r) : routes(std::move(r)) {}
  std::vector<std::string> routes;

  std::string Name() const override { return "route_state"; }
  Result<std::string> MarshalJSON() const override {
    json::Value v = json::Value::object();
    v["routes"] = routes;
    return Compact(v);
  }
  Error UnmarshalJSON(std::string_view text) override {
    auto v = json::Parse(text);
    if (!v) return v.error();
    const json::Value* r = json::Find(*v, "routes");
    // JSON that parses but lacks an array here fails with this text; {"routes": 5} gives "routes
    // missing".
    if (!r || !r->is_array()) return NewError("routes missing");
    routes = r->get<std::vector<std::string>>();
    return Error();
  }
  Error Cleanup() override { return g_routeCleanup ? g_routeCleanup(routes) : Error(); }
};

// A plain State without Cleanup, so clean-up passes over it and keeps it.
class SelectorRecord : public State {
 public:
  SelectorRecord() = default;
  explicit SelectorRecord(std::string c) : chosen(std::move(c)) {}
  std::string chosen;

  std::string Name() const override { return "routeselector_state"; }
  Result<std::string> MarshalJSON() const override {
    json::Value v = json::Value::object();
    v["chosen"] = chosen;
    return Compact(v);
  }
  Error UnmarshalJSON(std::string_view text) override {
    auto v = json::Parse(text);
    if (!v) return v.error();
    return json::GetString(*v, "chosen", chosen);
  }
};

// A record that fails to encode in the way its mode says.
class BadRecord : public State {
 public:
  // NewManager never registers BadRecord, so there every operation on it is refused. Only the
  // encoding test registers it, to make PersistState fail in each mode.
  enum Mode { ReturnsError, InvalidJson, Throws } mode = ReturnsError;
  std::string Name() const override { return "bad_state"; }
  Result<std::string> MarshalJSON() const override {
    if (mode == ReturnsError) return NewError("cannot encode");
    if (mode == Throws) throw std::runtime_error("encoder fault");
    return std::string("{oops");
  }
  Error UnmarshalJSON(std::string_view) override { return Error(); }
};

class StateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_routeCleanup = nullptr; }
  void TearDown() override { g_routeCleanup = nullptr; }
  std::string Path() const { return dir_.File("state.json"); }
  std::string ReadFile() const {
    auto r = fs::ReadFile(Path());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
  }
  // Registers both record types on a manager backed by state.json in this fixture's temp
  // directory.
  Manager NewManager(Options opts = {}) {
    Manager m(Path(), std::move(opts));
    m.RegisterState<RouteRecord>();
    m.RegisterState<SelectorRecord>();
    return m;
  }
  sltest::TempDir dir_;
};

// Records every write the manager hands over and can hold one back.
class WriteRecorder {
 public:
  WriteRecorder() = default;
  // Writes still running (a test that failed early) must not outlive us.
  ~WriteRecorder() {
    Release();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 10s, [&] { return finished_ == started_; });
  }
  // The write with this index (0-based) waits until Release().
  void HoldWrite(size_t index) { hold_ = index; }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Returns the writeFile hook. Each call takes a 0-based index from started_. A call whose index
  // matches hold_ waits for Release. cv_.wait drops mu_ while waiting, so other calls can still
  // start and be counted.
  std::function<Error(const Context&, const std::string&, std::string_view)> Fn() {
    return [this](const Context&, const std::string& path, std::string_view data) {
      size_t index;
      {
        std::unique_lock<std::mutex> l(mu_);
        index = started_++;
        // concurrent_ turns true if a write starts while another is still inside, and stays true;
        // the tests expect it never to.
        concurrent_ = concurrent_ || inside_;
        inside_ = true;
        cv_.notify_all();
        if (hold_ && *hold_ == index) cv_.wait(l, [&] { return released_; });
      }
      // Past every context check already: a stalled write that resumes
      // goes through.
      Error err = fs::WriteFileBytes(Background(), path, data);
      {
        std::lock_guard<std::mutex> l(mu_);
        inside_ = false;
        // Data is recorded only after the file write returns, even a failed one, so WaitWrites(n)
        // means n writes have completed.
        writes_.emplace_back(data);
        ++finished_;
      }
      cv_.notify_all();
      return err;
    };
  }
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return started_ >= n; });
  }
  bool WaitWrites(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return writes_.size() >= n; });
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  size_t Started() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  bool Concurrent() {
    std::lock_guard<std::mutex> l(mu_);
    return concurrent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<size_t> hold_;
  bool released_ = false;
  bool inside_ = false;
  bool concurrent_ = false;
  size_t started_ = 0;
  size_t finished_ = 0;
  std::vector<std::string> writes_;
};

// The manager is destroyed before the file is read, so the file must be complete once PersistState
// returns. stat masked with 07777 checks the permission bits are exactly 0600.
TEST_F(StateManagerTest, RoundTrip) {
  sltest::LogCapture logs(log::Level::Debug);
  {
    Manager m = NewManager();
    ASSERT_FALSE(m.UpdateState(RouteRecord({"10.0.0.0/8", "fd00::/8"})));
    ASSERT_FALSE(m.UpdateState(SelectorRecord("peerA")));
    ASSERT_FALSE(m.PersistState(Background()));
  }
  EXPECT_EQ(ReadFile(),
            R"({"route_state":{"routes":["10.0.0.0/8","fd00::/8"]},"routeselector_state":{"chosen":"peerA"}})");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(logs.Contains("level=debug msg=\"persisted states: [route_state routeselector_state], took "))
      << logs.All();

  // A new manager holds no records until LoadState reads them from the file. GetSavedStateNames
  // lists only names whose saved value is not null.
  Manager m = NewManager();
  EXPECT_EQ(m.GetState<RouteRecord>(), nullptr);
  ASSERT_FALSE(m.LoadState<RouteRecord>());
  ASSERT_FALSE(m.LoadState<SelectorRecord>());
  auto routes = m.GetState<RouteRecord>();
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ(routes->routes, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_EQ(m.GetState<SelectorRecord>()->chosen, "peerA");
  EXPECT_TRUE(logs.Has("debug", "loaded state: route_state"));
  auto names = m.GetSavedStateNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"route_state", "routeselector_state"}));
}

// A registered name with no record is written as null. DeleteState makes the record null and marks
// it dirty, so the next save rewrites it, and no saved names remain.
TEST_F(StateManagerTest, RegisteredNameWithoutRecordIsNull) {
  Manager m = NewManager();
  ASSERT_FALSE(m.UpdateState(RouteRecord({"10.1.0.0/16"})));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"route_state":{"routes":["10.1.0.0/16"]},"routeselector_state":null})");

  ASSERT_FALSE(m.DeleteState<RouteRecord>());
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"route_state":null,"routeselector_state":null})");
  EXPECT_TRUE(m.GetSavedStateNames()->empty());

  // Loading a null leaves no record even where one was held.
  ASSERT_FALSE(m.UpdateState(RouteRecord({"10.2.0.0/16"})));
  ASSERT_FALSE(m.LoadState<RouteRecord>());
  EXPECT_EQ(m.GetState<RouteRecord>(), nullptr);
}

// With nothing dirty, PersistState starts no write at all.
TEST_F(StateManagerTest, WritesOnlyWhenDirty) {
  WriteRecorder rec;
  Manager m = NewManager(Options{.writeFile = rec.Fn()});
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(rec.Started(), 0u);

  // BadRecord is not registered here, so update, delete and load all fail with the same message,
  // and the refused update leaves nothing to save.
  Error err = m.UpdateState(BadRecord());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "state bad_state not registered");
  EXPECT_EQ(m.DeleteState("bad_state").Message(), "state bad_state not registered");
  EXPECT_EQ(m.LoadState("bad_state").Message(), "state bad_state not registered");
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(rec.Started(), 0u);  // a refused update marks nothing dirty

  ASSERT_FALSE(m.UpdateState(SelectorRecord("p")));
  // One update followed by two saves gives one write: the first save clears the dirty mark.
  ASSERT_FALSE(m.PersistState(Background()));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(rec.Started(), 1u);
  EXPECT_FALSE(fs::Exists(Path()) && ReadFile().empty());
}

// Each case uses a fresh manager that registers only BadRecord. PersistState fails with the cause
// behind "marshal states: " and creates no file. The InvalidJson case shows the manager checks a
// record's text, and the Throws case shows an exception comes back as an error.
TEST_F(StateManagerTest, EncodingFailuresWriteNothing) {
  struct Case {
    BadRecord::Mode mode;
    std::string wantPrefix;
  } cases[] = {
      {BadRecord::ReturnsError, "marshal states: cannot encode"},
      {BadRecord::InvalidJson, "marshal states: state bad_state: invalid JSON"},
      {BadRecord::Throws, "marshal states: encoder fault"},
  };
  for (const auto& c : cases) {
    Manager m(Path());
    m.RegisterState<BadRecord>();
    BadRecord r;
    r.mode = c.mode;
    ASSERT_FALSE(m.UpdateState(r));
    Error err = m.PersistState(Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
    EXPECT_FALSE(fs::Exists(Path()));
  }
}

// Whitespace only, 4 bytes, counts as empty. LoadState fails and warns but leaves the file; only
// PerformCleanup moves it to state.json.corrupted.<number>, keeping its bytes.
TEST_F(StateManagerTest, EmptyFileIsReportedAndBackedUpByCleanup) {
  dir_.Write("state.json", "  \n\t");
  sltest::LogCapture logs;
  Manager m = NewManager();
  Error err = m.LoadState<RouteRecord>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("unmarshal states: ", 0), 0u) << err.Message();
  EXPECT_TRUE(logs.Has("warning", "state file " + Path() + " is empty (4 bytes)")) << logs.All();
  EXPECT_TRUE(fs::Exists(Path()));  // only the clean-up backs it up

  err = m.PerformCleanup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("load state file: unmarshal states: ", 0), 0u) << err.Message();
  EXPECT_TRUE(logs.Has("warning", "State file appears to be corrupted, attempting to back it up"));
  EXPECT_FALSE(fs::Exists(Path()));
  std::string backup;
  // The last directory entry is taken; the test relies on the backup being the only file left once
  // state.json is gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) backup = e.path().string();
  EXPECT_EQ(backup.rfind(Path() + ".corrupted.", 0), 0u) << backup;
  EXPECT_GT(std::stoll(backup.substr((Path() + ".corrupted.").size())), 1600000000000000000LL);
  EXPECT_EQ(*fs::ReadFile(backup), "  \n\t");
  EXPECT_TRUE(logs.Has("info", "Created backup of corrupted state file at: " + backup)) << logs.All();

  // The next save replaces it with a sound file.
  ASSERT_FALSE(m.UpdateState(SelectorRecord("q")));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"route_state":null,"routeselector_state":{"chosen":"q"}})");
}

// A truncated object, a top-level array and a bare number each fail with "unmarshal states: " and
// a warning giving the byte count.
TEST_F(StateManagerTest, MalformedContentAndReadFailures) {
  for (const std::string& content : {std::string("{\"route_state\": "), std::string("[1, 2]"), std::string("42")}) {
    SCOPED_TRACE(content);
    dir_.Write("state.json", content);
    sltest::LogCapture logs;
    Manager m = NewManager();
    Error err = m.LoadState<RouteRecord>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("unmarshal states: ", 0), 0u);
    EXPECT_TRUE(logs.Has("warning", Sprintf("state file %s has malformed content (%d bytes)", Path(), content.size())))
        << logs.All();
  }
  // Valid JSON that the record's own UnmarshalJSON rejects gives an error naming the state.
  dir_.Write("state.json", R"({"route_state": {"routes": 5}})");
  Manager m = NewManager();
  EXPECT_EQ(m.LoadState<RouteRecord>().Message(), "unmarshal state route_state: routes missing");

  ::unlink(Path().c_str());
  ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);
  Error err = m.LoadState<RouteRecord>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read state file: read " + Path() + ": is a directory");
}

// A missing file is not an error for load or clean-up and is only logged at debug. Nothing exists
// to delete, so DeleteStateByName reports "not found", and no file is created.
TEST_F(StateManagerTest, MissingFileMeansNoRecords) {
  sltest::LogCapture logs(log::Level::Debug);
  Manager m = NewManager();
  EXPECT_FALSE(m.LoadState<RouteRecord>());
  EXPECT_FALSE(m.PerformCleanup());
  EXPECT_TRUE(logs.Has("debug", "state file " + Path() + " does not exist"));
  EXPECT_TRUE(m.GetSavedStateNames()->empty());
  EXPECT_EQ(*m.DeleteAllStates(), 0);
  EXPECT_EQ(m.DeleteStateByName("route_state").Message(), "state route_state not found");
  EXPECT_FALSE(fs::Exists(Path()));
}

// Holds 1.50, an escaped quote inside a string and an integer too large for 64 bits, with spaces
// after colons. The expected files reproduce it byte for byte, so the foreign entry is written
// back verbatim rather than re-encoded.
const char* kForeignValue = R"({"x": 1.50, "nested": {"y": [1, 2, "a\"}b"], "big": 123456789012345678901234567890}})";

std::string MixedFile() {
  return std::string(R"({"foreign_state": )") + kForeignValue +
         R"(, "route_state": {"routes": ["10.0.0.0/8"]}, "routeselector_state": {"chosen": "p"}})";
}

// PerformCleanup reads the file, runs Cleanup only on the cleanable route record, then drops that
// record and marks it dirty. The selector record is kept, and so is the unregistered entry.
TEST_F(StateManagerTest, CleanupUndoesRecordsAndKeepsUnregisteredOnes) {
  dir_.Write("state.json", MixedFile());
  std::vector<std::string> cleaned;
  g_routeCleanup = [&](const std::vector<std::string>& routes) {
    cleaned = routes;
    return Error();
  };
  sltest::LogCapture logs;
  Manager m = NewManager();
  ASSERT_FALSE(m.PerformCleanup());
  EXPECT_EQ(cleaned, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(logs.Has("info", "cleaning up state route_state"));
  EXPECT_FALSE(logs.Contains("cleaning up state routeselector_state"));
  EXPECT_EQ(m.GetState<RouteRecord>(), nullptr);
  ASSERT_NE(m.GetState<SelectorRecord>(), nullptr);

  ASSERT_FALSE(m.PersistState(Background()));  // the clean-up made route_state dirty
  EXPECT_EQ(ReadFile(), std::string(R"({"foreign_state":)") + kForeignValue +
                            R"(,"route_state":null,"routeselector_state":{"chosen":"p"}})");

  // A later manager that knows the kind still finds the record intact.
  auto names = m.GetSavedStateNames();
  ASSERT_TRUE(names.ok());
  // foreign_state is listed because its saved value is not null, although no registered type owns
  // it.
  EXPECT_EQ(*names, (std::vector<std::string>{"foreign_state", "routeselector_state"}));
}

// Nothing read the file before this save, so only registered names are written, and the old
// foreign and selector entries are lost.
TEST_F(StateManagerTest, WithoutCleanupOnlyKnownNamesAreSaved) {
  dir_.Write("state.json", MixedFile());
  Manager m(Path());
  m.RegisterState<RouteRecord>();
  ASSERT_FALSE(m.UpdateState(RouteRecord({"10.9.0.0/16"})));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"route_state":{"routes":["10.9.0.0/16"]}})");
}

// Failures are gathered into a multi-error message. A route record whose clean-up failed stays
// loaded and is saved back unchanged.
TEST_F(StateManagerTest, FailedCleanupKeepsTheRecord) {
  dir_.Write("state.json", MixedFile());
  g_routeCleanup = [](const std::vector<std::string>&) { return NewError("boom"); };
  Manager m = NewManager();
  Error err = m.PerformCleanup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 error occurred:\n\t* route_state: cleanup state: boom");
  ASSERT_NE(m.GetState<RouteRecord>(), nullptr);

  ASSERT_FALSE(m.UpdateState(SelectorRecord("other")));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), std::string(R"({"foreign_state":)") + kForeignValue +
                            R"(,"route_state":{"routes":["10.0.0.0/8"]},"routeselector_state":{"chosen":"other"}})");
}

// The name must be registered even if it appears in the file. The first call fails with "busy" and
// keeps the record, so the second call cleans it. The selector record has no Cleanup, so its call
// succeeds and leaves it in place.
TEST_F(StateManagerTest, CleanupByName) {
  dir_.Write("state.json", MixedFile());
  int calls = 0;
  g_routeCleanup = [&](const std::vector<std::string>&) {
    ++calls;
    return calls == 1 ? NewError("busy") : Error();
  };
  Manager m = NewManager();
  EXPECT_EQ(m.CleanupStateByName("foreign_state").Message(), "state foreign_state not registered");
  EXPECT_EQ(m.CleanupStateByName("route_state").Message(), "route_state: cleanup state: busy");
  EXPECT_FALSE(m.CleanupStateByName("route_state"));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(m.CleanupStateByName("routeselector_state"));  // not cleanable: kept
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"route_state":null,"routeselector_state":{"chosen":"p"}})");
}

TEST_F(StateManagerTest, CleanupMayUseTheManager) {
  dir_.Write("state.json", MixedFile());
  Manager m = NewManager();
  g_routeCleanup = [&](const std::vector<std::string>&) {
    // Undoing a record may record something else; the manager's lock is
    // not held while records clean up.
    return m.UpdateState(SelectorRecord("after-cleanup"));
  };
  ASSERT_FALSE(m.PerformCleanup());
  // The file's record was taken first; the clean-up's own update came later
  // and wins.
  EXPECT_EQ(m.GetState<SelectorRecord>()->chosen, "after-cleanup");
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), std::string(R"({"foreign_state":)") + kForeignValue +
                            R"(,"route_state":null,"routeselector_state":{"chosen":"after-cleanup"}})");
}

// DeleteStateByName also works on an unregistered name found in the file, turning its value into
// null.
TEST_F(StateManagerTest, DeleteByNameAndAll) {
  dir_.Write("state.json", R"({"foreign_state": {"a": 1}, "route_state": null, "routeselector_state": {"chosen": "p"}})");
  Manager m = NewManager();
  EXPECT_EQ(*m.GetSavedStateNames(), (std::vector<std::string>{"foreign_state", "routeselector_state"}));
  EXPECT_EQ(m.DeleteStateByName("nope").Message(), "state nope not found");
  ASSERT_FALSE(m.DeleteStateByName("foreign_state"));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"foreign_state":null,"route_state":null,"routeselector_state":null})");

  dir_.Write("state.json", R"({"foreign_state": {"a": 1}, "route_state": null, "routeselector_state": {"chosen": "p"}})");
  Manager m2 = NewManager();
  ASSERT_FALSE(m2.UpdateState(SelectorRecord("p")));
  // Returns 3 here, for foreign_state, route_state and routeselector_state.
  auto n = m2.DeleteAllStates();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(m2.GetState<SelectorRecord>(), nullptr);
  ASSERT_FALSE(m2.PersistState(Background()));
  EXPECT_TRUE(m2.GetSavedStateNames()->empty());

  // The file is read again, so corrupting it after the first load makes this delete fail with the
  // load error.
  dir_.Write("state.json", "{bad");
  EXPECT_EQ(m2.DeleteStateByName("route_state").Message().rfind("load state file: unmarshal states: ", 0), 0u);
}

// A default-constructed manager is nil. Every call is a no-op that succeeds, lookups give null or
// empty, and FilePath is "".
TEST_F(StateManagerTest, AbsentManagerDoesNothing) {
  Manager m;
  EXPECT_TRUE(m.IsNil());
  m.RegisterState<RouteRecord>();
  EXPECT_FALSE(m.UpdateState(RouteRecord({"x"})));
  EXPECT_EQ(m.GetState<RouteRecord>(), nullptr);
  EXPECT_FALSE(m.DeleteState<RouteRecord>());
  EXPECT_FALSE(m.LoadState<RouteRecord>());
  EXPECT_FALSE(m.PersistState(Background()));
  m.Start();
  EXPECT_FALSE(m.Stop(Background()));
  EXPECT_FALSE(m.DeleteStateByName("x"));
  EXPECT_EQ(*m.DeleteAllStates(), 0);
  EXPECT_FALSE(m.CleanupStateByName("x"));
  EXPECT_FALSE(m.PerformCleanup());
  EXPECT_TRUE(m.GetSavedStateNames()->empty());
  EXPECT_EQ(m.FilePath(), "");
}

// Stop before Start and a second Start are both harmless. The task saves each 20 ms change through
// the recorder and never overlaps two writes.
TEST_F(StateManagerTest, PeriodicSaveAndIdempotentStop) {
  WriteRecorder rec;
  Manager m = NewManager(Options{.saveInterval = 20ms, .writeFile = rec.Fn()});
  EXPECT_FALSE(m.Stop(Background()));  // never started
  m.Start();
  m.Start();  // already running: no second task
  ASSERT_FALSE(m.UpdateState(SelectorRecord("tick")));
  ASSERT_TRUE(rec.WaitWrites(1));
  EXPECT_EQ(rec.Writes().front(), R"({"route_state":null,"routeselector_state":{"chosen":"tick"}})");
  ASSERT_FALSE(m.UpdateState(SelectorRecord("tock")));
  ASSERT_TRUE(rec.WaitWrites(2));
  EXPECT_EQ(ReadFile(), R"({"route_state":null,"routeselector_state":{"chosen":"tock"}})");
  EXPECT_FALSE(rec.Concurrent());

  // Stop can be repeated. Afterwards nothing saves in the background, so a later change needs an
  // explicit save, which adds exactly one write.
  EXPECT_FALSE(m.Stop(Background()));
  EXPECT_FALSE(m.Stop(Background()));
  const size_t writes = rec.Writes().size();
  // Stopped: dirty records stay dirty until someone saves them.
  ASSERT_FALSE(m.UpdateState(SelectorRecord("late")));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(rec.Writes().size(), writes + 1);

  // It can run again, and ends with its parent context too.
  auto [ctx, cancel] = WithCancel(Background());
  // Start with a parent context. Cancelling that context ends the task, and Stop afterwards still
  // returns no error.
  m.Start(ctx);
  ASSERT_FALSE(m.UpdateState(SelectorRecord("again")));
  ASSERT_TRUE(rec.WaitWrites(writes + 2));
  cancel();
  EXPECT_FALSE(m.Stop(Background()));
}

// rec is declared before the block, so it outlives the manager whose destruction stops and joins
// the periodic task.
TEST_F(StateManagerTest, ManagerGoingAwayStopsItsTask) {
  WriteRecorder rec;
  {
    Manager m = NewManager(Options{.saveInterval = 10ms, .writeFile = rec.Fn()});
    m.Start();
    ASSERT_FALSE(m.UpdateState(SelectorRecord("x")));
    ASSERT_TRUE(rec.WaitWrites(1));
  }  // the last handle joins the task
  const size_t writes = rec.Writes().size();
  EXPECT_GE(writes, 1u);
}

// Write 0 is held, so with a 100 ms writeLimit the first save returns a deadline error while its
// write is still blocked.
TEST_F(StateManagerTest, StalledWriteNeverOverwritesALaterSave) {
  WriteRecorder rec;
  rec.HoldWrite(0);
  Manager m = NewManager(Options{.writeLimit = 100ms, .writeFile = rec.Fn()});

  ASSERT_FALSE(m.UpdateState(SelectorRecord("v1")));
  Error err = m.PersistState(Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  ASSERT_TRUE(rec.WaitStarted(1));

  // A newer save while the old write is stuck cannot overtake it: it times
  // out as well and keeps its records dirty.
  ASSERT_FALSE(m.UpdateState(SelectorRecord("v2")));
  err = m.PersistState(Background());
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  // The second save also times out and never starts a write, because writes are serialized behind
  // the stuck one.
  EXPECT_EQ(rec.Started(), 1u);

  // The stuck write finally completes; the expired save is dropped.
  rec.Release();
  ASSERT_TRUE(rec.WaitWrites(1));
  EXPECT_EQ(rec.Writes().back(), R"({"route_state":null,"routeselector_state":{"chosen":"v1"}})");

  // The next save writes the newest records, last.
  ASSERT_FALSE(m.UpdateState(SelectorRecord("v3")));
  ASSERT_FALSE(m.PersistState(Background()));
  EXPECT_EQ(ReadFile(), R"({"route_state":null,"routeselector_state":{"chosen":"v3"}})");
  // Only two writes ever ran, v1 and then v3; v2 was never written.
  EXPECT_EQ(rec.Writes().size(), 2u);
  EXPECT_FALSE(rec.Concurrent());
}

// A 500 ms limit gives the queued save a chance to run after the release. If it does, it writes
// "new" after "old". If it times out, its records stay dirty and the next save writes them. Either
// way the file ends with "new".
TEST_F(StateManagerTest, SaveQueuedBehindStalledWriteLandsLast) {
  WriteRecorder rec;
  rec.HoldWrite(0);
  Manager m = NewManager(Options{.writeLimit = 500ms, .writeFile = rec.Fn()});
  ASSERT_FALSE(m.UpdateState(SelectorRecord("old")));
  ASSERT_TRUE(m.PersistState(Background()));  // stalled past its limit
  ASSERT_TRUE(rec.WaitStarted(1));

  // A newer save queues behind the stalled write, which resumes while the
  // newer one waits (or, on a slow machine, after it gave up).
  ASSERT_FALSE(m.UpdateState(SelectorRecord("new")));
  Error second = NewError("not run");
  std::thread saver([&] { second = m.PersistState(Background()); });
  rec.Release();
  saver.join();
  const std::string want = R"({"route_state":null,"routeselector_state":{"chosen":"new"}})";
  if (!second) {
    ASSERT_EQ(rec.Writes().size(), 2u);
    EXPECT_EQ(rec.Writes().back(), want);
  } else {
    EXPECT_TRUE(Is(second, ErrDeadlineExceeded)) << second.Message();
    ASSERT_FALSE(m.PersistState(Background()));  // still dirty: saved now
  }
  EXPECT_EQ(rec.Writes().back(), want);
  EXPECT_EQ(ReadFile(), want);
  EXPECT_FALSE(rec.Concurrent());
}

// Four threads update, read and save while a 1 ms periodic task also saves. After Stop and a final
// save, a fresh manager must load exactly the last in-memory values. This uses the default
// writeFile.
TEST_F(StateManagerTest, ConcurrentUseIsSafe) {
  Manager m = NewManager(Options{.saveInterval = 1ms});
  m.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          EXPECT_FALSE(m.UpdateState(RouteRecord({Sprintf("10.%d.%d.0/24", t, i)})));
        } else {
          EXPECT_FALSE(m.UpdateState(SelectorRecord(Sprintf("peer-%d-%d", t, i))));
          (void)m.GetState<RouteRecord>();
        }
        if (i % 50 == 0) {
          EXPECT_FALSE(m.PersistState(Background()));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(m.Stop(Background()));
  ASSERT_FALSE(m.PersistState(Background()));

  Manager reader = NewManager();
  ASSERT_FALSE(reader.LoadState<RouteRecord>());
  ASSERT_FALSE(reader.LoadState<SelectorRecord>());
  EXPECT_EQ(reader.GetState<RouteRecord>()->routes, m.GetState<RouteRecord>()->routes);
  EXPECT_EQ(reader.GetState<SelectorRecord>()->chosen, m.GetState<SelectorRecord>()->chosen);
}

}  // namespace
}  // namespace sl::statemanager
