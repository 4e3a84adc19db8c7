import type { ReactNode } from "react";
import { ErrorAlert } from "./ErrorAlert";

/** An address to open by hand: selectable, in small monospace type, broken at any character. */
export function Address({ url }: { url: string }) {
  return <p className="rounded-md bg-raised px-3 py-2 font-mono text-xs break-all select-text">{url}</p>;
}

/** A failure to open `url`, with the address under it so that the person can open it by hand. */
export function AddressAlert({ url, children }: { url: string; children: ReactNode }) {
  return (
    <div className="flex w-full flex-col gap-2 text-left">
      <ErrorAlert>{children}</ErrorAlert>
      <Address url={url} />
    </div>
  );
}
