import { LoaderCircle } from "lucide-react";

/** A spinner and a line, while a recording starts or finishes. */
export function BusyView({ label }: { label: string }) {
  return (
    <div role="status" aria-live="polite" className="my-auto flex flex-col items-center gap-3 text-center">
      <LoaderCircle aria-hidden="true" className="size-6 animate-spin text-muted-foreground" />
      <p className="text-sm text-muted-foreground">{label}</p>
    </div>
  );
}
