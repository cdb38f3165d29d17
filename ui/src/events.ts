import { app_event_listen } from "./ipc";
import type { EventMap } from "./ipc";

// Subscribes `handler` to `event` until the returned function is called, also
// when that comes before the shell has confirmed the subscription: nothing is
// delivered after it, and a late confirmation is ended at once. A subscription
// that fails is logged after `failureText`.
export function listenUntilStopped<E extends keyof EventMap>(
  event: E,
  handler: (payload: EventMap[E]) => void,
  failureText: string,
): () => void {
  let stopped = false;
  let stopListening: (() => void) | null = null;
  app_event_listen(event, (payload) => {
    if (!stopped) handler(payload);
  })
    .then((stop) => {
      if (stopped) stop();
      else stopListening = stop;
    })
    .catch((error) => console.error(failureText, error));
  return () => {
    stopped = true;
    stopListening?.();
  };
}
