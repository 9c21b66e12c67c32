/*
 * Keeps named state records in memory and saves them as one JSON object file whose member names
 * are record names, with null marking a removed record. Kinds are registered with a factory;
 * loading and cleanup read the file and decode each value through it, while records of unknown
 * kinds are kept as their raw text so a save writes them back unchanged. Impl::mu guards records,
 * registrations and the dirty set. Saving builds the whole document under that lock and writes it
 * on a detached thread bounded by a time limit, either on demand or from a periodic task that
 * Start and Stop manage.
 */
#include "statemanager/manager.hpp"

#include <errno.h>
#include <stdio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace sl::statemanager {

namespace {

// A record of a kind nobody registered, kept as its exact JSON text so that
// a save writes it back unchanged.
class RawState final : public State {
 public:
  explicit RawState(std::string raw) : raw_(std::move(raw)) {}
  // The empty name is never used as a key: the record is stored under the name it had in the file.
  std::string Name() const override { return ""; }
  // Returned unchanged; persist still checks that it parses before writing it.
  Result<std::string> MarshalJSON() const override { return raw_; }
  Error UnmarshalJSON(std::string_view json) override {
    raw_ = std::string(json);
    return Error();
  }

 private:
  std::string raw_;
};

// The four whitespace characters JSON allows between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the first non-space index at or after i, or s.size().
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the string token that starts at i (one past its closing quote).
size_t SkipString(std::string_view s, size_t i) {
  // i is at the opening quote. A backslash skips the next character, so in "a\"b" the escaped
  // quote does not end the token; an unterminated string runs to s.size().
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the JSON value that starts at i.
size_t SkipValue(std::string_view s, size_t i) {
  // Precondition: i < s.size().
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth count, which is enough for valid JSON; strings are
    // skipped whole, so "{\"a\":\"}\"}" ends at the final brace, not the quoted one.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

// The members of a JSON object that is known to be valid: each name with the
// exact text of its value. A later duplicate name wins.
std::map<std::string, std::string> SplitObject(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = SkipString(text, i);
    // The key is decoded as a JSON string, so escaped forms map to the same name as plain ones.
    auto key = json::Parse(text.substr(i, keyEnd - i));
    i = SkipSpace(text, keyEnd);
    // Steps over the colon without checking it, relying on the text being valid.
    i = SkipSpace(text, i + 1);  // ':'
    size_t valEnd = SkipValue(text, i);
    if (key && key->is_string()) out[key->get<std::string>()] = std::string(text.substr(i, valEnd - i));
    i = SkipSpace(text, valEnd);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return out;
}

// Encodes a name as a JSON string literal, including quotes and escapes.
std::string QuoteKey(const std::string& key) {
  std::string s = json::Write(json::Value(key), json::Layout::Compact);
  s.pop_back();  // the layout's newline
  return s;
}

// Wakes a waiter when either the work finishes or a context ends.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard<std::mutex> l(mu);
      fired = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return fired; });
  }
};

// Blocks until a or b is done.
void WaitAny(const Context& a, const Context& b) {
  // Shared ownership keeps the signal alive for any callback that runs after WaitAny has returned.
  auto sig = std::make_shared<Signal>();
  AfterFunc fa = a.OnDone([sig] { sig->Fire(); });
  AfterFunc fb = b.OnDone([sig] { sig->Fire(); });
  sig->Wait();
  fa.Stop();
  fb.Stop();
}

// Serialises file writes. Saves run on tasks of their own so that a stalled
// write cannot hold the caller past its limit; the sequence numbers make sure
// that such a write, once it gets going again, never replaces the content of
// a later save.
struct Writer {
  std::mutex mu;
  uint64_t newest = 0;  // highest sequence number that took the lock
};

// Shared by persist and its write thread; finished tells a completed write apart from a wake-up
// caused by the time limit or cancellation.
struct WriteOp {
  Signal sig;
  bool finished = false;  // guarded by sig.mu
  Error err;
};

}  // namespace

// mu guards states, dirty, stateTypes and writeSeq; lifeMu guards the periodic task's cancel,
// done, markDone and thread.
struct Manager::Impl {
  std::string filePath;
  Options opts;

  mutable std::mutex mu;
  // Every entry, null ones included, is written by persist, so a null entry saves as a null
  // member.
  std::map<std::string, std::shared_ptr<const State>> states;  // null: no record
  // Names changed since the last successful save; persist writes nothing while it is empty.
  std::set<std::string> dirty;
  std::map<std::string, Factory> stateTypes;
  // Incremented under mu, so sequence numbers follow the order in which saves were started.
  uint64_t writeSeq = 0;
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();

  // Periodic save.
  std::mutex lifeMu;
  CancelFunc cancel;
  Context done;
  CancelFunc markDone;
  std::thread task;

  // Cancels the periodic task and joins it after releasing lifeMu.
  ~Impl() {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(lifeMu);
      if (cancel) cancel();
      t = std::move(task);
    }
    if (t.joinable()) t.join();
  }

  // ---- reading the file (callers hold mu)

  // name -> value text. A missing file means no records.
  Result<std::map<std::string, std::string>> loadStateFile(bool backupCorrupted) const {
    auto text = fs::ReadFile(filePath);
    if (!text) {
      if (ErrnoOf(text.error()) == ENOENT) {
        log::Debugf("state file %s does not exist", filePath);
        return std::map<std::string, std::string>{};
      }
      return Errorf("read state file: %w", text.error());
    }
    auto doc = json::Parse(*text);
    Error decodeErr;
    if (!doc) {
      decodeErr = doc.error();
    } else if (doc->is_null()) {
      return std::map<std::string, std::string>{};
    } else if (!doc->is_object()) {
      decodeErr = NewError("content is not a JSON object");
    }
    // Splits the original text, not the parsed value, so each record's value keeps its exact text.
    if (!decodeErr) return SplitObject(*text);

    if (TrimSpace(*text).empty()) {
      log::Warnf("state file %s is empty (%d bytes)", filePath, text->size());
    } else {
      log::Warnf("state file %s has malformed content (%d bytes)", filePath, text->size());
    }
    if (backupCorrupted) {
      log::Warnf("State file appears to be corrupted, attempting to back it up");
      // The backup is named after the file with ".corrupted." and the current Unix time in
      // nanoseconds appended. A failed rename is only logged; the decode error is returned either
      // way.
      std::string backup = Sprintf("%s.corrupted.%d", filePath, Time::Now().UnixNanos());
      if (::rename(filePath.c_str(), backup.c_str()) != 0) {
        log::Errorf("Failed to backup corrupted state file: %v", PathError("rename", filePath, errno));
      } else {
        log::Infof("Created backup of corrupted state file at: %s", backup);
      }
    }
    return Errorf("unmarshal states: %w", decodeErr);
  }

  Result<std::unique_ptr<State>> decode(const std::string& name, const std::string& raw) const {
    // Precondition: name is registered, since it->second is used without checking.
    auto it = stateTypes.find(name);
    std::unique_ptr<State> st = it->second();
    // A factory may return null, which is reported as an error for that name.
    if (!st) return Errorf("unmarshal state %s: no record for this kind", name);
    if (auto err = st->UnmarshalJSON(raw)) return Errorf("unmarshal state %s: %w", name, err);
    return st;
  }

  // ---- clean-up

  // What one record needs, worked out under mu; Cleanup itself runs without
  // it so that a record may use the manager while undoing itself.
  struct Pending {
    std::string name;
    std::shared_ptr<State> record;  // null: nothing to do
    bool cleanable = false;
    Error err;
  };

  // Unregistered names are kept raw with nothing to run, and "null" needs nothing. A decodable
  // record that cannot clean up is stored at once. A cleanable one is left out of states until
  // finishCleanup knows the outcome.
  Pending prepareCleanup(const std::string& name, const std::string& raw) {
    Pending p{name};
    if (!stateTypes.count(name)) {
      states[name] = std::make_shared<RawState>(raw);
      return p;
    }
    if (TrimSpace(raw) == "null") return p;
    auto st = decode(name, raw);
    if (!st) {
      // Kept as it is: an unreadable record still describes something that
      // may need undoing, and dropping it would lose that.
      states[name] = std::make_shared<RawState>(raw);
      p.err = st.error();
      return p;
    }
    p.record = std::shared_ptr<State>(std::move(*st));
    p.cleanable = dynamic_cast<CleanableState*>(p.record.get()) != nullptr;
    if (!p.cleanable) states[name] = p.record;
    return p;
  }

  // Runs without mu; skips records that failed to decode or cannot clean up.
  static void runCleanup(Pending& p) {
    if (!p.cleanable || p.err) return;
    log::Infof("cleaning up state %s", p.name);
    if (auto err = static_cast<CleanableState*>(p.record.get())->Cleanup()) p.err = Errorf("cleanup state: %w", err);
  }

  void finishCleanup(const Pending& p) {
    if (!p.cleanable) return;
    if (p.err) {
      // Kept, so that a later start can try again.
      states[p.name] = p.record;
      return;
    }
    // A cleaned record becomes null and dirty, so the next save writes it out of the file as null.
    states[p.name] = nullptr;
    dirty.insert(p.name);
  }

  // Decode errors are collected as well as Cleanup errors. A single named cleanup returns its
  // first error; a full cleanup combines all of them.
  Error cleanupAll(std::vector<Pending> pending, bool named) {
    for (auto& p : pending) runCleanup(p);
    std::vector<Error> errs;
    std::lock_guard<std::mutex> l(mu);
    for (const auto& p : pending) {
      finishCleanup(p);
      if (p.err) errs.push_back(Errorf("%s: %w", p.name, p.err));
    }
    if (named) return errs.empty() ? Error() : errs.front();
    return CombineErrors(errs);
  }

  // ---- saving

  Error persist(const Context& ctx) {
    std::lock_guard<std::mutex> l(mu);
    if (dirty.empty()) return Error();

    std::string data = "{";
    try {
      bool first = true;
      // std::map iteration writes members sorted by name, e.g. {"a":null,"b":{...}}.
      for (const auto& [name, st] : states) {
        std::string value = "null";
        if (st) {
          auto v = st->MarshalJSON();
          if (!v) return Errorf("marshal states: %w", v.error());
          std::string_view trimmed = TrimSpace(*v);
          // A record that produces invalid JSON would corrupt every other
          // record in the file.
          if (auto ok = json::Parse(trimmed); !ok) {
            return Errorf("marshal states: %w", Errorf("state %s: %w", name, ok.error()));
          }
          value = std::string(trimmed);
        }
        if (!first) data += ",";
        first = false;
        data += QuoteKey(name) + ":" + value;
      }
    } catch (const std::exception& e) {
      // Exceptions thrown by a record's MarshalJSON become a returned error.
      return Errorf("marshal states: %w", NewError(e.what()));
    }
    data += "}";

    const auto start = SteadyClock::now();
    // The write gets at most opts.writeLimit, and less when ctx ends sooner.
    auto [wctx, cancelWrite] = WithTimeout(ctx, opts.writeLimit);
    auto op = std::make_shared<WriteOp>();
    const uint64_t seq = ++writeSeq;
    // opts.writeFile lets a caller replace the file writer; otherwise the file-system helper is
    // used.
    auto writeFile = opts.writeFile ? opts.writeFile : fs::WriteFileBytes;
    // The thread is detached so a stalled write cannot keep persist waiting past the limit. The
    // captures are copies, so the thread does not depend on this call or the manager staying
    // alive.
    std::thread([writer = writer, op, wctx = wctx, path = filePath, data = std::move(data), seq, writeFile] {
      Error err;
      {
        std::lock_guard<std::mutex> wl(writer->mu);
        // If save 1's thread reaches the lock only after save 2 has written, it sees 1 < 2 and
        // skips, so older content never overwrites newer.
        if (seq < writer->newest) {
          err = NewError("superseded by a later save");
        } else {
          writer->newest = seq;
          // A write whose time ran out while waiting for the lock is not started.
          err = wctx.Err();
          if (!err) err = writeFile(wctx, path, data);
        }
      }
      {
        std::lock_guard<std::mutex> ol(op->sig.mu);
        op->finished = true;
        op->err = err;
      }
      op->sig.Fire();
    }).detach();

    // Wakes persist on timeout or cancellation even while the write thread is still blocked.
    AfterFunc onDone = wctx.OnDone([op] { op->sig.Fire(); });
    op->sig.Wait();
    onDone.Stop();
    bool finished;
    Error err;
    {
      std::lock_guard<std::mutex> ol(op->sig.mu);
      finished = op->finished;
      err = op->err;
    }
    Error ctxErr = wctx.Err();
    cancelWrite();
    // The write may still finish later. dirty is kept so the next save writes again with a higher
    // sequence number.
    if (!finished) return ctxErr;
    if (err) return err;

    std::vector<std::string> names(dirty.begin(), dirty.end());
    log::Debugf("persisted states: %v, took %v", names, SteadyClock::now() - start);
    // Cleared only after a successful write, so failed saves retry the same names.
    dirty.clear();
    return Error();
  }

  // The loop ends once WaitFor reports ctx done. The same ctx bounds each save, so cancelling it
  // also cuts short a save that is waiting on the write.
  void periodicSave(Context ctx) {
    while (!ctx.WaitFor(opts.saveInterval)) {
      if (auto err = persist(ctx)) log::Errorf("failed to persist state: %v", err);
    }
  }
};

// Every public method treats a null impl_ as a no-op.
Manager::Manager(std::string filePath, Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->filePath = std::move(filePath);
  impl_->opts = std::move(opts);
}

std::string Manager::FilePath() const { return impl_ ? impl_->filePath : std::string(); }

// Registering resets the in-memory record to null without marking it dirty, so a LoadState done
// before registration is lost.
void Manager::RegisterState(const std::string& name, Factory factory) {
  if (!impl_) return;
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->states[name] = nullptr;
  impl_->stateTypes[name] = std::move(factory);
}

std::shared_ptr<const State> Manager::GetState(const std::string& name) const {
  if (!impl_) return nullptr;
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->states.find(name);
  return it == impl_->states.end() ? nullptr : it->second;
}

// The record is filed under its own Name(), which must be registered; it reaches the file on the
// next save.
Error Manager::UpdateState(std::shared_ptr<const State> state) {
  if (!impl_ || !state) return Error();
  const std::string name = state->Name();
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->stateTypes.count(name)) return Errorf("state %s not registered", name);
  impl_->states[name] = std::move(state);
  impl_->dirty.insert(name);
  return Error();
}

// The name stays in the file as a null member after the next save.
Error Manager::DeleteState(const std::string& name) {
  if (!impl_) return Error();
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->stateTypes.count(name)) return Errorf("state %s not registered", name);
  impl_->states[name] = nullptr;
  impl_->dirty.insert(name);
  return Error();
}

// The whole file is read under mu. A name absent from the file leaves memory unchanged, "null"
// clears the record, and nothing is marked dirty.
Error Manager::LoadState(const std::string& name) {
  if (!impl_) return Error();
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->stateTypes.count(name)) return Errorf("state %s not registered", name);
  auto file = impl_->loadStateFile(false);
  if (!file) return file.error();
  auto it = file->find(name);
  if (it == file->end()) return Error();
  if (TrimSpace(it->second) == "null") {
    impl_->states[name] = nullptr;
  } else {
    auto st = impl_->decode(name, it->second);
    if (!st) return st.error();
    impl_->states[name] = std::shared_ptr<const State>(std::move(*st));
  }
  log::Debugf("loaded state: %s", name);
  return Error();
}

Error Manager::PersistState(const Context& ctx) {
  if (!impl_) return Error();
  return impl_->persist(ctx);
}

// A task that is still running makes this a no-op; a finished one is joined and a new one started.
// done is a separate context marked only after periodicSave returns, so Stop can tell a task that
// has ended from one that was only asked to stop.
void Manager::Start(const Context& parent) {
  if (!impl_) return;
  Impl* impl = impl_.get();
  std::lock_guard<std::mutex> l(impl->lifeMu);
  if (impl->task.joinable()) {
    if (!impl->done.Done()) return;  // already running
    impl->task.join();
  }
  auto [ctx, cancel] = WithCancel(parent);
  auto [done, markDone] = WithCancel(Background());
  impl->cancel = cancel;
  impl->done = done;
  impl->markDone = markDone;
  impl->task = std::thread([impl, ctx = ctx, markDone = markDone] {
    impl->periodicSave(ctx);
    markDone();
  });
}

Error Manager::Stop(const Context& ctx) {
  if (!impl_) return Error();
  Impl* impl = impl_.get();
  CancelFunc cancel;
  Context done;
  {
    std::lock_guard<std::mutex> l(impl->lifeMu);
    if (!impl->task.joinable()) return Error();
    cancel = impl->cancel;
    done = impl->done;
  }
  // When ctx ends first, the task is already cancelled but not joined; a later Stop, Start or the
  // destructor joins it.
  cancel();
  WaitAny(done, ctx);
  if (!done.Done()) return ctx.Err();
  std::lock_guard<std::mutex> l(impl->lifeMu);
  // A concurrent Stop or Start may have joined it already.
  if (impl->task.joinable() && impl->done.Done()) impl->task.join();
  return Error();
}

// The name must be present in the file, not registered, so records of unknown kinds can also be
// removed.
Error Manager::DeleteStateByName(const std::string& name) {
  if (!impl_) return Error();
  std::lock_guard<std::mutex> l(impl_->mu);
  auto file = impl_->loadStateFile(false);
  if (!file) return Errorf("load state file: %w", file.error());
  if (!file->count(name)) return Errorf("state %s not found", name);
  impl_->states[name] = nullptr;
  impl_->dirty.insert(name);
  return Error();
}

Result<int> Manager::DeleteAllStates() {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> l(impl_->mu);
  auto file = impl_->loadStateFile(false);
  if (!file) return Errorf("load state file: %w", file.error());
  for (const auto& [name, raw] : *file) {
    impl_->states[name] = nullptr;
    impl_->dirty.insert(name);
  }
  // Counts every name in the file, including those already null.
  return static_cast<int>(file->size());
}

Error Manager::CleanupStateByName(const std::string& name) {
  if (!impl_) return Error();
  std::vector<Impl::Pending> pending;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->stateTypes.count(name)) return Errorf("state %s not registered", name);
    auto file = impl_->loadStateFile(false);
    if (!file) return Errorf("load state file: %w", file.error());
    auto it = file->find(name);
    // A name missing from the file needs no cleanup and is not an error.
    if (it == file->end()) return Error();
    pending.push_back(impl_->prepareCleanup(name, it->second));
  }
  return impl_->cleanupAll(std::move(pending), true);
}

Error Manager::PerformCleanup() {
  if (!impl_) return Error();
  std::vector<Impl::Pending> pending;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Only this full cleanup moves a corrupted file aside; other readers just report the error.
    auto file = impl_->loadStateFile(true);
    if (!file) return Errorf("load state file: %w", file.error());
    for (const auto& [name, raw] : *file) pending.push_back(impl_->prepareCleanup(name, raw));
  }
  return impl_->cleanupAll(std::move(pending), false);
}

Result<std::vector<std::string>> Manager::GetSavedStateNames() {
  if (!impl_) return std::vector<std::string>{};
  std::lock_guard<std::mutex> l(impl_->mu);
  auto file = impl_->loadStateFile(false);
  if (!file) return Errorf("load state file: %w", file.error());
  std::vector<std::string> names;
  // Reads the file, not memory; names whose value is null are left out, and the result is sorted
  // by name.
  for (const auto& [name, raw] : *file) {
    std::string_view v = TrimSpace(raw);
    if (!v.empty() && v != "null") names.push_back(name);
  }
  return names;
}

}  // namespace sl::statemanager
