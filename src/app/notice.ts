// The notice of the home and permissions screens. Most notices answer something the person did
// and stand until the next try (a start, a sign-in). The one of a stop that kept the recording in
// parts (a full disk, parts that could not be joined) is about that recording: it goes once the
// recording is no longer pending, uploaded or discarded from the list or elsewhere, and not
// before, so that it never stands over a list that no longer holds what it speaks of.
import type { PendingRecording } from "../lib/api";
import type { AppError } from "../lib/bridge";

/** The code of a stop that failed to join the parts but kept every one of them. */
export const PARTS_KEPT_CODE = "concat_failed";
/** What the pending list calls such a recording: parts that cannot be joined, or wait for room. */
const PARTS_KEPT_ROW_CODES: ReadonlySet<string> = new Set(["concat_failed", "disk_full"]);

/**
 * The recording a notice is about: its id in the pending list, or, until a listing has named it,
 * the number of list requests sent before the stop failed (the first listing asked for after
 * those names it).
 */
export type NoticeSubject = { id: string } | { listedAfter: number };

export type PageNotice = { message: string; recording: NoticeSubject | null };

export const plainNotice = (message: string): PageNotice => ({ message, recording: null });

/** The notice of a failed stop; `listRequests` is the number of list requests sent so far. */
export function stopNotice(error: AppError, listRequests: number): PageNotice {
  return error.code === PARTS_KEPT_CODE ? { message: error.message, recording: { listedAfter: listRequests } } : plainNotice(error.message);
}

/**
 * The notice after the answer to list request number `request`: one about a recording goes when
 * the list no longer holds it. A recording just stopped is the newest with kept parts in the
 * first listing asked for after its stop (the list is newest first, and the stop keeps the
 * recording before it answers); a listing without any such recording means it is already gone.
 */
export function noticeAfterListing(notice: PageNotice | null, list: PendingRecording[], request: number): PageNotice | null {
  const about = notice?.recording;
  if (!notice || !about) return notice;
  if ("id" in about) return list.some((entry) => entry.id === about.id) ? notice : null;
  // An answer to a request sent before the stop ended may not hold the recording yet.
  if (request <= about.listedAfter) return notice;
  const entry = list.find((e) => e.code !== null && PARTS_KEPT_ROW_CODES.has(e.code));
  return entry ? { ...notice, recording: { id: entry.id } } : null;
}

/** The notice once the recording `id` was uploaded or discarded. */
export function noticeAfterRemoval(notice: PageNotice | null, id: string): PageNotice | null {
  const about = notice?.recording;
  return about && "id" in about && about.id === id ? null : notice;
}
