// An in-memory core for the flow canvas's commands and its one event, on top of
// the command double of ipcMock. Every test file that uses it also declares
//   vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
import { vi } from "vitest";
import { app_event_listen } from "../ipc";
import type { Flow, FlowStore, Run } from "../types";
import { answer, invoke, store } from "./ipcMock";
import type { Handlers } from "./ipcMock";

type Listener = (run: Run) => void;

export interface CanvasCore {
  data: FlowStore;
  // Replace an entry to answer a command differently (a rejection, a late answer).
  handlers: Handlers;
  listeners: Set<Listener>;
  emit(run: Run): void;
}

export const listen = vi.mocked(app_event_listen);

// Starts each test with no recorded calls.
export function canvasCore(initial: Partial<FlowStore>): CanvasCore {
  invoke.mockReset();
  listen.mockReset();
  const data = store(structuredClone(initial));
  const listeners = new Set<Listener>();
  const handlers: Handlers = {
    get_flow_store: () => structuredClone(data),
    get_flow: ({ flowId }) => {
      if (!data.flows[flowId]) throw "Flow not found";
      return structuredClone(data.flows[flowId]);
    },
    update_flow: ({ flowId, flow }) => {
      data.flows[flowId] = structuredClone(flow) as Flow;
      return null;
    },
    get_latest_run: ({ flowId }) => {
      const runs = Object.values(data.runs).filter((r) => r.flow_id === flowId);
      if (runs.length === 0) throw "No runs found for this flow";
      return structuredClone(runs.reduce((a, b) => (b.created_at > a.created_at ? b : a)));
    },
    create_run_from_node: () => "run-new",
  };
  answer(handlers);
  listen.mockImplementation((async (_event: string, listener: Listener) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }) as unknown as typeof app_event_listen);
  return {
    data,
    handlers,
    listeners,
    emit(run) {
      for (const listener of [...listeners]) listener(run);
    },
  };
}
