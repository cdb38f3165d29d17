// Lets the view in the main area keep its place: before the selection replaces
// it, `App` asks the guard that the view registered, and a false answer keeps
// the view as it is. The flow canvas and the server editor ask the user before
// their unsaved changes are thrown away.
import { createContext, useContext, useEffect } from "react";
import type { MutableRefObject } from "react";

// True: the view may be replaced.
export type LeaveGuard = () => boolean;

export const LeaveGuardContext = createContext<MutableRefObject<LeaveGuard | null>>({ current: null });

// Registers `guard` while the calling view is shown; keep its identity stable.
export function useLeaveGuard(guard: LeaveGuard) {
  const slot = useContext(LeaveGuardContext);
  useEffect(() => {
    slot.current = guard;
    return () => {
      if (slot.current === guard) slot.current = null;
    };
  }, [slot, guard]);
}
