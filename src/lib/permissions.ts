// The three system permissions as the page reasons about them: their names, the rows of the
// permissions screen, and the rules that decide what a refused permission blocks.
import type { Permissions, PermissionKind } from "./api";

export const PERMISSION_NAMES: Record<PermissionKind, string> = {
  screen: "Screen Recording",
  microphone: "Microphone",
  input_monitoring: "Input Monitoring",
};

export type PermissionIcon = "monitor" | "mouse-pointer-click" | "mic";

export type PermissionRowSpec = {
  kind: PermissionKind;
  name: string;
  need: "Required" | "Recommended";
  why: string;
  icon: PermissionIcon;
};

export const PERMISSION_ROWS: readonly PermissionRowSpec[] = [
  { kind: "screen", name: "Screen Recording", need: "Required", why: "To record your screen.", icon: "monitor" },
  {
    kind: "input_monitoring",
    name: "Input Monitoring",
    need: "Recommended",
    why: "Lets Vardel zoom in where you click and type. Never which keys.",
    icon: "mouse-pointer-click",
  },
  {
    kind: "microphone",
    name: "Microphone",
    need: "Recommended",
    why: "Vardel writes the script from what you say.",
    icon: "mic",
  },
];

/** How often the permissions screen checks again while it is shown, in milliseconds. */
export const PERMISSION_POLL_MS = 1500;

export type IssueTone = "blocking" | "warning" | "neutral";
export type PermissionIssue = { kind: PermissionKind; text: string; tone: IssueTone };

/** True only when the permissions are known and screen recording is refused. */
export function isScreenDenied(permissions: Permissions | null): boolean {
  return permissions !== null && permissions.screen === "denied";
}

/** The microphone to record with: none when access to it is refused, so the start never fails on it. */
export function micForStart(permissions: Permissions | null, micId: string | null): string | null {
  return permissions !== null && permissions.microphone === "denied" ? null : micId;
}

/** What the home screen warns about, most serious first. */
export function permissionIssues(permissions: Permissions, micSelected: boolean): PermissionIssue[] {
  const issues: PermissionIssue[] = [];
  if (permissions.screen !== "granted") {
    issues.push({
      kind: "screen",
      text: "Screen Recording is off, so Vardel Recorder can't record.",
      tone: "blocking",
    });
  }
  if (micSelected && permissions.microphone !== "granted") {
    issues.push(
      permissions.microphone === "denied"
        ? { kind: "microphone", text: "Microphone is off, so this recording will have no voice.", tone: "warning" }
        : { kind: "microphone", text: "Microphone isn't allowed yet.", tone: "neutral" },
    );
  }
  if (permissions.input_monitoring !== "granted") {
    issues.push({ kind: "input_monitoring", text: "Clicks aren't tracked, so no auto-zoom.", tone: "warning" });
  }
  return issues;
}
