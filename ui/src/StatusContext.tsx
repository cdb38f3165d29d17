import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type { ReactNode } from "react";

export interface Status {
  message: string;
  type: string | null;
}

export interface StatusContextValue {
  status: Status;
  setStatus: (message: string, type: string | null) => void;
  clearStatus: () => void;
}

const EMPTY_STATUS: Status = { message: "", type: null };
const STATUS_LIFETIME_MS = 3000;

export const StatusContext = createContext<StatusContextValue | null>(null);

export function StatusProvider({ children }: { children: ReactNode }) {
  const [status, setStatusValue] = useState<Status>(EMPTY_STATUS);

  // A fresh object on every call, so setting the same message again restarts
  // the timer below.
  const setStatus = useCallback((message: string, type: string | null) => {
    setStatusValue({ message, type });
  }, []);
  const clearStatus = useCallback(() => setStatusValue(EMPTY_STATUS), []);

  useEffect(() => {
    if (status.type === null) return;
    const timer = setTimeout(() => setStatusValue(EMPTY_STATUS), STATUS_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [status]);

  const value = useMemo(() => ({ status, setStatus, clearStatus }), [status, setStatus, clearStatus]);
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>;
}

// The text of a failure banner: the view's own words, then what went wrong.
export function failureMessage(words: string, error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text === "" ? words : `${words}: ${text}`;
}

export function useStatus(): StatusContextValue {
  const value = useContext(StatusContext);
  if (!value) throw new Error("useStatus must be used within a StatusProvider");
  return value;
}
