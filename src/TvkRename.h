// TvkRename: how a rename replaces an existing destination without ever
// losing it.
//
// A store may refuse to rename onto an existing entry, so the binding layer
// clears the destination first; but a rename can still fail after that, or
// an asynchronous one be cancelled, and a destination removed by then would
// be gone. So the destination is never removed up front: it is moved aside,
// under a hidden name in its own folder, and once the library's rename has
// answered, the aside copy is removed (the rename took place) or moved back
// (it did not).
//
// Another client may use either path meanwhile. A move back therefore asks
// the library for a rename that refuses an existing destination (the
// per-call option "tvk.rename.noreplace"), which the store decides in the
// same step as the rename: whatever another client has put in the place,
// however late, stays, ours stays where it is, and the status says so. No
// look-up comes first: its answer could be stale by the time of the move,
// and with the refusal it would decide nothing. Every other rename here
// replaces, as the caller's rename does. (A library of this interface that
// does not know the option ignores it, and there a move back replaces.)
//
// A rename that the store is certain to refuse, or that changes nothing,
// moves nothing aside: see RenameKeepsDestination.
//
// Internal to the binding layer; not installed.
#ifndef TVK_RENAME_H
#define TVK_RENAME_H

#include <string>

#include "TvkStatus.h"
#include "tvk_api.h"

// Whether a rename from `source` onto the existing `destination`, both as
// the store names them in a file status (so after its normalisation), must
// leave the destination alone: one of the two is unnamed (they cannot be
// compared), they are the same entry, or one lies below the other (the root
// below nothing), which the store always refuses.
bool RenameKeepsDestination(const std::string &source, const std::string &destination);

// A fresh path beside `destination` (as the store names it) to hold it
// while the rename runs: ".<name>.tvk-aside-<32 hex digits>" in the same
// folder, the name cut short so that the whole stays a legal file name. The
// digits are random, so that no entry of a user's is met, nor can be
// planted, under that name.
std::string RenameAsideName(const std::string &destination);

// Moves `newpath` to `aside`. On failure nothing was moved, and the status
// is that of the rename the caller asked for (`oldpath` to `newpath`).
TvkStatus MoveRenameDestinationAside(TvkStore_t store, const std::string &oldpath,
                                     const std::string &newpath, const std::string &aside);

// Ends a rename whose library call answered `renamed`. Without an aside
// copy: `renamed` itself. The rename took place: the aside copy is removed;
// should that fail (a directory that is not empty, for one), the rename is
// undone and the removal's failure returned, naming the destination, as
// when the destination could not be removed before. It did not take place
// (failed or cancelled): the aside copy is moved back and `renamed`
// returned. Each move back goes only where its place is free, which the
// library checks as it moves. Whenever a step of the way back fails or
// finds its place taken, the status also says where the old destination is
// kept ("; the old destination is kept at <aside>"), preceded, when the
// rename could not be undone, by "; <oldpath> is now at <newpath>".
TvkStatus FinishRename(TvkStore_t store, const std::string &oldpath, const std::string &newpath,
                       const std::string &aside, TvkStatus renamed);

#endif  // TVK_RENAME_H
