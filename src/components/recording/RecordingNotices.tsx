import { CLICKS_TEXT, PAUSE_SHORTCUT_TEXT, SIZE_WARNING_TEXT } from "../../lib/recording";
import { Notice } from "../Notice";

export type RecordingNoticesProps = {
  sizeWarning: boolean;
  clicksUnavailable: boolean;
  pauseShortcutUnavailable: boolean;
};

export function RecordingNotices({ sizeWarning, clicksUnavailable, pauseShortcutUnavailable }: RecordingNoticesProps) {
  return (
    <>
      {pauseShortcutUnavailable && (
        <div className="mt-4 w-full">
          <Notice>{PAUSE_SHORTCUT_TEXT}</Notice>
        </div>
      )}
      {sizeWarning && (
        <div role="status" className="mt-4 w-full">
          <Notice tone="warning">{SIZE_WARNING_TEXT}</Notice>
        </div>
      )}
      {clicksUnavailable && (
        <div className="mt-4 w-full">
          <Notice tone="warning">{CLICKS_TEXT}</Notice>
        </div>
      )}
    </>
  );
}
