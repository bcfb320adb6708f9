// What the HTTP client's worker (http_client.cpp, shared) and a transport
// (one per half) agree on. The worker counts InitHttp and UnInitHttp, queues
// asynchronous posts, runs lanes (threads of the library's own) and shuts
// them down; a transport carries the posts a lane takes: libcurl's multi
// handle on one lane, WinHTTP's synchronous requests on a few.
//
//   void Serve(Lane& lane) {  // one post at a time, blocking
//     while (std::shared_ptr<Post> post = lane.Take()) {
//       HttpResponseParam response;
//       {
//         Lane::Blocking blocking(lane);
//         response = Send(post->Request(), post->Body());
//       }
//       lane.Finish(post, response);
//     }
//   }
//
// Threading: a Lane is used by its own thread only; a Post is completed once,
// by whichever thread comes first (its lane, or the thread that shuts the
// client down and gives it up).
// Errors: a transport reports a failed post in its response: no answer is
// status 0 and the transport's text in `error`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tessel/platform/http_client.h"
#include "tessel/sys/mutex.h"

namespace HttpClient::Detail {

// One asynchronous post; its completion runs exactly once.
class Post {
 public:
  Post(const HttpRequestParam& request, const std::string& body, HttpDone done);
  Post(const Post&) = delete;
  Post& operator=(const Post&) = delete;

  const HttpRequestParam& Request() const { return request_; }
  const std::string& Body() const { return body_; }

  // Runs the completion with the outcome of `response`, unless the post was
  // given up meanwhile.
  void Complete(const HttpResponseParam& response);
  // Completes with false and `why` unless completed; either way the
  // completion has ended when this returns.
  void Abandon(const std::string& why);

 private:
  enum class State { kPending, kCompleting, kDone };
  // Takes the completion for the caller; false when another call has.
  bool Claim();
  void Run(bool ok, const HttpResponseParam& response);

  const HttpRequestParam request_;
  const std::string body_;
  const HttpDone done_;
  Tessel::Mutex mutex_;
  Tessel::CondVar finished_;
  State state_ TESSEL_GUARDED_BY(mutex_) = State::kPending;
};

class Worker;

// A thread of the library's own, as its transport sees it.
class Lane {
 public:
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The next queued post, waiting for one; null once the lane is to leave.
  std::shared_ptr<Post> Take();
  // The next queued post, or null at once when none is queued or the lane
  // is to leave.
  std::shared_ptr<Post> TryTake();
  // Whether the client stopped this lane's generation.
  bool Leaving() const;
  // Completes a post taken from this lane (unless the shutdown gave it up)
  // and counts it done.
  void Finish(const std::shared_ptr<Post>& post, const HttpResponseParam& response);
  // For a transport that waits elsewhere than in Take (a multi handle's
  // poll): `wake` is called, with the client's lock held, whenever posts are
  // queued or the lane is to leave. Empty to stop.
  void SetWaker(std::function<void()> wake);

  // Marks a call that may block past a shutdown: meanwhile the shutdown,
  // having given up the lane's post, does not wait for the lane to leave.
  class Blocking {
   public:
    explicit Blocking(Lane& lane);
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    Lane& lane_;
  };

 private:
  friend class Worker;
  struct State;
  Lane(Worker& worker, State& state) : worker_(worker), state_(state) {}

  Worker& worker_;
  State& state_;
};

// Each half defines these.

// Whether the transport can carry posts at all (InitHttp's result).
bool TransportReady();
// How many lanes may carry posts side by side.
size_t MaxLanes();
// Carries the posts `lane` takes until it is to leave.
void Serve(Lane& lane);
// Sends one post on the calling thread and waits for its answer.
HttpResponseParam Send(const HttpRequestParam& request, const std::string& body);

}  // namespace HttpClient::Detail
