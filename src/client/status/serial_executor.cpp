#include "client/status/serial_executor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sl::peer {

// Owned jointly by the executor and its thread so that a thread which
// outlives the executor (see the destructor) still has valid state.
struct SerialExecutor::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread worker;
  std::thread::id workerId;

  static void Run(const std::shared_ptr<Shared>& sh) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lk(sh->mu);
        sh->cv.wait(lk, [&] { return sh->stopping || !sh->tasks.empty(); });
        if (sh->tasks.empty()) return;  // stopping and drained
        task = std::move(sh->tasks.front());
        sh->tasks.pop_front();
      }
      task();
    }
  }
};

SerialExecutor::SerialExecutor() : sh_(std::make_shared<Shared>()) {}

SerialExecutor::~SerialExecutor() {
  std::thread worker;
  bool self = false;
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    sh_->stopping = true;
    worker = std::move(sh_->worker);
    self = worker.joinable() && sh_->workerId == std::this_thread::get_id();
    // Tasks refer to the owner being destroyed on this very thread: none may
    // run after the current one.
    if (self) sh_->tasks.clear();
  }
  sh_->cv.notify_all();
  if (!worker.joinable()) return;
  if (self) {
    worker.detach();
  } else {
    worker.join();
  }
}

void SerialExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    if (sh_->stopping) return;
    sh_->tasks.push_back(std::move(task));
    if (!sh_->worker.joinable()) {
      sh_->worker = std::thread(&Shared::Run, sh_);
      sh_->workerId = sh_->worker.get_id();
    }
  }
  sh_->cv.notify_one();
}

}  // namespace sl::peer
