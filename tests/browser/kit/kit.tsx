// The widget kit on a page of its own, for checks of its layout in the browser.
import { createRoot } from "react-dom/client";
import { Button } from "../../../src/components/ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../../src/components/ui/select";
import "./kit.css";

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
  </div>,
);
