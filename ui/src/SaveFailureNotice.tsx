import { useEffect } from "react";
import { app_event_listen } from "./ipc";
import { useStatus } from "./StatusContext";

// The commands answer as usual when the core cannot write the store, so this
// banner is how the user learns that the session's changes are only in memory.
export function useSaveFailureBanner() {
  const { setStatus } = useStatus();
  useEffect(() => {
    let open = true;
    let stopListening: (() => void) | null = null;
    app_event_listen("store-save-failed", ({ error }) => {
      if (open) setStatus(`Changes could not be saved: ${error}`, "error");
    })
      .then((stop) => {
        // Gone before the subscription was confirmed: end it now.
        if (open) stopListening = stop;
        else stop();
      })
      .catch((error) => console.error("Failed to listen for save failures:", error));
    return () => {
      open = false;
      stopListening?.();
    };
  }, [setStatus]);
}
