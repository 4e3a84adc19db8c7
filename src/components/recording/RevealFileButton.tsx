import { useAction } from "../../hooks/useAction";
import { ErrorAlert } from "../ErrorAlert";
import { Button } from "../ui/button";

/** "Show file" in the file manager, with its failure under it. Never disabled. */
export function RevealFileButton({ onReveal }: { onReveal: () => Promise<unknown> }) {
  const { error, run } = useAction();
  return (
    <>
      <Button variant="outline" className="w-full" onClick={() => void run(onReveal)}>
        Show file
      </Button>
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
    </>
  );
}
