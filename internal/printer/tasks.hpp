// Tasks that end on their own, any number of them over a long life: each runs
// on a thread of its own that is released as soon as it ends, and Wait blocks
// until every task started so far has ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnel::printer {

class Tasks {
 public:
  Tasks();
  ~Tasks();  // waits
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Go(std::function<void()> fn);
  void Wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarnel::printer
