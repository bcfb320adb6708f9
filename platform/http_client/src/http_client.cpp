// The HTTP client's life, written once for both halves: the counted
// InitHttp and UnInitHttp, the queue of asynchronous posts, the lanes that
// carry them, the drain at the last UnInitHttp and what a completion may
// call. The transports (impl/posix, impl/windows) only carry posts.
#include "tessel/platform/http_client.h"

#include <chrono>
#include <deque>
#include <list>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "http_common.h"
#include "transport.h"

namespace HttpClient {
namespace Detail {
namespace {

constexpr const char* kShutDown = "the HTTP client was shut down";

}  // namespace

// A lane's thread and what the worker knows of it; reached only through the
// worker's lanes_, under its lock.
struct Lane::State {
  explicit State(unsigned ofGeneration) : generation(ofGeneration) {}
  const unsigned generation;
  std::thread thread;
  bool blocking = false;  // in a call that may outlast a shutdown
  bool finished = false;  // Serve has returned
  std::function<void()> wake;
};

class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = new Worker();  // lives past static destruction
    return *worker;
  }

  bool Init() {
    const bool ready = TransportReady();
    Tessel::MutexLock lock(mutex_);
    ++users_;
    return ready;
  }

  void UnInit() {
    // Declared before the lock: what the completions captured goes after it.
    std::deque<std::shared_ptr<Post>> queued;
    std::set<std::shared_ptr<Post>> active;
    std::list<Lane::State> left;
    Tessel::MutexLock lock(mutex_);
    if (users_ == 0) return;
    if (--users_ > 0) return;
    // A completion cannot wait for the drain, which waits for it: the lanes
    // stay, idle. A shutdown under way ends them anyway.
    if (InCompletion() || stopping_) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs_);
    idle_.WaitUntil(lock, deadline,
                    [&]() TESSEL_REQUIRES(mutex_) { return queue_.empty() && active_.empty(); });
    if (users_ > 0 || stopping_ || (current_ == 0 && queue_.empty())) return;

    stopping_ = true;
    const unsigned stopped = generation_++;
    current_ = 0;
    WakeLocked();
    queued.swap(queue_);
    active.swap(active_);
    lock.Unlock();
    // Whatever is unfinished completes with false, on this thread.
    for (const auto& post : queued) post->Abandon(kShutDown);
    for (const auto& post : active) post->Abandon(kShutDown);
    lock.Lock();
    // Lanes leave at once, except those blocked in a call: they leave when
    // it ends, and are joined later.
    idle_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) {
      for (const Lane::State& lane : lanes_) {
        if (lane.generation == stopped && !lane.finished && !lane.blocking) return false;
      }
      return true;
    });
    left = ReapLocked();
    stopping_ = false;
    stopped_.NotifyAll();
    lock.Unlock();
    Join(left);
  }

  void SetDrainLimit(uint32_t milliseconds) {
    Tessel::MutexLock lock(mutex_);
    drainLimitMs_ = milliseconds;
  }

  void Submit(std::shared_ptr<Post> post) {
    std::list<Lane::State> left;
    Tessel::MutexLock lock(mutex_);
    // A completion cannot wait for a shutdown, which waits for it: while the
    // client shuts down, its post completes with false at once.
    if (stopping_ && InCompletion()) {
      lock.Unlock();
      post->Abandon(kCannotStart);
      return;
    }
    stopped_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) { return !stopping_; });
    left = ReapLocked();
    queue_.push_back(std::move(post));
    if (waiting_ < queue_.size() && current_ < MaxLanes()) StartLaneLocked();
    WakeLocked();
    lock.Unlock();
    Join(left);
  }

  // For the lanes.

  std::shared_ptr<Post> Take(Lane::State& lane, bool wait) {
    Tessel::MutexLock lock(mutex_);
    if (wait) {
      ++waiting_;
      wake_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) {
        return lane.generation != generation_ || !queue_.empty();
      });
      --waiting_;
    }
    if (lane.generation != generation_ || queue_.empty()) return nullptr;
    std::shared_ptr<Post> post = std::move(queue_.front());
    queue_.pop_front();
    active_.insert(post);
    return post;
  }

  bool Leaving(const Lane::State& lane) {
    Tessel::MutexLock lock(mutex_);
    return lane.generation != generation_;
  }

  void Finish(const std::shared_ptr<Post>& post, const HttpResponseParam& response) {
    post->Complete(response);
    Tessel::MutexLock lock(mutex_);
    // The lane still holds the post: nothing it captured ends under the lock.
    active_.erase(post);
    idle_.NotifyAll();
  }

  void SetWaker(Lane::State& lane, std::function<void()> wake) {
    Tessel::MutexLock lock(mutex_);
    lane.wake = std::move(wake);
  }

  void SetBlocking(Lane::State& lane, bool blocking) {
    Tessel::MutexLock lock(mutex_);
    lane.blocking = blocking;
    idle_.NotifyAll();
  }

 private:
  Worker() = default;

  void Run(Lane::State& state) {
    Lane lane(*this, state);
    Serve(lane);
    Tessel::MutexLock lock(mutex_);
    if (state.generation == generation_) --current_;
    state.finished = true;
    state.wake = nullptr;
    idle_.NotifyAll();
  }

  void StartLaneLocked() TESSEL_REQUIRES(mutex_) {
    Lane::State& lane = lanes_.emplace_back(generation_);
    try {
      lane.thread = std::thread([this, &lane] { Run(lane); });
      ++current_;
    } catch (const std::system_error&) {
      // No thread to be had now: the post waits for a lane, or for the
      // drain limit to give it up.
      lanes_.pop_back();
    }
  }

  void WakeLocked() TESSEL_REQUIRES(mutex_) {
    wake_.NotifyAll();
    for (Lane::State& lane : lanes_) {
      if (lane.wake) lane.wake();
    }
  }

  // The lanes that have left, to be joined without the lock.
  std::list<Lane::State> ReapLocked() TESSEL_REQUIRES(mutex_) {
    std::list<Lane::State> left;
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      const auto next = std::next(it);
      if (it->finished) left.splice(left.end(), lanes_, it);
      it = next;
    }
    return left;
  }

  static void Join(std::list<Lane::State>& left) {
    for (Lane::State& lane : left) lane.thread.join();
    left.clear();
  }

  Tessel::Mutex mutex_;
  Tessel::CondVar wake_;     // posts queued, or a generation stopped
  Tessel::CondVar idle_;     // a post finished, a lane left or blocks
  Tessel::CondVar stopped_;  // a shutdown ended
  std::deque<std::shared_ptr<Post>> queue_ TESSEL_GUARDED_BY(mutex_);
  std::set<std::shared_ptr<Post>> active_ TESSEL_GUARDED_BY(mutex_);  // taken, not finished
  std::list<Lane::State> lanes_ TESSEL_GUARDED_BY(mutex_);  // until joined, of every generation
  unsigned generation_ TESSEL_GUARDED_BY(mutex_) = 0;
  size_t current_ TESSEL_GUARDED_BY(mutex_) = 0;  // lanes of this generation
  size_t waiting_ TESSEL_GUARDED_BY(mutex_) = 0;  // lanes waiting in Take
  size_t users_ TESSEL_GUARDED_BY(mutex_) = 0;
  bool stopping_ TESSEL_GUARDED_BY(mutex_) = false;
  uint32_t drainLimitMs_ TESSEL_GUARDED_BY(mutex_) = 3000;
};

Post::Post(const HttpRequestParam& request, const std::string& body, HttpDone done)
    : request_(request), body_(body), done_(std::move(done)) {}

void Post::Complete(const HttpResponseParam& response) {
  if (Claim()) Run(Judge(UrlWithQuery(request_), response), response);
}

void Post::Abandon(const std::string& why) {
  if (Claim()) {
    HttpResponseParam response;
    response.error = why;
    Run(false, response);
    return;
  }
  Tessel::MutexLock lock(mutex_);
  finished_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) { return state_ == State::kDone; });
}

bool Post::Claim() {
  Tessel::MutexLock lock(mutex_);
  if (state_ != State::kPending) return false;
  state_ = State::kCompleting;
  return true;
}

void Post::Run(bool ok, const HttpResponseParam& response) {
  Detail::Complete(done_, ok, response);
  Tessel::MutexLock lock(mutex_);
  state_ = State::kDone;
  finished_.NotifyAll();
}

std::shared_ptr<Post> Lane::Take() { return worker_.Take(state_, true); }
std::shared_ptr<Post> Lane::TryTake() { return worker_.Take(state_, false); }
bool Lane::Leaving() const { return worker_.Leaving(state_); }
void Lane::Finish(const std::shared_ptr<Post>& post, const HttpResponseParam& response) {
  worker_.Finish(post, response);
}
void Lane::SetWaker(std::function<void()> wake) { worker_.SetWaker(state_, std::move(wake)); }

Lane::Blocking::Blocking(Lane& lane) : lane_(lane) {
  lane_.worker_.SetBlocking(lane_.state_, true);
}
Lane::Blocking::~Blocking() { lane_.worker_.SetBlocking(lane_.state_, false); }

}  // namespace Detail

bool HttpInit::InitHttp(HttpLogCallback log, HttpInitType /*type*/) {
  Detail::SetLog(log);
  return Detail::Worker::Get().Init();
}

void HttpInit::UnInitHttp() { Detail::Worker::Get().UnInit(); }

void HttpInit::SetDrainLimit(uint32_t milliseconds) {
  Detail::Worker::Get().SetDrainLimit(milliseconds);
}

void HttpPost(const HttpRequestParam& request, const std::string& body, const HttpDone& done) {
  Detail::Worker::Get().Submit(std::make_shared<Detail::Post>(request, body, done));
}

bool HttpPost(const HttpRequestParam& request, const std::string& body,
              HttpResponseParam& response) {
  response = Detail::Send(request, body);
  return Detail::Judge(Detail::UrlWithQuery(request), response);
}

}  // namespace HttpClient
