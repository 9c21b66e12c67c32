// Runs posted tasks one at a time, in posting order, on one thread that the
// executor owns and joins when destroyed.
#pragma once

#include <functional>
#include <memory>

namespace sl::peer {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs what is still queued, then joins the thread. When called from a
  // task on the executor's own thread (an owner destroyed by its listener),
  // queued tasks are dropped and the thread ends as soon as that task
  // returns, touching nothing of the destroyed owner.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Never blocks. The thread starts with the first task.
  void Post(std::function<void()> task);

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
};

}  // namespace sl::peer
