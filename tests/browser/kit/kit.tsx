// The widget kit on a page of its own, for checks of its layout in the browser.
import { createRoot } from "react-dom/client";
import { ErrorAlert } from "../../../src/components/ErrorAlert";
import { Notice } from "../../../src/components/Notice";
import { Button } from "../../../src/components/ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../../src/components/ui/select";
import "./kit.css";

// A path and a word longer than any line, as failure messages carry them.
const LONG_PATH = "Cannot write /home/person/.local/share/io.vardel.recorder/recordings/.work/3f2a9c1e-77b4-4d21-9a0e-5c6f1b2d8e90/segment-1.webm.";
const LONG_WORD = "Pneumonoultramicroscopicsilicovolcanoconiosis-Supercalifragilisticexpialidocious";

function Pick({ label, count, disabled = false }: { label: string; count: number; disabled?: boolean }) {
  return (
    <Select defaultValue="1" disabled={disabled}>
      <SelectTrigger aria-label={label}>
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        {Array.from({ length: count }, (_, i) => (
          <SelectItem key={i} value={String(i + 1)}>
            {`${label} ${i + 1}`}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

createRoot(document.getElementById("root")!).render(
  <div className="flex flex-col gap-3 p-5">
    <Pick label="Long" count={40} />
    <div className="w-24">
      <Pick label="Short" count={2} />
    </div>
    <Pick label="Off" count={2} disabled />
    <Button disabled>Disabled</Button>
    {/* In a plain column and in a centred one, as the views hold them. */}
    {["flex flex-col gap-2", "flex flex-col items-center gap-2"].map((column) => (
      <div key={column} data-column className={column}>
        <ErrorAlert>{LONG_PATH}</ErrorAlert>
        <ErrorAlert>{LONG_WORD}</ErrorAlert>
        <Notice>{LONG_PATH}</Notice>
        <Notice tone="warning">{LONG_WORD}</Notice>
      </div>
    ))}
  </div>,
);
