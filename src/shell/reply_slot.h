#pragma once

// The one answer of one page call. The answer may come from any thread; the
// WebKit reply object is only touched on the main thread. A call whose slot is
// dropped unanswered (a bug in a handler) is still answered, with an error. An
// answer larger than one part is kept in the answer parts and the reply says
// {"answer": id, "parts": count}; the page then takes it part by part.

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"

namespace fenmarlo::shell {

class AnswerParts;

class ReplySlot {
public:
    // Takes a reference of its own to `reply` and `context`. Without answer parts
    // (or once they are gone) every answer goes in one reply.
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<AnswerParts> parts = {});
    ~ReplySlot();
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    // The first answer wins; later ones are ignored.
    void answer(Result<std::string> result);
    bool answered() const { return m_answered; }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::weak_ptr<AnswerParts> m_parts;
    std::atomic<bool> m_answered{false};
};

} // namespace fenmarlo::shell
