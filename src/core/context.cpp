#include "core/context.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace sl {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace ctxd {

// One node per context. Value nodes forward cancellation to the nearest
// cancellable ancestor (`source`).
struct Node {
  std::shared_ptr<Node> parent;
  // Cancellable nodes point at themselves; value nodes at their ancestor's
  // source; the background chain at nothing.
  Node* source = nullptr;
  std::optional<SteadyTime> deadline;

  // Value node.
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  // Cancellable node state, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<Node>> children;
  // Our entry in the parent source's `children`, removed when this node is
  // cancelled on its own or dies.
  Node* parentSource = nullptr;
  uint64_t childId = 0;
  uint64_t timerId = 0;

  ~Node();
  void Cancel(const Error& e);
  // With mu held: marks this subtree done. Children are cancelled while
  // their parent's lock is held, so whoever sees a parent done sees its
  // children done too. Callbacks and timers are collected to run unlocked.
  void CancelLocked(const Error& e, std::vector<std::function<void()>>& run, std::vector<uint64_t>& timers);
  void Detach();
};

void Node::CancelLocked(const Error& e, std::vector<std::function<void()>>& run, std::vector<uint64_t>& timers) {
  err = e;
  for (auto& [id, f] : callbacks) run.push_back(std::move(f));
  callbacks.clear();
  if (timerId) timers.push_back(timerId);
  timerId = 0;
  std::map<uint64_t, std::weak_ptr<Node>> kids;
  kids.swap(children);
  for (auto& [id, weak] : kids) {
    auto c = weak.lock();
    if (!c) continue;
    std::lock_guard<std::mutex> lk(c->mu);
    c->parentSource = nullptr;  // the parent's entry is gone already
    if (!c->err) c->CancelLocked(e, run, timers);
  }
  cv.notify_all();
}

void Node::Detach() {
  Node* p;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu);
    p = parentSource;
    id = childId;
    parentSource = nullptr;
  }
  if (p) {
    std::lock_guard<std::mutex> lk(p->mu);
    p->children.erase(id);
  }
}

void Node::Cancel(const Error& e) {
  std::vector<std::function<void()>> run;
  std::vector<uint64_t> timerIds;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (err) return;
    CancelLocked(e, run, timerIds);
  }
  Detach();
  for (uint64_t t : timerIds) timers::Cancel(t);
  for (auto& f : run) f();
}

Node::~Node() {
  if (source == this) {
    // Our parent (kept alive by `parent`) still lists us unless it was
    // cancelled; drop the entry.
    if (parentSource) {
      std::lock_guard<std::mutex> lk(parentSource->mu);
      parentSource->children.erase(childId);
    }
    if (timerId) timers::Cancel(timerId);
  }
}

}  // namespace ctxd

using ctxd::Node;

bool AfterFunc::Stop() {
  auto n = node_.lock();
  if (!n || id_ == 0) return false;
  std::lock_guard<std::mutex> lk(n->mu);
  bool erased = n->callbacks.erase(id_) > 0;
  id_ = 0;
  return erased;
}

Context::Context() = default;

Context Background() { return Context(); }

Error Context::Err() const {
  if (!node_ || node_->source == nullptr) return Error();
  Node* s = node_->source;
  std::lock_guard<std::mutex> lk(s->mu);
  return s->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

void Context::Wait() const {
  if (!node_ || node_->source == nullptr) {
    // Never done: waiting forever is what was asked for.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  Node* s = node_->source;
  std::unique_lock<std::mutex> lk(s->mu);
  s->cv.wait(lk, [s] { return static_cast<bool>(s->err); });
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!node_ || node_->source == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  Node* s = node_->source;
  std::unique_lock<std::mutex> lk(s->mu);
  return s->cv.wait_until(lk, t, [s] { return static_cast<bool>(s->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }

AfterFunc Context::OnDone(std::function<void()> f) const {
  AfterFunc reg;
  if (!node_ || node_->source == nullptr) return reg;
  Node* s = node_->source;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->err) {
      uint64_t id = s->nextId++;
      s->callbacks.emplace(id, std::move(f));
      // The source is this node or an ancestor kept alive through parent
      // links; find the shared owner to hold weakly.
      std::shared_ptr<Node> owner = node_;
      while (owner.get() != s) owner = owner->parent;
      reg.node_ = owner;
      reg.id_ = id;
      return reg;
    }
  }
  f();
  return reg;
}

const void* Context::FindValue(const void* key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::AddValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->source = parent.node_ ? parent.node_->source : nullptr;
  n->deadline = parent.Deadline();
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

namespace {

std::shared_ptr<Node> NewCancelNode(const Context& parent, const std::shared_ptr<Node>& parentNode) {
  auto n = std::make_shared<Node>();
  n->parent = parentNode;
  n->source = n.get();
  n->deadline = parent.Deadline();
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent, parent.node_);
  Node* ps = parent.node_ ? parent.node_->source : nullptr;
  if (ps) {
    Error parentErr;
    {
      std::lock_guard<std::mutex> lk(ps->mu);
      if (ps->err) {
        parentErr = ps->err;
      } else {
        n->childId = ps->nextId++;
        n->parentSource = ps;
        ps->children.emplace(n->childId, n);
      }
    }
    if (parentErr) n->Cancel(parentErr);
  }
  std::weak_ptr<Node> weak = n;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  Node* n = ctx.node_.get();
  n->deadline = deadline;
  if (deadline <= SteadyClock::now()) {
    n->Cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<Node> weak = ctx.node_;
  uint64_t id = timers::Schedule(deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard<std::mutex> lk(n->mu);
    if (!n->err) {
      n->timerId = id;
      id = 0;
    }
  }
  if (id) timers::Cancel(id);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

Error SleepContext(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

// ---- timer thread

namespace timers {
namespace {

class Service {
 public:
  Service() : thread_([this] { Run(); }) { thread_.detach(); }

  uint64_t Schedule(SteadyTime when, std::function<void()> f) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = nextId_++;
      auto it = queue_.emplace(when, Entry{id, std::move(f)});
      index_.emplace(id, it);
    }
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // Copy the time: a concurrent Cancel may erase this entry while we wait.
      const SteadyTime due = first->first;
      if (due > SteadyClock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      Entry e = std::move(first->second);
      index_.erase(e.id);
      queue_.erase(first);
      lk.unlock();
      e.f();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::multimap<SteadyTime, Entry> queue_;
  std::map<uint64_t, std::multimap<SteadyTime, Entry>::iterator> index_;
  std::thread thread_;
};

// Deliberately never destroyed: contexts may outlive static destruction.
// A forked child has no timer thread (and maybe a lock held by it at the
// fork), so it starts a fresh service of its own.
std::atomic<Service*> g_service{nullptr};

Service& Get() {
  static const bool once = [] {
    g_service.store(new Service());
    pthread_atfork(nullptr, nullptr, [] { g_service.store(new Service()); });
    return true;
  }();
  (void)once;
  return *g_service.load();
}

}  // namespace

uint64_t Schedule(SteadyTime when, std::function<void()> f) { return Get().Schedule(when, std::move(f)); }
bool Cancel(uint64_t id) { return Get().Cancel(id); }

}  // namespace timers
}  // namespace sl
