import { LoaderCircle } from "lucide-react";
import { useAction } from "../../hooks/useAction";
import { ErrorAlert } from "../ErrorAlert";
import { Button } from "../ui/button";

/**
 * "Show file" in the file manager, with its failure under it. A slow file manager can take
 * seconds to show the folder: meanwhile the button says it is opening and a click starts no
 * second reveal. It stays focusable throughout (busy, not disabled).
 */
export function RevealFileButton({ onReveal }: { onReveal: () => Promise<unknown> }) {
  const { error, working, run } = useAction();
  return (
    <>
      <Button
        variant="outline"
        className="w-full"
        aria-busy={working || undefined}
        aria-disabled={working || undefined}
        onClick={() => void run(onReveal)}
      >
        {working ? (
          <>
            <LoaderCircle aria-hidden="true" className="animate-spin" />
            Opening…
          </>
        ) : (
          "Show file"
        )}
      </Button>
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
    </>
  );
}
