import { useEffect, useState } from "react";
import { listenUntilStopped } from "./events";

// The commands answer as usual when the core cannot write the store, so this
// notice is how the user learns that the session's changes are only in memory.
// It stays while saves fail, not for a banner's few seconds: a failure that has
// scrolled away would look like a store that holds everything. The next save
// that succeeds ends it.
export function useSaveFailure(): string | null {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    const failureText = "Failed to listen for save failures:";
    const stopFailures = listenUntilStopped("store-save-failed", ({ error }) => setReason(error), failureText);
    const stopSaves = listenUntilStopped("store-saved", () => setReason(null), failureText);
    return () => {
      stopFailures();
      stopSaves();
    };
  }, []);
  return reason;
}

// A bar across the top of the main area, above the view, while `reason` (from
// useSaveFailure, held by whoever also acts on it) is not null.
export default function SaveFailureNotice({ reason }: { reason: string | null }) {
  if (reason === null) return null;
  return (
    <div
      data-testid="save-failure-notice"
      role="alert"
      className="px-4 py-2 text-white bg-red-500 break-words"
    >
      Changes could not be saved: {reason}
    </div>
  );
}
