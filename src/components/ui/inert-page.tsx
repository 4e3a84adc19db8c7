import { useEffect, useRef } from "react";

/**
 * Rendered inside a modal pop-up. While the pop-up is in the document, the page under it (the
 * element `root`, which Radix hides from assistive technology meanwhile) is inert as well, so no
 * control hidden behind the pop-up can keep or take the focus. Radix gives the focus back to the
 * pop-up's trigger only after the pop-up has gone, when the page is live again.
 */
export function InertPage() {
  const mark = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const page = document.getElementById("root");
    // A closed select renders its items outside the document once, to learn them.
    if (!page || !mark.current?.isConnected || page.hasAttribute("inert")) return;
    page.setAttribute("inert", "");
    return () => page.removeAttribute("inert");
  }, []);
  return <span ref={mark} hidden />;
}
