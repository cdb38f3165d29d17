import { createContext } from "react";

// Told by a trigger node when its run has started, with the run's id: the canvas
// then stops showing the failure of the flow's previous run.
export const RunStartedContext = createContext<(runId: string) => void>(() => {});
