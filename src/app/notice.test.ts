import { describe, expect, it } from "vitest";
import type { PendingRecording } from "../lib/api";
import { noticeAfterListing, noticeAfterRemoval, plainNotice, stopNotice, type PageNotice } from "./notice";

const row = (id: string, code: string | null = null): PendingRecording => ({
  id,
  session_id: id,
  file_path: `/r/${id}.webm`,
  file_name: `${id}.webm`,
  content_type: "video/webm",
  size_bytes: 1,
  duration_ms: 1,
  created_at: "2026-12-16T10:00:00Z",
  click_data: true,
  uploading: false,
  code,
});
const DISK_FULL = { code: "concat_failed", message: "The disk is full. Every part of this recording is kept on this computer." };
// Three list requests had been sent when the stop failed.
const justStopped = stopNotice(DISK_FULL, 3);
const about = (id: string): PageNotice => ({ message: DISK_FULL.message, recording: { id } });

describe("the notice of a stop that kept the parts", () => {
  it.each([
    ["an answer to a request sent before the stop ended waits for a later one", justStopped, [row("s1")], 3, justStopped],
    ["the first later listing names the newest recording with kept parts", justStopped, [row("s3", "disk_full"), row("s2", "concat_failed")], 4, about("s3")],
    ["a later listing without one means it is gone already", justStopped, [row("s1")], 4, null],
    ["stands while its recording is listed", about("s3"), [row("s3"), row("s1")], 9, about("s3")],
    ["goes once its recording is not", about("s3"), [row("s1")], 9, null],
    ["another notice stands whatever the list", plainNotice("Could not start."), [], 9, plainNotice("Could not start.")],
  ])("%s", (_, notice, list, request, expected) => {
    expect(noticeAfterListing(notice, list, request)).toEqual(expected);
  });

  it("is about no recording when the stop failed otherwise, and goes with its own recording only", () => {
    expect(stopNotice({ code: "capture_failed", message: "Nothing was recorded." }, 3)).toEqual(plainNotice("Nothing was recorded."));
    expect(noticeAfterRemoval(about("s3"), "s1")).toEqual(about("s3"));
    expect(noticeAfterRemoval(about("s3"), "s3")).toBeNull();
    expect(noticeAfterRemoval(justStopped, "s3")).toEqual(justStopped);
  });
});
