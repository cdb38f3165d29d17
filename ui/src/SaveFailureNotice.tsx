import { useEffect, useRef, useSyncExternalStore } from "react";
import { listenUntilStopped } from "./events";
import { useStatus } from "./StatusContext";

// The commands answer as usual when the core cannot write the store, so this
// notice is how the user learns that the session's changes are only in memory.
// It stays while saves fail, not for a banner's few seconds: a failure that has
// scrolled away would look like a store that holds everything. The next save
// that succeeds ends it.
//
// One subscription serves every reader while any is mounted, so a view opened
// after the failures began knows of them too.
let reason: string | null = null;
const readers = new Set<() => void>();
let stopListening: (() => void) | null = null;

function setReason(next: string | null) {
  reason = next;
  for (const reader of [...readers]) reader();
}

function subscribe(onChange: () => void): () => void {
  readers.add(onChange);
  if (!stopListening) {
    const failureText = "Failed to listen for save failures:";
    const stopFailures = listenUntilStopped("store-save-failed", ({ error }) => setReason(error), failureText);
    const stopSaves = listenUntilStopped("store-saved", () => setReason(null), failureText);
    stopListening = () => {
      stopFailures();
      stopSaves();
    };
  }
  return () => {
    readers.delete(onChange);
    if (readers.size > 0 || !stopListening) return;
    stopListening();
    stopListening = null;
    reason = null;
  };
}

export function useSaveFailure(): string | null {
  return useSyncExternalStore(subscribe, () => reason);
}

// For a view about to tell the user that a change was saved: while saves fail
// it was kept only in memory, and the notice, not a banner, says so.
export function savesFailing(): boolean {
  return reason !== null;
}

// A bar across the top of the main area, above the view, while `reason` (from
// useSaveFailure, held by whoever also acts on it) is not null.
export default function SaveFailureNotice({ reason }: { reason: string | null }) {
  const { status, clearStatus } = useStatus();
  const statusRef = useRef(status);
  statusRef.current = status;
  // The first failure comes a moment after the change that could not be
  // written, whose success banner would still be over the notice.
  const failing = reason !== null;
  useEffect(() => {
    if (failing && statusRef.current.type === "success") clearStatus();
  }, [failing, clearStatus]);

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
