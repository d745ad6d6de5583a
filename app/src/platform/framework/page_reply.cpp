#include "platform/framework/page_reply.h"

#include <thread>
#include <utility>

#include "platform/framework/ipc.h"

namespace brimtala::framework {

Responder page_responder(Dispatch& loop, std::unique_ptr<PageReply> reply) {
  const auto loop_thread = std::this_thread::get_id();
  // The thread that answers keeps a copy until after the loop has sent the answer, so the last
  // copy may go anywhere; wherever it goes, the reply is destroyed on the loop thread.
  std::shared_ptr<PageReply> pending(reply.release(), [&loop, loop_thread](PageReply* r) {
    if (std::this_thread::get_id() == loop_thread)
      delete r;
    else
      loop.post([r] { delete r; });
  });
  return Responder([&loop, loop_thread, pending](Result<Json> r) {
    std::string text = ipc::encode_answer(r);
    if (std::this_thread::get_id() == loop_thread)
      pending->send(text);
    else
      loop.post([pending, text = std::move(text)] { pending->send(text); });
  });
}

}  // namespace brimtala::framework
