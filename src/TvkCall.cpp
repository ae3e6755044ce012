#include "TvkCall.h"

TvkCallOutcome TakeOutcome(TvkHandleCtx_t ctx) {
    TvkCallOutcome outcome;
    outcome.code = tvk_getHandleCtxErrorCode(ctx);
    const char *msg = tvk_getHandleCtxErrorMsg(ctx);
    try {
        if (msg != nullptr) {
            outcome.msg = msg;
        }
    } catch (...) {
        // Out of memory copying the message: the code still tells the
        // outcome, and the context must be freed either way.
    }
    tvk_freeHandleCtx(ctx);
    return outcome;
}
