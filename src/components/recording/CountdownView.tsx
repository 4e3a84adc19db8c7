import { KeyCap } from "../KeyCap";
import { Button } from "../ui/button";

export type CountdownViewProps = { remaining: number; onCancel: () => void };

/** The three seconds before a recording; `App` counts and handles the Esc key. */
export function CountdownView({ remaining, onCancel }: CountdownViewProps) {
  return (
    <div className="my-auto flex flex-col items-center gap-3 text-center">
      <p id="countdown-label" className="text-sm text-muted-foreground">
        Recording starts in
      </p>
      <p aria-live="assertive" aria-atomic="true" aria-describedby="countdown-label" className="text-7xl leading-none font-semibold text-link tabular">
        <span key={remaining} className="countdown-pop inline-block">
          {remaining}
        </span>
      </p>
      <p className="text-xs text-muted-subtle">This window hides while you record.</p>
      <Button variant="outline" className="mt-3 w-full" onClick={onCancel}>
        Cancel
      </Button>
      <p className="text-xs text-muted-subtle">
        or press <KeyCap>Esc</KeyCap>
      </p>
    </div>
  );
}
