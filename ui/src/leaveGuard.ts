// Lets the view in the main area keep its place: before the selection replaces
// it, `App` asks the guard that the view registered, and a false answer keeps
// the view as it is. The flow canvas and the server editor ask the user before
// their unsaved changes are thrown away.
import { createContext, useContext, useEffect } from "react";
import type { MutableRefObject } from "react";

// True: the view may be replaced.
export type LeaveGuard = () => boolean;

let questionsAsked = 0;

// The one question before unsaved changes are thrown away; true when the user
// agrees.
export function askToDiscard(name: string): boolean {
  questionsAsked++;
  return window.confirm(`Discard unsaved changes to ${name}?`);
}

// Asks `guard`, if any; also tells whether it asked the user, so that a caller
// with more to lose does not ask a second time.
export function consultLeaveGuard(guard: LeaveGuard | null): { mayLeave: boolean; asked: boolean } {
  const before = questionsAsked;
  const mayLeave = guard ? guard() : true;
  return { mayLeave, asked: questionsAsked !== before };
}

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
