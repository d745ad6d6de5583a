// The answer of one page call on its way back to the web view: the backend's handle on the
// message (a PageReply) belongs to the event-loop thread, while the Responder made for it may be
// answered or dropped on any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/framework/core.h"

namespace brimtala::framework {

// The web view's side of one pending call. Made, sent and destroyed on the event-loop thread.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // `answer` is the protocol's answer text (ipc::encode_answer).
  virtual void send(const std::string& answer) = 0;
};

// The Responder for one page call; made on the event-loop thread, which `loop` posts to. An
// answer from another thread reaches `reply` by way of `loop`, and `reply` is destroyed on the
// loop thread whichever thread answers or drops the Responder.
Responder page_responder(Dispatch& loop, std::unique_ptr<PageReply> reply);

}  // namespace brimtala::framework
